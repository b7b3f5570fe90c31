// The Debian package, built by CPack from the test's build tree: its
// control data and contents as dpkg-deb shows them, and its binaries,
// unpacked into a temporary root, making and serving a deployment there.
//
// Environment: TALLY_BUILD_DIR (the configured and built tree), CPACK.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startService } from '../browser/service.mjs';
import {
  filesBelow, removeDir, request, required, run, sourceDir, tempDir,
} from './support.mjs';

let work;
let deb;

before(() => {
  work = tempDir('package');
  const out = path.join(work, 'out');
  run(required('CPACK'), ['--config', path.join(required('TALLY_BUILD_DIR'), 'CPackConfig.cmake'),
    '-B', out]);
  const debs = fs.readdirSync(out).filter((name) => name.endsWith('.deb'));
  assert.equal(debs.length, 1, `packages made: ${debs}`);
  deb = path.join(out, debs[0]);
});

after(() => removeDir(work));

test('the control data names the package and the libraries the binaries link', () => {
  const field = (name) => run('dpkg-deb', ['--field', deb, name]).trim();
  assert.equal(field('Package'), 'tally');
  assert.equal(field('Architecture'), run('dpkg', ['--print-architecture']).trim());
  const depends = field('Depends').split(/,\s*/).map((d) => d.split(' ')[0]);
  // Found by dpkg-shlibdeps from the binaries; adduser for the maintainer script.
  for (const wanted of ['adduser', 'libc6', 'libsqlite3-0', 'libsodium23', 'libstdc++6']) {
    assert.ok(depends.includes(wanted), `${wanted} missing from ${depends}`);
  }
  assert.ok(depends.some((d) => /^libicu[0-9]+$/.test(d)), `no ICU in ${depends}`);
});

test('the package holds the install layout under /usr and nothing else', () => {
  const listed = run('dpkg-deb', ['--contents', deb]).split('\n').filter(Boolean)
    .map((line) => line.split(/\s+/).slice(5).join(' '))
    .filter((p) => !p.endsWith('/'));
  const frontEnd = fs.readdirSync(path.join(sourceDir, 'frontend'))
    .map((name) => `./usr/share/tally/frontend/${name}`);
  assert.deepEqual(listed.sort(), [
    './usr/bin/tally', './usr/bin/tally-admin', './usr/lib/systemd/system/tally.service',
    ...frontEnd, './usr/share/tally/nginx.conf', './usr/share/tally/schema.sql',
  ].sort());
});

test('the maintainer script makes the system user and leaves the unit unstarted', () => {
  const control = path.join(work, 'control');
  run('dpkg-deb', ['--control', deb, control]);
  assert.deepEqual(fs.readdirSync(control).sort(), ['control', 'md5sums', 'postinst']);
  const postinst = path.join(control, 'postinst');
  assert.equal(fs.statSync(postinst).mode & 0o777, 0o755);
  run('sh', ['-n', postinst]);
  const script = fs.readFileSync(postinst, 'utf8');
  assert.match(script, /adduser --system --group .*--home \/var\/lib\/tally/);
  assert.doesNotMatch(script, /systemctl|deb-systemd-(invoke|helper)|invoke-rc\.d/);
});

// The maintainer script for real, in a private mount namespace where /etc
// and /var/lib are overlays on a tmpfs, so the host keeps no trace of it.
test('the maintainer script makes the user and its home, also when run again',
  { skip: process.getuid() !== 0 && 'needs root for a private mount namespace' }, () => {
    const control = path.join(work, 'control-run');
    run('dpkg-deb', ['--control', deb, control]);
    const script = `mount -t tmpfs tmpfs "$1" && for d in /etc /var/lib; do
        mkdir -p "$1$d/upper" "$1$d/work" &&
        mount -t overlay overlay -o "lowerdir=$d,upperdir=$1$d/upper,workdir=$1$d/work" "$d"
      done && sh "$2" configure && sh "$2" configure 0.1.0 &&
      getent passwd tally && stat -c '%U:%G %a' /var/lib/tally`;
    fs.mkdirSync(path.join(work, 'overlay'));
    const out = run('unshare', ['--mount', '--propagation', 'private', 'sh', '-c', script, 'sh',
      path.join(work, 'overlay'), path.join(control, 'postinst')]).trim().split('\n');
    assert.match(out[0],
      /^tally:x:\d+:\d+:Tally service[^:]*:\/var\/lib\/tally:\/usr\/sbin\/nologin$/,
      out.join('\n'));
    assert.equal(out[1], 'tally:tally 750');
  });

test('the unpacked binaries make a deployment and serve it', async () => {
  const root = path.join(work, 'root');
  run('dpkg-deb', ['-x', deb, root]);
  const unit = fs.readFileSync(path.join(root, 'usr/lib/systemd/system/tally.service'), 'utf8');
  assert.match(unit, /^ExecStart=\/usr\/bin\/tally$/m);

  const site = path.join(work, 'site');
  run(path.join(root, 'usr/bin/tally-admin'), ['init', site]);
  assert.deepEqual(filesBelow(path.join(site, 'frontend')),
    filesBelow(path.join(root, 'usr/share/tally/frontend')));
  run(path.join(root, 'usr/bin/tally-admin'), ['add-activity', 'Water the plants', '3'],
    { cwd: site });
  const service = await startService({ binary: path.join(root, 'usr/bin/tally'), dir: site });
  try {
    const page = await request({ port: 8080, route: '/' });
    assert.equal(page.status, 200);
    assert.match(page.body, /<html/i);
    const tasks = await request({ port: 8080, route: '/getTasks' });
    assert.equal(tasks.status, 200, tasks.body);
    assert.deepEqual(JSON.parse(tasks.body).tasks.map((t) => t.name), ['Water the plants']);
  } finally {
    await service.stop();
  }
});
