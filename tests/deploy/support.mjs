// Helpers of the deployment tests: commands run to completion, temporary
// directories, plain HTTP exchanges with a chosen source address, and
// waiting for a port, bounded in time.

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

// The environment variable `name`, which the test's registration sets.
export function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} must be set`);
  return value;
}

// Runs `command` to its end and gives its standard output; a failure or a
// non-zero exit throws with standard error.
export function run(command, args, { input, cwd, env } = {}) {
  const result = spawnSync(command, args, {
    input, cwd, env: env || process.env, encoding: 'utf8', timeout: 300000,
    maxBuffer: 64 * 1024 * 1024,
  });
  if (result.error) throw new Error(`${command}: ${result.error.message}`);
  if (result.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} exited with ${result.status}:\n` +
      `${result.stdout}\n${result.stderr}`);
  }
  return result.stdout;
}

export function tempDir(label) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `tally-${label}-`));
}

export function removeDir(dir) {
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
}

// Every file below `dir` as a relative path mapped to its bytes.
export function filesBelow(dir) {
  const files = {};
  for (const name of fs.readdirSync(dir, { recursive: true })) {
    const full = path.join(dir, name);
    if (fs.statSync(full).isFile()) files[name] = fs.readFileSync(full).toString('base64');
  }
  return files;
}

// One HTTP/1.1 exchange; `localAddress` chooses the client's loopback
// address, so that a proxy's peer is not 127.0.0.1.
export function request({
  port, method = 'GET', route, headers = {}, body, localAddress, host = '127.0.0.1',
}) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host, port, method, path: route, headers, localAddress, agent: false, timeout: 10000,
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({
        status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8'),
      }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${route}: no answer in time`)));
    req.on('error', reject);
    req.end(body);
  });
}

// A port that nothing listens on at the moment, from the kernel.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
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

// Polls `probe` until it gives true or `limitMs` pass; the pause only
// spaces out the attempts.
export async function pollUntil(probe, limitMs, stepMs = 20) {
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    if (await probe()) return true;
    await new Promise((resolve) => setTimeout(resolve, stepMs));
  }
  return false;
}
