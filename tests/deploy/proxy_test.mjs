// deploy/nginx.conf in front of the real service: Debian's nginx runs the
// recipe's server block as written, but for its listening port (and, in the
// second variant, with its basic-authentication lines switched on), from a
// temporary directory, started and stopped by pid. Requests go through it
// and straight to the service, and Chromium uses the front end through it.
//
// Environment: TALLY_BINARY, TALLY_ADMIN, NGINX_BINARY, CHROMIUM (default:
// chromium on PATH, then /usr/bin/chromium).

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { startService } from '../browser/service.mjs';
import {
  canConnect, freePort, pollUntil, removeDir, request, required, run, sourceDir, tempDir,
} from './support.mjs';

const servicePort = 8080;
const member = { name: 'Ann', password: 'apple pie 42' };
const reader = { name: 'family', password: 'door key 7' };
const waitLimit = 10000;

let work;
let nginxDir;
let service;
let nginx;
let ports;
let browser;

// Replaces the one occurrence of `from` in `text`; a recipe that no longer
// holds the line fails here rather than being tested unchanged.
function replaceOnce(text, from, to) {
  assert.equal(text.split(from).length, 2, `deploy/nginx.conf must hold ${JSON.stringify(from)}`);
  return text.replace(from, to);
}

function serverBlock(port, passwordFile) {
  let text = fs.readFileSync(path.join(sourceDir, 'deploy', 'nginx.conf'), 'utf8');
  text = replaceOnce(text, '    listen 80;\n', `    listen 127.0.0.1:${port};\n`);
  text = replaceOnce(text, '    listen [::]:80;\n', '');
  replaceOnce(text, `proxy_pass http://127.0.0.1:${servicePort};`, '');
  if (passwordFile) {
    text = replaceOnce(text, '    # auth_basic           "Tally";\n', '    auth_basic "Tally";\n');
    text = replaceOnce(text, '    # auth_basic_user_file /etc/nginx/tally.htpasswd;\n',
      `    auth_basic_user_file ${passwordFile};\n`);
  }
  return text;
}

async function startNginx(dir) {
  // The workers may run as another user than the master: they read the
  // password file and buffer large bodies below `dir`.
  fs.chmodSync(dir, 0o755);
  const passwordFile = path.join(dir, 'tally.htpasswd');
  const digest = crypto.createHash('sha1').update(reader.password).digest('base64');
  fs.writeFileSync(passwordFile, `${reader.name}:{SHA}${digest}\n`, { mode: 0o644 });
  ports = { open: await freePort(), locked: await freePort() };
  fs.writeFileSync(path.join(dir, 'open.conf'), serverBlock(ports.open));
  fs.writeFileSync(path.join(dir, 'locked.conf'), serverBlock(ports.locked, passwordFile));
  const temp = ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']
    .map((kind) => `  ${kind}_temp_path ${path.join(dir, kind)};`).join('\n');
  fs.writeFileSync(path.join(dir, 'nginx.conf'), `worker_processes 1;
pid ${path.join(dir, 'nginx.pid')};
events { worker_connections 64; }
http {
  access_log ${path.join(dir, 'access.log')};
${temp}
  include ${path.join(dir, 'open.conf')};
  include ${path.join(dir, 'locked.conf')};
}
`);
  const errorLog = path.join(dir, 'error.log');
  const child = spawn(required('NGINX_BINARY'), ['-e', errorLog, '-p', dir, '-c',
    path.join(dir, 'nginx.conf'), '-g', 'daemon off;'], { stdio: 'inherit' });
  let exited = null;
  child.once('exit', (code, signal) => {
    exited = { code, signal };
  });
  const up = await pollUntil(async () => exited !== null ||
    ((await canConnect(ports.open)) && canConnect(ports.locked)), 20000);
  const readLog = () => (fs.existsSync(errorLog) ? fs.readFileSync(errorLog, 'utf8') : '');
  if (!up || exited !== null) {
    if (exited === null) child.kill('SIGKILL');
    throw new Error(`nginx did not start (${JSON.stringify(exited)}):\n${readLog()}`);
  }
  return {
    async stop() {
      if (exited !== null) return;
      const gone = once(child, 'exit');
      process.kill(child.pid, 'SIGTERM');
      await gone;
    },
  };
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, 'chromium');
    if (dir && fs.existsSync(candidate)) return candidate;
  }
  return '/usr/bin/chromium';
}

