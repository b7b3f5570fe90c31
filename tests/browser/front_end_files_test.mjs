// The front end's files as the service serves them: flat, loaded as ES
// modules with no build step, each module saying first what it owns, and
// within the size budget.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { sourceDir } from './browser_session.mjs';

const dir = path.join(sourceDir, 'frontend');
const files = fs.readdirSync(dir);
const text = (name) => fs.readFileSync(path.join(dir, name), 'utf8');
const modules = files.filter((f) => f.endsWith('.js'));

test('every file the page loads comes to at most 60 KiB together', () => {
  const bytes = files.reduce((sum, f) => sum + fs.statSync(path.join(dir, f)).size, 0);
  assert.ok(bytes <= 60 * 1024, `the front end holds ${bytes} bytes`);
});

test('the page loads one module, which imports the others from beside it', () => {
  const scripts = [...text('index.html').matchAll(/<script\b[^>]*>/g)].map((m) => m[0]);
  assert.deepEqual(scripts, ['<script type="module" src="/frontend/app.js">']);
  const reached = new Set(['app.js']);
  for (const name of modules) {
    for (const [, target] of text(name).matchAll(/^import .* from '([^']+)';$/gm)) {
      assert.match(target, /^\.\/[a-z_]+\.js$/, `${name} imports ${target}`);
      assert.ok(files.includes(target.slice(2)), `${name} imports the missing ${target}`);
      reached.add(target.slice(2));
    }
  }
  assert.deepEqual([...reached].sort(), [...modules].sort(), 'modules nothing imports');
});

test('each module opens with a line on what it owns', () => {
  for (const name of modules) {
    assert.match(text(name).split('\n')[0], /^\/\/ \S.{20,}/, name);
  }
});
