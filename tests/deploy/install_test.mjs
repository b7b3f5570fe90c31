// `cmake --install` into a temporary prefix, then a deployment made with the
// installed tally-admin alone and served by the installed tally: what an
// operator who installs from source gets.
//
// Environment: TALLY_BUILD_DIR (the configured and built tree), CMAKE.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startService } from '../browser/service.mjs';
import {
  filesBelow, removeDir, request, required, run, sourceDir, tempDir,
} from './support.mjs';

let work;
let prefix;

before(() => {
  work = tempDir('install');
  prefix = path.join(work, 'prefix');
  run(required('CMAKE'), ['--install', required('TALLY_BUILD_DIR'), '--prefix', prefix]);
});

after(() => removeDir(work));

test('the install holds the binaries, the front end, the schema and the unit', () => {
  for (const tool of ['tally', 'tally-admin']) {
    fs.accessSync(path.join(prefix, 'bin', tool), fs.constants.X_OK);
  }
  assert.deepEqual(filesBelow(path.join(prefix, 'share', 'tally', 'frontend')),
    filesBelow(path.join(sourceDir, 'frontend')));
  for (const [installed, source] of [['share/tally/schema.sql', 'schema.sql'],
    ['share/tally/nginx.conf', 'deploy/nginx.conf']]) {
    assert.equal(fs.readFileSync(path.join(prefix, installed), 'utf8'),
      fs.readFileSync(path.join(sourceDir, source), 'utf8'), installed);
  }
  // The unit names the binary where this install put it, and is otherwise
  // the one in deploy/.
  const unit = fs.readFileSync(path.join(prefix, 'lib/systemd/system/tally.service'), 'utf8');
  assert.equal(unit, fs.readFileSync(path.join(sourceDir, 'deploy/tally.service'), 'utf8')
    .replace('ExecStart=/usr/bin/tally\n', `ExecStart=${prefix}/bin/tally\n`));
  assert.match(unit, new RegExp(`^ExecStart=${prefix}/bin/tally$`, 'm'));
});

test('init from the install leaves a directory the installed service starts in', async () => {
  const admin = path.join(prefix, 'bin', 'tally-admin');
  const site = path.join(work, 'site');
  const made = run(admin, ['init', site]);
  assert.match(made, /created .*site\/database\/data\.db/);
  assert.match(made, /created .*site\/frontend/);
  assert.deepEqual(filesBelow(path.join(site, 'frontend')),
    filesBelow(path.join(prefix, 'share', 'tally', 'frontend')));
  run(admin, ['add-activity', 'Wash the dishes', '10'], { cwd: site });

  const service = await startService({ binary: path.join(prefix, 'bin', 'tally'), dir: site });
  try {
    const page = await request({ port: 8080, route: '/' });
    assert.equal(page.status, 200);
    assert.match(page.headers['content-type'], /^text\/html/);
    assert.match(page.body, /<html/i);
    const tasks = await request({ port: 8080, route: '/getTasks' });
    assert.equal(tasks.status, 200, tasks.body);
    assert.deepEqual(JSON.parse(tasks.body).tasks.map((t) => [t.name, t.points]),
      [['Wash the dishes', 10]]);
  } finally {
    await service.stop();
  }
});

test('a tally-admin away from its install finds no default front end and says how to give one',
  () => {
    const bin = path.join(work, 'elsewhere', 'bin');
    fs.mkdirSync(bin, { recursive: true });
    fs.copyFileSync(path.join(prefix, 'bin', 'tally-admin'), path.join(bin, 'tally-admin'));
    fs.chmodSync(path.join(bin, 'tally-admin'), 0o755);
    const site = path.join(work, 'elsewhere-site');
    assert.throws(() => run(path.join(bin, 'tally-admin'), ['init', site]),
      /no front end in .*elsewhere\/share\/tally\/frontend \(give one with --frontend PATH\)/);
    assert.equal(fs.existsSync(site), false);
    run(path.join(bin, 'tally-admin'),
      ['init', site, '--frontend', path.join(prefix, 'share', 'tally', 'frontend')]);
    assert.ok(fs.existsSync(path.join(site, 'frontend', 'index.html')));
  });
