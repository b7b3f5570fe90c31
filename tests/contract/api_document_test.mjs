// docs/openapi.yaml held to the real service. The document must be valid
// OpenAPI 3.1; then every example it shows, and a table of further requests
// (each status of each route, bodies at the limits), go to the real `tally`
// binary in the demo deployment that scripts/make-demo builds, and every
// reply must be one the document describes: status, content type, required
// headers and body schema. A documented status that no request reaches
// fails, and so does an example that no request is held to.
//
// Groups run in file order on one service, so later groups see the writes
// of earlier ones; the last groups break the deployment on purpose.
//
// Environment: TALLY_BINARY and TALLY_ADMIN (required: the service and the
// admin tool of one build tree, whose make-demo data the examples show).

import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { removeDeployment, serviceHost, servicePort, startService } from '../browser/service.mjs';
import { exchange } from './raw_http.mjs';
import { loadApiDocument } from './api_document.mjs';

const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const documentPath = path.join(sourceDir, 'docs', 'openapi.yaml');
const binary = process.env.TALLY_BINARY;
const adminTool = process.env.TALLY_ADMIN;

const mebibyte = 1 << 20;
const int64Max = '9223372036854775807';
const int64Min = '-9223372036854775808';

// Documented statuses that this test cannot bring about, and why.
const notArranged = {
  'GET /frontend/{path} 403': 'the test runs as root, which may read every file',
  'HEAD /frontend/{path} 403': 'the test runs as root, which may read every file',
  'GET /frontend/{path} 500': 'needs exhausted descriptors or an I/O error while opening',
  'HEAD /frontend/{path} 500': 'needs exhausted descriptors or an I/O error while opening',
};

// A JSON object of exactly `size` bytes that binds as `fields`.
function paddedBody(fields, size) {
  const head = `${JSON.stringify(fields).slice(0, -1)},"pad":"`;
  const tail = '"}';
  return head + 'x'.repeat(size - head.length - tail.length) + tail;
}

// An activity whose ignored member nests `levels` arrays below the object.
function nestedBody(levels) {
  return `{"name":"deep","points":1,"deep":${'['.repeat(levels)}${']'.repeat(levels)}}`;
}

function requestBytes(method, target, { headers = {}, body } = {}) {
  const lines = [`${method} ${target} HTTP/1.1`, `Host: ${serviceHost}:${servicePort}`];
  const given = Object.keys(headers).map((h) => h.toLowerCase());
  if (!given.includes('connection')) lines.push('Connection: close');
  const bytes = body === undefined ? Buffer.alloc(0) : Buffer.from(body);
  if (body !== undefined && !given.includes('transfer-encoding')) {
    lines.push(`Content-Length: ${bytes.length}`);
  }
  for (const [name, value] of Object.entries(headers)) lines.push(`${name}: ${value}`);
  return Buffer.concat([Buffer.from(`${lines.join('\r\n')}\r\n\r\n`, 'latin1'), bytes]);
}

// A body in chunked transfer coding, one chunk per piece.
function chunked(pieces) {
  return `${pieces.map((p) => `${Buffer.byteLength(p).toString(16)}\r\n${p}\r\n`).join('')}0\r\n\r\n`;
}

const routeOf = (op) => op.split(' ')[1];
const methodOf = (op) => op.split(' ')[0];