const json = { 'Content-Type': 'application/json' };
const credentials = (who) => ({
  Authorization: `Basic ${Buffer.from(`${who.name}:${who.password}`).toString('base64')}`,
});
const direct = (req) => request({ port: servicePort, ...req });
const proxied = (req, port = ports.open) => request({ port, ...req });
const history = async () => JSON.parse((await direct({ route: '/getHistory' })).body).history;

before(async () => {
  work = tempDir('proxy');
  const site = path.join(work, 'site');
  const admin = required('TALLY_ADMIN');
  run(admin, ['init', site]);
  const db = ['--db', path.join(site, 'database', 'data.db')];
  run(admin, [...db, 'add-member', member.name], { input: `${member.password}\n` });
  run(admin, [...db, 'add-activity', 'Wash the dishes', '10']);
  service = await startService({ binary: required('TALLY_BINARY'), dir: site });
  nginxDir = tempDir('nginx');
  nginx = await startNginx(nginxDir);
  browser = await chromium.launch({ executablePath: findChromium() });
});

after(async () => {
  if (browser) await browser.close();
  if (nginx) await nginx.stop();
  if (service) await service.stop();
  removeDir(work);
  removeDir(nginxDir);
});

test('every route answers through the proxy as it answers directly', async () => {
  const login = (password) => ({
    method: 'POST', route: '/login', headers: json,
    body: JSON.stringify({ name: member.name, password }),
  });
  const cases = [
    { route: '/' },
    { route: '/frontend/app.js' },
    { route: '/frontend/style.css' },
    { method: 'HEAD', route: '/frontend/index.html' },
    { route: '/frontend/missing.js' },
    { route: '/getTasks' },
    { route: '/getHistory' },
    { route: '/getUserPoints' },
    login(member.password),
    login('wrong'),
    { route: '/getTasks/' },
    { route: '/no-such-route' },
  ];
  for (const req of cases) {
    const label = `${req.method || 'GET'} ${req.route}`;
    const [want, got] = [await direct(req), await proxied(req)];
    assert.equal(got.status, want.status, label);
    assert.equal(got.body, want.body, label);
    for (const header of ['content-type', 'location']) {
      assert.equal(got.headers[header], want.headers[header], `${label}: ${header}`);
    }
  }

  // The writing routes, through the proxy, change what the service holds.
  const added = await proxied({
    method: 'POST', route: '/addTask', headers: json,
    body: JSON.stringify({ tid: 0, name: 'Walk the dog', points: 12 }),
  });
  assert.equal(added.status, 200, added.body);
  const { tasks } = JSON.parse((await direct({ route: '/getTasks' })).body);
  const walk = tasks.find((t) => t.name === 'Walk the dog');
  assert.ok(walk, JSON.stringify(tasks));
  const done = await proxied({
    method: 'POST', route: '/completeTask', headers: json,
    body: JSON.stringify({ uid: 1, tid: walk.tid, time: '2025-03-14T09:00:00Z', pointsGained: 12 }),
  });
  assert.equal(done.status, 200, done.body);
  const board = JSON.parse((await direct({ route: '/getUserPoints' })).body).userPoints;
  assert.deepEqual(board.map((m) => [m.name, m.points]), [[member.name, 12]]);
});

test('the access log names the client the proxy saw, not the proxy nor what the client claims',
  async () => {
    const probe = `probe-${crypto.randomUUID()}`;
    const reply = await proxied({
      route: `/getTasks?${probe}`, localAddress: '127.0.0.2',
      headers: { 'X-Forwarded-For': '203.0.113.9' },
    });
    assert.equal(reply.status, 200);
    const line = () => service.log().split('\n').find((l) => l.includes(probe));
    assert.ok(await pollUntil(async () => line() !== undefined, waitLimit), service.log());
    const fields = line().split('|').map((f) => f.trim());
    assert.ok(fields.includes('127.0.0.2'), line());
    assert.ok(!fields.includes('127.0.0.1') && !line().includes('203.0.113.9'), line());
  });

