// A throw-away deployment of the real service for the browser tests: a
// temporary directory with database/data.db and a copy of the front end, and
// the `tally` binary running in it on the built-in address 127.0.0.1:8080.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { once } from 'node:events';

export const serviceHost = '127.0.0.1';
export const servicePort = 8080;
export const serviceOrigin = `http://${serviceHost}:${servicePort}`;

export function run(command, args, input) {
  const result = spawnSync(command, args, { input, encoding: 'utf8', timeout: 30000 });
  if (result.error) throw new Error(`${command}: ${result.error.message}`);
  if (result.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} exited with ${result.status}: ${result.stderr}`);
  }
  return result.stdout;
}

// Every file of the front end is also parsed as a template when the service
// starts, so the directory must be flat and no file may hold "{{".
export function copyFrontEnd(source, target) {
  fs.mkdirSync(target, { recursive: true });
  for (const entry of fs.readdirSync(source, { withFileTypes: true })) {
    const from = path.join(source, entry.name);
    if (!entry.isFile()) throw new Error(`${from}: the front end must hold files only`);
    const bytes = fs.readFileSync(from);
    if (bytes.includes('{{')) throw new Error(`${from}: holds "{{", which the service parses`);
    fs.writeFileSync(path.join(target, entry.name), bytes);
  }
}

// Members and activities go in through the admin tool, so passwords are
// stored the way a real deployment stores them (the password on standard
// input, never on the command line).
export function makeDeployment({ adminTool, sourceDir, members, activities }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tally-browser-'));
  run(adminTool, ['init', dir]);
  const db = ['--db', path.join(dir, 'database', 'data.db')];
  for (const m of members) {
    run(adminTool, [...db, 'add-member', '--role', m.role, '--', m.name], `${m.password}\n`);
  }
  // An activity worth below 0 is a reward, which add-reward makes.
  for (const a of activities) {
    run(adminTool, a.points < 0 ? [...db, 'add-reward', '--', a.name, String(-a.points)]
      : [...db, 'add-activity', '--', a.name, String(a.points)]);
  }
  copyFrontEnd(path.join(sourceDir, 'frontend'), path.join(dir, 'frontend'));
  return dir;
}

function canConnect() {
  return new Promise((resolve) => {
    const socket = net.connect({ host: serviceHost, port: servicePort });
    socket.setTimeout(1000);
    const done = (ok) => {
      socket.destroy();
      resolve(ok);
    };
    socket.once('connect', () => done(true));
    socket.once('error', () => done(false));
    socket.once('timeout', () => done(false));
  });
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls until `probe` gives true or the time is up; the pause only spaces
// out the attempts.
async function pollUntil(probe, limitMs, stepMs) {
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    if (await probe()) return true;
    await pause(stepMs);
  }
  return false;
}

// Starts the service in `dir`, in the test run mode unless `mode` names
// another. Another engineer's test may hold the address for a while: that is
// waited out (bounded), and never ended from here.
export async function startService({ binary, dir, mode = 'test' }) {
  const free = await pollUntil(async () => !(await canConnect()), 120000, 250);
  if (!free) throw new Error(`${serviceOrigin} stayed in use by another process`);

  const logPath = path.join(dir, 'service.log');
  const log = fs.openSync(logPath, 'w');
  const env = { ...process.env, TALLY_MODE: mode };
  const child = spawn(path.resolve(binary), [], { cwd: dir, env, stdio: ['ignore', log, log] });
  fs.closeSync(log);
  let exited = null;
  child.once('exit', (code, signal) => {
    exited = { code, signal };
  });
  child.once('error', (error) => {
    exited = { error: error.message };
  });
  const readLog = () => fs.readFileSync(logPath, 'utf8');

  const serving = await pollUntil(async () => exited !== null || (await canConnect()), 20000, 20);
  if (!serving || exited !== null) {
    if (exited === null) child.kill('SIGKILL');
    throw new Error(`the service did not start (${JSON.stringify(exited)}):\n${readLog()}`);
  }

  return {
    pid: child.pid,
    log: readLog,
    async stop() {
      if (exited !== null) return exited;
      const gone = once(child, 'exit');
      process.kill(child.pid, 'SIGTERM');
      const timer = setTimeout(() => process.kill(child.pid, 'SIGKILL'), 10000);
      await gone;
      clearTimeout(timer);
      return exited;
    },
  };
}

export function removeDeployment(dir) {
  fs.rmSync(dir, { recursive: true, force: true });
}
