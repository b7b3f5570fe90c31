// The systemd unit, where systemd does not run: systemd-analyze rates its
// sandbox offline, and the service is run the way the unit confines it as
// far as a test can reproduce that without systemd: a deployment whose only
// writable place is database/, umask 0077, and every system call it makes
// (seen by strace) inside the unit's SystemCallFilter.
//
// Environment: TALLY_BINARY, TALLY_ADMIN, SYSTEMD_ANALYZE, and STRACE
// (optional: without it the system-call case is reported as skipped, not run).

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import {
  canConnect, pollUntil, removeDir, request, required, run, sourceDir, tempDir,
} from './support.mjs';

const unitPath = path.join(sourceDir, 'deploy', 'tally.service');
const unitText = fs.readFileSync(unitPath, 'utf8');
const port = 8080;

// Every value of `key` in the unit, in order.
function settings(key) {
  return unitText.split('\n').filter((l) => l.startsWith(`${key}=`))
    .map((l) => l.slice(key.length + 1));
}

test('systemd-analyze rates the sandbox at most 2.0', () => {
  const report = run(required('SYSTEMD_ANALYZE'), ['security', '--offline=yes', unitPath]);
  const match = report.match(/Overall exposure level for tally\.service: ([0-9.]+)/);
  assert.ok(match, report);
  assert.ok(Number(match[1]) <= 2.0, `exposure ${match[1]}:\n${report}`);
});

test('the unit confines the service as the deployment needs', () => {
  const expected = [
    ['User', 'tally'], ['Group', 'tally'],
    ['ExecStart', '/usr/bin/tally'],
    ['WorkingDirectory', '/var/lib/tally'],
    ['ReadWritePaths', '/var/lib/tally/database'],
    ['Environment', 'TALLY_MODE=release'],
    ['Restart', 'on-failure'],
    ['ProtectSystem', 'strict'], ['PrivateDevices', 'yes'],
    ['ProtectKernelTunables', 'yes'], ['ProtectKernelModules', 'yes'],
    ['ProtectKernelLogs', 'yes'], ['ProtectControlGroups', 'yes'],
    ['RestrictAddressFamilies', 'AF_INET AF_INET6 AF_UNIX'],
    ['SystemCallFilter', '@system-service'],
    ['CapabilityBoundingSet', ''], ['MemoryDenyWriteExecute', 'yes'],
    ['UMask', '0077'], ['NoNewPrivileges', 'yes'],
  ];
  for (const [key, value] of expected) assert.deepEqual(settings(key), [value], key);
  // The service fits its cap of 10,000 connections (one thread, a socket
  // and a file each) into half of this limit less 64 descriptors of its own:
  // the limit lets the full cap apply, and adds nothing past it.
  const [limit] = settings('LimitNOFILE').map(Number);
  // The full cap of 100,000 connections on a host of 64 cores (with their
  // blocking pool), within the kernel's default nr_open.
  assert.ok((limit - 64 - 6 * 96) / 4 >= 100000 && limit <= 1048576, `LimitNOFILE=${limit}`);
});

// The system calls that the unit's SystemCallFilter allows, with its groups
// expanded from systemd-analyze's own table.
function allowedSystemCalls() {
  const groups = {};
  let current = null;
  for (const line of run(required('SYSTEMD_ANALYZE'), ['syscall-filter']).split('\n')) {
    if (line.startsWith('@')) {
      current = line.trim();
      groups[current] = [];
    } else if (current && line.trim() && !line.trim().startsWith('#')) {
      groups[current].push(line.trim());
    }
  }
  const expand = (name, into) => {
    if (!name.startsWith('@')) {
      into.add(name);
      return into;
    }
    assert.ok(groups[name], `systemd-analyze knows no group ${name}`);
    for (const member of groups[name]) expand(member, into);
    return into;
  };
  const allowed = new Set();
  for (const value of settings('SystemCallFilter')) {
    assert.ok(!value.startsWith('~'), 'deny lists are not modelled here');
    for (const name of value.split(/\s+/)) expand(name, allowed);
  }
  return allowed;
}

let work;
let deployment;
let service;
let servicePid;