test('the basic-auth variant refuses every request without the right credentials',
  async () => {
    const before = await history();
    const completion = {
      method: 'POST', route: '/completeTask', headers: json,
      body: JSON.stringify({ uid: 1, tid: 1, time: '2025-03-15T09:00:00Z', pointsGained: 10 }),
    };
    const refused = [
      { route: '/' },
      { route: '/getTasks' },
      { route: '/frontend/app.js' },
      completion,
      { route: '/getTasks', headers: credentials({ ...reader, password: 'wrong' }) },
      { route: '/getTasks', headers: credentials({ ...member }) },
      { ...completion, headers: { ...json, ...credentials({ name: reader.name, password: '' }) } },
    ];
    for (const req of refused) {
      const reply = await proxied(req, ports.locked);
      assert.equal(reply.status, 401, `${req.method || 'GET'} ${req.route}`);
      assert.equal(reply.headers['www-authenticate'], 'Basic realm="Tally"');
    }
    assert.deepEqual(await history(), before, 'a refused completion reached the service');

    const allowed = await proxied({ route: '/getTasks', headers: credentials(reader) },
      ports.locked);
    assert.equal(allowed.status, 200);
    assert.equal(allowed.body, (await direct({ route: '/getTasks' })).body);
  });

test('the proxy passes bodies up to 1 MiB and refuses a longer one itself', async () => {
  // The blanks go inside the object, so that the service reads every byte of
  // the body: a reply to a body it left unread closes the connection under
  // the proxy's feet, and nginx would answer 502 for that instead.
  const body = (size) => {
    const text = JSON.stringify({ tid: 0, name: `Sized ${size}`, points: 1 });
    return text.slice(0, -1) + ' '.repeat(size - text.length) + '}';
  };
  const send = (size) => proxied({ method: 'POST', route: '/addTask', headers: json,
    body: body(size) });
  const limit = 1024 * 1024;
  const atLimit = await send(limit);
  assert.notEqual(atLimit.status, 413);
  assert.equal(atLimit.status, (await direct({ method: 'POST', route: '/addTask', headers: json,
    body: body(limit) })).status);
  const past = await send(limit + 1);
  assert.equal(past.status, 413);
  const names = JSON.parse((await direct({ route: '/getTasks' })).body).tasks.map((t) => t.name);
  assert.ok(!names.includes(`Sized ${limit + 1}`), JSON.stringify(names));
});

for (const variant of ['open', 'locked']) {
  test(`the front end works through the ${variant} proxy in Chromium`, { timeout: 60000 },
    async () => {
      const origin = `http://127.0.0.1:${ports[variant]}`;
      const context = await browser.newContext(variant === 'locked'
        ? { httpCredentials: { username: reader.name, password: reader.password } } : {});
      context.setDefaultTimeout(waitLimit);
      const page = await context.newPage();
      const elsewhere = [];
      const failed = [];
      const errors = [];
      page.on('request', (r) => {
        if (!r.url().startsWith(`${origin}/`)) elsewhere.push(r.url());
      });
      page.on('response', (r) => {
        if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`);
      });
      page.on('pageerror', (e) => errors.push(e.message));
      try {
        await page.goto(`${origin}/`);
        await page.getByLabel('Name', { exact: true }).fill(member.name);
        await page.getByLabel('Password', { exact: true }).fill(member.password);
        const [login] = await Promise.all([
          page.waitForResponse((r) => new URL(r.url()).pathname === '/login'),
          page.getByRole('button', { name: 'Sign in' }).click(),
        ]);
        assert.equal(login.status(), 200);
        await page.getByText('Walk the dog').first().waitFor();
        assert.deepEqual(elsewhere, [], 'requests that bypassed the proxy');
        assert.deepEqual(failed, [], 'failed requests');
        assert.deepEqual(errors, [], 'script errors');
      } finally {
        await context.close();
      }
    });
}

test('a reply to a body the service leaves largely unread is relayed, never a 502',
  { timeout: 300000 }, async () => {
    // The value ends in the first bytes; the blanks after it are past what
    // the service reads to keep a connection, so it answers and closes with
    // them unread, draining what it can before the close.
    const size = 1000000;
    const text = JSON.stringify({ tid: 0, name: 'Unread rest', points: 1 });
    const body = text + ' '.repeat(size - text.length);
    const statuses = new Map();
    for (let round = 0; round < 200; round += 1) {
      const replies = await Promise.all(Array.from({ length: 16 }, () => proxied({
        method: 'POST', route: '/addTask', headers: json, body,
      })));
      for (const reply of replies) {
        statuses.set(reply.status, (statuses.get(reply.status) || 0) + 1);
        if (reply.status === 200) assert.equal(JSON.parse(reply.body).name, 'Unread rest');
      }
    }
    assert.deepEqual([...statuses], [[200, 3200]]);
  });