// Rows: `op` names the documented operation. Either `example` (the request
// body, status and reply the document shows under that name) or `status`;
// `target` is the request target when the operation's path has a parameter
// or a query is wanted; `body`, `headers`, `raw` (the whole request as sent);
// `check(value, reply)` for what the schema cannot say; `awaitClose` for a
// reply after which the service must close the connection.
const groups = [
  {
    name: 'the examples of the reading operations are replies of the demo deployment',
    rows: [
      { op: 'POST /login', example: 'alice' },
      { op: 'POST /login', example: 'capitalKeys' },
      { op: 'POST /login', example: 'wrongPassword' },
      { op: 'POST /login', example: 'unknownName' },
      { op: 'POST /login', example: 'nameNotText' },
      { op: 'GET /getTasks', example: 'demo' },
      { op: 'GET /getHistory', example: 'demo' },
      { op: 'GET /getUserPoints', example: 'demo' },
      { op: 'GET /frontend/{path}', example: 'icon', target: '/frontend/icon.svg' },
      {
        op: 'GET /frontend/{path}', example: 'malformed', target: '/frontend/icon.svg',
        headers: { Range: 'lines=1-2' },
      },
      {
        op: 'GET /frontend/{path}', example: 'noOverlap', target: '/frontend/icon.svg',
        headers: { Range: 'bytes=999999-' },
        check: (_, r) => assert.match(r.headers.get('content-range'), /^bytes \*\/\d+$/),
      },
    ],
  },
  {
    name: 'the examples of the writing operations are replies of the demo deployment',
    rows: [
      { op: 'POST /addTask', example: 'feedTheCat' },
      { op: 'POST /addTask', example: 'tidEchoed' },
      { op: 'POST /addTask', example: 'pointsAsText' },
      { op: 'POST /completeTask', example: 'bobWatersThePlants' },
      { op: 'POST /completeTask', example: 'fractionalPoints' },
    ],
  },
  {
    name: 'sign-in: bodies, keys and limits',
    rows: [
      { op: 'POST /login', body: 'null', status: 404, check: (v) => assert.deepEqual(v, { name: '', password: '' }) },
      { op: 'POST /login', body: '', status: 400 },
      { op: 'POST /login', body: '   ', status: 400 },
      { op: 'POST /login', body: '[]', status: 400 },
      { op: 'POST /login', body: '"alice"', status: 400 },
      { op: 'POST /login', body: '{"name":"alice"', status: 400, check: (v) => assert.equal(v.name, '') },
      { op: 'POST /login', body: '{"name":"alice","password":"apple"} and more', status: 200 },
      { op: 'POST /login', body: '{"name":"bob","name":"alice","password":"apple"}', status: 200, check: (v) => assert.equal(v.uid, 1) },
      { op: 'POST /login', body: '{"name":"alice","pa\u017Fsword":"apple"}', status: 200 },
      { op: 'POST /login', body: '{"name":"alice","password":"apple "}', status: 404 },
      { op: 'POST /login', body: '{"name":"Alice","password":"apple"}', status: 404 },
      { op: 'POST /login', body: '{"name":"alice","password":"apple","role":"admin"}', status: 200, check: (v) => assert.equal(v.role, 'user') },
      { op: 'POST /login', body: '{"name":"alice","password":null}', status: 404 },
      { op: 'POST /login', body: '{"name":"alice","password":"apple"}', headers: { 'Content-Type': 'text/plain' }, status: 200 },
      { op: 'POST /login', body: paddedBody({ name: 'alice', password: 'apple' }, mebibyte), status: 200 },
      { op: 'POST /login', body: paddedBody({ name: 'alice', password: 'apple' }, mebibyte + 1), status: 400, check: (v) => assert.equal(v.name, '') },
      { op: 'POST /login', body: ` ${paddedBody({ name: 'alice', password: 'apple' }, mebibyte)}`, status: 400 },
    ],
  },
  {
    name: 'activities: listing, adding, values at the limits',
    rows: [
      {
        op: 'GET /getTasks', target: '/getTasks?all=1', body: '{"ignored":true}', status: 200,
        check: (v) => assert.deepEqual(v.tasks.slice(8).map((t) => [t.tid, t.name]),
          [[9, 'Feed the cat'], [10, 'Feed the fish']]),
      },
      { op: 'POST /addTask', body: 'null', status: 200, check: (v) => assert.deepEqual(v, { tid: 0, name: '', points: 0 }) },
      { op: 'POST /addTask', body: '{"name":"Sweep","points":2,"extra":{"a":[1,{"b":null}]}}', status: 200 },
      { op: 'POST /addTask', body: '{"NAME":"Dust","POINTS":-3,"Tid":7}', status: 200, check: (v) => assert.deepEqual(v, { tid: 7, name: 'Dust', points: -3 }) },
      {
        op: 'POST /addTask', body: `{"tid":${int64Min},"name":"Big","points":${int64Max}}`, status: 200,
        check: (_, r) => {
          assert.match(r.body.toString(), new RegExp(`"tid": ${int64Min},`));
          assert.match(r.body.toString(), new RegExp(`"points": ${int64Max}\n`));
        },
      },
      { op: 'POST /addTask', body: '{"name":"Big","points":9223372036854775808}', status: 400, check: (v) => assert.deepEqual(v, { tid: 0, name: 'Big', points: 0 }) },
      { op: 'POST /addTask', body: '{"name":"Small","points":-9223372036854775809}', status: 400 },
      { op: 'POST /addTask', body: '{"name":"Two","points":2.0}', status: 400 },
      { op: 'POST /addTask', body: '{"name":"Many","points":1e3}', status: 400 },
      { op: 'POST /addTask', body: '{"name":"Zero","points":007}', status: 400 },
      { op: 'POST /addTask', body: '{"tid":"7","name":"After","points":1}', status: 400, check: (v) => assert.deepEqual(v, { tid: 0, name: 'After', points: 1 }) },
      { op: 'POST /addTask', body: '{"name":true,"points":1}', status: 400 },
      {
        op: 'POST /addTask',
        body: Buffer.concat([Buffer.from('{"name":"<b>&\\u2028'), Buffer.from([0xff]), Buffer.from('\\ud800","points":1}')]),
        status: 200,
        check: (v, r) => {
          assert.equal(v.name, '<b>&\u2028\uFFFD\uFFFD');
          assert.match(r.body.toString(), /"\\u003cb\\u003e\\u0026\\u2028/);
        },
      },
      { op: 'POST /addTask', body: nestedBody(10000), status: 200 },
      { op: 'POST /addTask', body: nestedBody(10001), status: 400, check: (v) => assert.equal(v.name, '') },
      { op: 'POST /addTask', body: paddedBody({ name: 'Limit', points: 1 }, mebibyte), status: 200 },
      { op: 'POST /addTask', body: paddedBody({ name: 'Limit', points: 1 }, mebibyte + 1), status: 400 },
      { op: 'POST /addTask', body: `{"name":"Tail","points":2}${'z'.repeat(100 << 10)}`, status: 200 },
      {
        op: 'POST /addTask', body: '{"name":"Asked","points":1}', headers: { Expect: '100-continue' }, status: 200,
        check: (_, r) => assert.deepEqual(r.interim, [100]),
      },
      {
        op: 'POST /addTask',
        raw: requestBytes('POST', '/addTask', {
          headers: { 'Transfer-Encoding': 'chunked' },
          body: chunked(['{"name":"Chunked",', '"points":1}']),
        }),
        status: 200,
      },
      {
        // Malformed chunk framing: refused, and the connection does not survive it.
        op: 'POST /addTask',
        raw: requestBytes('POST', '/addTask', {
          headers: { 'Transfer-Encoding': 'chunked', Connection: 'keep-alive' },
          body: 'zz\r\n{}\r\n0\r\n\r\n',
        }),
        awaitClose: true,
        status: 400,
      },
    ],
  },
  {
    name: 'completions: recorded, refused, listed',
    rows: [
      { op: 'POST /completeTask', body: '{"uid":42,"tid":3,"time":"t","pointsGained":3}', status: 304 },
      { op: 'POST /completeTask', body: '{"uid":1,"tid":300,"time":"t","pointsGained":3}', status: 304 },
      { op: 'POST /completeTask', body: 'null', status: 304 },
      { op: 'POST /completeTask', body: '{"uid":2,"tid":1,"pointsGained":0}', status: 200, check: (v) => assert.equal(v.time, '') },
      { op: 'POST /completeTask', body: '{"uid":1,"tid":2,"time":"yesterday","pointsGained":-5}', status: 200 },
      { op: 'POST /completeTask', body: '{"uid":"1","tid":2}', status: 400, check: (v) => assert.equal(v.tid, 2) },
      {
        op: 'GET /getHistory', status: 200,
        check: (v) => assert.deepEqual(v.history.slice(5), [
          { user: 'bob', task: 'Water the plants', time: '2024-05-09T17:30:00Z', pointsGained: 3 },
          { user: 'bob', task: 'Wash the dishes', time: '', pointsGained: 0 },
          { user: 'alice', task: 'Take out the rubbish', time: 'yesterday', pointsGained: -5 },
        ]),
      },
      {
        op: 'GET /getUserPoints', status: 200,
        check: (v) => assert.deepEqual(v.userPoints, [{ name: 'alice', points: 28 }, { name: 'bob', points: 20 }]),
      },
    ],
  },
  {
    name: 'the index page and the front-end files',
    rows: [
      { op: 'GET /', status: 200, check: (v) => assert.match(v, /^<!doctype html>/i) },
      { op: 'GET /frontend/{path}', target: '/frontend/app.js', status: 200, check: (_, r) => assert.equal(r.headers.get('content-type'), 'text/javascript; charset=utf-8') },
      { op: 'HEAD /frontend/{path}', target: '/frontend/style.css', status: 200 },
      { op: 'GET /frontend/{path}', target: '/frontend/', status: 200, check: (v) => assert.deepEqual(v, fs.readFileSync(path.join(sourceDir, 'frontend', 'index.html'))) },
      {
        op: 'GET /frontend/{path}', target: '/frontend/icon.svg', headers: { Range: 'bytes=0-9' }, status: 206,
        check: (v, r) => {
          assert.equal(v.length, 10);
          assert.match(r.headers.get('content-range'), /^bytes 0-9\/\d+$/);
        },
      },
      {
        op: 'GET /frontend/{path}', target: '/frontend/icon.svg', headers: { Range: 'bytes=0-1,4-5' }, status: 206,
        check: (_, r) => assert.match(r.headers.get('content-type'), /^multipart\/byteranges; boundary=[0-9a-f]{60}$/),
      },
      { op: 'HEAD /frontend/{path}', target: '/frontend/icon.svg', headers: { Range: 'bytes=-5' }, status: 206 },
      { op: 'GET /frontend/{path}', target: '/frontend/index.html?v=2', status: 301, check: (_, r) => assert.equal(r.headers.get('location'), './?v=2') },
      { op: 'GET /frontend/{path}', target: '/frontend/app.js/', status: 301, check: (_, r) => assert.equal(r.headers.get('location'), '../app.js') },
      { op: 'HEAD /frontend/{path}', target: '/frontend/index.html', status: 301 },
      { op: 'GET /frontend/{path}', target: '/frontend/icon.svg', headers: { 'If-None-Match': '*' }, status: 304 },
      { op: 'HEAD /frontend/{path}', target: '/frontend/icon.svg', headers: { 'If-Modified-Since': 'Fri, 31 Dec 9999 23:59:59 GMT' }, status: 304 },
      { op: 'GET /frontend/{path}', target: '/frontend/missing.js', status: 404 },
      { op: 'HEAD /frontend/{path}', target: '/frontend/missing.js', status: 404 },
      { op: 'GET /frontend/{path}', target: '/%66rontend/app.js', status: 404, check: (v) => assert.equal(v, '404 page not found\n') },
      { op: 'GET /frontend/{path}', target: '/frontend/icon.svg', headers: { 'If-Match': '"abc"' }, status: 412 },
      { op: 'HEAD /frontend/{path}', target: '/frontend/icon.svg', headers: { 'If-Unmodified-Since': 'Thu, 01 Jan 1970 00:00:01 GMT' }, status: 412 },
      { op: 'HEAD /frontend/{path}', target: '/frontend/icon.svg', headers: { Range: 'bytes=5-1' }, status: 416 },
    ],
  },
  {
    name: 'rows the database cannot deliver',
    rows: [
      { sql: "INSERT INTO activities (name, points) VALUES ('Broken', 'many')" },
      {
        op: 'GET /getTasks', status: 404,
        check: (v) => {
          assert.ok(Array.isArray(v) && v.length > 8, 'the activities before the broken one');
          assert.ok(!v.some((t) => t.name === 'Broken'));
        },
      },
      { sql: "UPDATE activities SET taskId = 0 WHERE name = 'Broken'" },
      { op: 'GET /getTasks', status: 404, check: (v) => assert.equal(v, null) },
      { sql: "DELETE FROM activities WHERE name = 'Broken'" },
      { sql: "INSERT INTO history VALUES (1, 1, 'later', 'lots')" },
      { op: 'GET /getHistory', status: 404, check: (v) => assert.deepEqual(v.slice(0, 1), [{ uid: 1, tid: 1, time: '2024-05-06T18:30:00Z', pointsGained: 10 }]) },
      { sql: "UPDATE history SET rowid = 0 WHERE pointsGained = 'lots'" },
      { op: 'GET /getHistory', status: 404, check: (v) => assert.equal(v, null) },
      { sql: "DELETE FROM history WHERE pointsGained = 'lots'" },
      // A completion whose member is gone (only a hand edit can do that).
      { sql: "INSERT INTO history VALUES (999, 1, 'later', 1)" },
      { op: 'GET /getHistory', status: 500 },
      { sql: 'DELETE FROM history WHERE uid = 999' },
      { sql: "INSERT INTO users (uid, name, password, role, points) VALUES (0, 'dora', 'x', 'user', 'lots')" },
      { op: 'GET /getUserPoints', status: 404, check: (v) => assert.equal(v, null) },
      { sql: "UPDATE users SET uid = 99 WHERE name = 'dora'" },
      { op: 'GET /getUserPoints', status: 404, check: (v) => assert.deepEqual(v.map((e) => e.name), ['alice', 'bob']) },
      {
        op: 'POST /login', body: '{"name":"dora","password":"x"}', status: 500,
      },
      { sql: "DELETE FROM users WHERE name = 'dora'" },
      {
        op: 'POST /completeTask', body: `{"uid":1,"tid":1,"time":"t","pointsGained":${int64Max}}`, status: 304,
      },
      { sql: 'DELETE FROM history' },
      { op: 'GET /getHistory', status: 200, check: (v) => assert.deepEqual(v, { history: null }) },
      { sql: "UPDATE users SET role = 'parent'" },
      { op: 'GET /getUserPoints', status: 200, check: (v) => assert.deepEqual(v, { userPoints: null }) },
      { sql: 'DELETE FROM activities' },
      { op: 'GET /getTasks', status: 200, check: (v) => assert.deepEqual(v, { tasks: null }) },
    ],
  },
  {
    name: 'a database that cannot be opened',
    rows: [
      { removeDatabase: true },
      { op: 'GET /getTasks', status: 500 },
      { op: 'GET /getHistory', status: 500 },
      { op: 'GET /getUserPoints', status: 500 },
      { op: 'POST /login', body: '{"name":"alice","password":"apple"}', status: 500 },
      { op: 'POST /addTask', body: '{"name":"Lost","points":1}', status: 304 },
      { op: 'POST /completeTask', body: '{"uid":1,"tid":1,"time":"t","pointsGained":1}', status: 304 },
    ],
  },
  {
    name: 'the debug run mode loads the front end for every page',
    mode: 'debug',
    rows: [
      { op: 'GET /', status: 200 },
      { frontendSubdirectory: 'make' },
      { op: 'GET /', status: 500 },
      { op: 'GET /frontend/{path}', target: '/frontend/sub/', status: 404, check: (v) => assert.equal(v, '<pre>\n</pre>\n') },
      { op: 'HEAD /frontend/{path}', target: '/frontend/sub/', status: 404 },
      { op: 'GET /frontend/{path}', target: '/frontend/sub', status: 301, check: (_, r) => assert.equal(r.headers.get('location'), 'sub/') },
      { op: 'HEAD /frontend/{path}', target: '/frontend/sub', status: 301 },
      { frontendSubdirectory: 'remove' },
      { op: 'GET /', status: 200 },
    ],
  },
];

function makeDemo() {
  // scripts/make-demo takes the build tree, whose src/admin/ holds the admin tool.
  const buildDir = path.resolve(path.dirname(adminTool), '..', '..');
  assert.equal(path.resolve(buildDir, 'src', 'admin', 'tally-admin'), path.resolve(adminTool),
    'TALLY_ADMIN must be BUILD/src/admin/tally-admin');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tally-api-document-'));
  const made = spawnSync(path.join(sourceDir, 'scripts', 'make-demo'), [buildDir, dir],
    { encoding: 'utf8', timeout: 60000 });
  assert.equal(made.status, 0, `make-demo: ${made.stderr}`);
  return dir;
}

function runSql(dir, statement) {
  const run = spawnSync('sqlite3', [path.join(dir, 'database', 'data.db'), statement],
    { encoding: 'utf8', timeout: 30000 });
  assert.equal(run.status, 0, `sqlite3 ${statement}: ${run.error || run.stderr}`);
}

// Performs one step of the deployment between requests.
function arrange(row, dir) {
  if (row.sql) runSql(dir, row.sql);
  if (row.removeDatabase) fs.rmSync(path.join(dir, 'database'), { recursive: true, force: true });
  if (row.frontendSubdirectory === 'make') fs.mkdirSync(path.join(dir, 'frontend', 'sub'));
  if (row.frontendSubdirectory === 'remove') fs.rmdirSync(path.join(dir, 'frontend', 'sub'));
}

// JSON replies are indented with four blanks and end without a newline;
// JavaScript writes the same text for values it reads exactly (no escapes,
// no integers beyond 2^53).
function assertLayout(text, value) {
  if (/\\u|\d{16,}/.test(text)) return;
  assert.equal(text, JSON.stringify(value, null, 4), 'the layout of the JSON reply');
}

async function send(doc, row) {
  const method = methodOf(row.op);
  let expected = row;
  let body = row.body;
  if (row.example) {
    expected = doc.example(row.op, row.example);
    if (expected.request !== undefined) {
      body = JSON.stringify(expected.request);
      // A body that binds fits the request schema; one that does not, does not.
      const fit = doc.validateRequest(expected.requestSchema, expected.request);
      assert.equal(fit.valid, expected.status !== 400,
        `the request example ${row.example} ${fit.valid ? 'fits' : 'does not fit'} the schema: ${fit.errors}`);
    }
  }
  const target = row.target || routeOf(row.op);
  const request = row.raw || requestBytes(method, target, { headers: row.headers, body });
  const reply = await exchange({ host: serviceHost, port: servicePort }, request,
    { isHead: method === 'HEAD', awaitClose: row.awaitClose });
  const label = `${row.op} ${target} ${row.example || ''}`;
  assert.equal(reply.status, expected.status,
    `${label}: status ${reply.status}, wanted ${expected.status}\n${reply.body.toString().slice(0, 400)}`);
  const value = doc.check(row.op, method, reply);
  if (value !== null && !Buffer.isBuffer(value) && typeof value !== 'string') {
    assertLayout(reply.body.toString(), value);
  }
  if (row.awaitClose) assert.ok(reply.closed, `${label}: the connection stayed open`);
  if (row.example) {
    assert.deepEqual(value, expected.reply, `${label}: the reply differs from the document's example`);
  }
  if (row.check) row.check(value, reply);
}

let doc;
let deployment;
let service;
let currentMode;

after(async () => {
  if (service) await service.stop();
  if (deployment) removeDeployment(deployment);
});

test('docs/openapi.yaml is a valid OpenAPI 3.1 document', async () => {
  assert.ok(binary && fs.existsSync(binary), 'TALLY_BINARY must name the tally binary');
  assert.ok(adminTool && fs.existsSync(adminTool), 'TALLY_ADMIN must name the tally-admin tool');
  doc = await loadApiDocument(documentPath);
  const inTable = new Set(groups.flatMap((g) => g.rows.filter((r) => r.op).map((r) => r.op)));
  assert.deepEqual(doc.operations().filter((op) => !inTable.has(op)), [],
    'documented operations without a request in the table');
});

for (const group of groups) {
  test(group.name, { timeout: 120000 }, async () => {
    assert.ok(doc, 'the document loaded');
    const mode = group.mode || 'test';
    if (!service || currentMode !== mode) {
      if (service) await service.stop();
      if (deployment) removeDeployment(deployment);
      service = null;
      deployment = makeDemo();
      service = await startService({ binary, dir: deployment, mode });
      currentMode = mode;
    }
    try {
      for (const row of group.rows) {
        if (!row.op) {
          arrange(row, deployment);
          continue;
        }
        await send(doc, row);
      }
    } catch (e) {
      e.message += `\n--- service log ---\n${service.log().slice(-3000)}`;
      throw e;
    }
  });
}

test('every documented status and example was reached', () => {
  assert.ok(doc, 'the document loaded');
  assert.deepEqual(doc.unreached(notArranged), [], 'documented statuses no request reached');
  assert.deepEqual(doc.unusedExamples(), [], 'examples no request was held to');
});