before(async () => {
  work = tempDir('unit');
  deployment = path.join(work, 'site');
  run(required('TALLY_ADMIN'), ['init', deployment]);
  run(required('TALLY_ADMIN'), ['--db', path.join(deployment, 'database', 'data.db'),
    'add-member', 'ann'], { input: 'pw\n' });
});

after(async () => {
  for (const pid of [servicePid, service && service.pid]) {
    try {
      if (pid) process.kill(pid, 'SIGKILL');
    } catch {
      // Already gone.
    }
  }
  removeDir(work);
});

test('confined as by the unit, the service writes its database and stays in its filter',
  { skip: process.getuid() !== 0 && 'needs root for a private mount namespace' }, async (t) => {
    const strace = process.env.STRACE;
    const trace = path.join(work, 'trace');
    const db = path.join(deployment, 'database');
    // The deployment read-only but for database/, as ProtectSystem=strict
    // with ReadWritePaths leaves it; the service under strace when there is one.
    const traced = strace ? `exec ${strace} -f -qq -o ${trace} "$0"` : 'exec "$0"';
    const script = `mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" &&
      mount --bind "$2" "$2" && mount -o remount,bind,rw "$2" && umask 0077 && ${traced}`;
    service = spawn('unshare', ['--mount', '--propagation', 'private', 'sh', '-c', script,
      path.resolve(required('TALLY_BINARY')), deployment, db], {
      cwd: deployment, env: { ...process.env, TALLY_MODE: 'release' }, stdio: 'inherit',
    });
    let exited = null;
    service.once('exit', (code, signal) => {
      exited = { code, signal };
    });
    assert.ok(await pollUntil(async () => exited !== null || canConnect(port), 30000) &&
      exited === null, `the service did not start: ${JSON.stringify(exited)}`);
    // Without strace, unshare and sh exec the service itself; with it, the
    // first line of the trace is the service's own execve, under its pid.
    servicePid = strace ? Number(fs.readFileSync(trace, 'utf8').split(' ', 1)[0]) : service.pid;

    const json = { 'Content-Type': 'application/json' };
    const exchanges = [
      [{ route: '/' }, 200],
      [{ route: '/frontend/app.js' }, 200],
      [{ method: 'HEAD', route: '/frontend/style.css' }, 200],
      [{ method: 'POST', route: '/login', headers: json, body: '{"name":"ann","password":"pw"}' },
        200],
      [{ method: 'POST', route: '/addTask', headers: json,
        body: '{"tid":0,"name":"Dishes","points":5}' }, 200],
      [{ method: 'POST', route: '/completeTask', headers: json,
        body: '{"uid":1,"tid":1,"time":"2025-01-01T10:00:00Z","pointsGained":5}' }, 200],
      [{ route: '/getTasks' }, 200],
      [{ route: '/getHistory' }, 200],
      [{ route: '/getUserPoints' }, 200],
    ];
    for (const [req, status] of exchanges) {
      const reply = await request({ port, ...req });
      assert.equal(reply.status, status, `${req.method || 'GET'} ${req.route}: ${reply.body}`);
    }
    const board = JSON.parse((await request({ port, route: '/getUserPoints' })).body);
    assert.equal(board.userPoints[0].points, 5);
    // SQLite keeps its write-ahead log and shared memory beside the file,
    // made with the unit's umask.
    for (const name of ['data.db-wal', 'data.db-shm']) {
      const mode = fs.statSync(path.join(db, name)).mode & 0o777;
      assert.equal(mode & 0o077, 0, `${name} is readable by others: ${mode.toString(8)}`);
    }

    const gone = exited ? Promise.resolve() : once(service, 'exit');
    process.kill(servicePid, 'SIGTERM');
    await gone;

    // Reported as not run, never as passed, where strace cannot see the calls.
    await t.test('every system call it made is in the filter',
      { skip: !strace && 'not run: strace is not installed (STRACE unset)' }, () => {
        const allowed = allowedSystemCalls();
        const made = new Set();
        for (const line of fs.readFileSync(trace, 'utf8').split('\n')) {
          const call = line.match(/^\d+\s+([a-z0-9_]+)\(/);
          if (call) made.add(call[1]);
        }
        assert.ok(made.has('accept') || made.has('accept4'), 'the trace holds no accept');
        assert.deepEqual([...made].filter((c) => !allowed.has(c)).sort(), [],
          'system calls outside the filter');
      });
  });
