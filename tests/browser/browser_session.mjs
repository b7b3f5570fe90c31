// The frame of every browser test file: Debian's chromium driven by
// playwright-core against the real `tally` binary. Each file's scenarios run
// once at desktop and once at phone width, each width on a fresh deployment
// of its own, so the two never see each other's completions. Within one
// width, scenarios run in file order on one service.
//
// Environment: TALLY_BINARY and TALLY_ADMIN (required: the service and the
// admin tool), CHROMIUM (default: chromium on PATH, then /usr/bin/chromium).

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import {
  makeDeployment, removeDeployment, run, serviceOrigin, startService,
} from './service.mjs';

export const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const waitLimit = 10000;
export const viewports = [
  { label: 'desktop', width: 1280, height: 800 },
  { label: 'phone', width: 390, height: 844 },
];

// The page runs in a zone with a half-hour offset, so a time written without
// its offset, or in UTC, cannot pass for the local time.
export const timezoneId = 'Asia/Kolkata';

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, 'chromium');
    if (dir && fs.existsSync(candidate)) return candidate;
  }
  return '/usr/bin/chromium';
}

export function launchChromium() {
  return chromium.launch({
    executablePath: findChromium(),
    timeout: 30000,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

export async function api(method, route, payload) {
  const init = { method, signal: AbortSignal.timeout(waitLimit) };
  if (payload !== undefined) init.body = JSON.stringify(payload);
  const response = await fetch(serviceOrigin + route, init);
  const text = await response.text();
  return { status: response.status, body: text === '' ? null : JSON.parse(text) };
}

// A throw-away deployment with the given members and activities, served by
// the real binary. `ids` maps names to the ids the database gave them.
export async function deploy({ members, activities }) {
  const binary = process.env.TALLY_BINARY;
  const adminTool = process.env.TALLY_ADMIN;
  assert.ok(binary && fs.existsSync(binary), 'TALLY_BINARY must name the tally binary');
  assert.ok(adminTool && fs.existsSync(adminTool), 'TALLY_ADMIN must name the tally-admin tool');
  const dir = makeDeployment({ adminTool, sourceDir, members, activities });
  const deployment = {
    dir, ids: { member: {}, task: {} }, service: await startService({ binary, dir }),
    down: false,
    async stop() {
      await deployment.service.stop();
      deployment.down = true;
    },
    // Starts the service again after stop(); does nothing while it runs.
    async restart() {
      if (!deployment.down) return;
      deployment.service = await startService({ binary, dir });
      deployment.down = false;
    },
    async remove() {
      await deployment.service.stop();
      removeDeployment(dir);
    },
    // Runs tally-admin on the deployment's database, as an administrator
    // would while the service runs; gives its standard output.
    admin(...args) {
      return run(adminTool, ['--db', path.join(dir, 'database', 'data.db'), ...args]);
    },
    // Records a completion through the service, as the page would: its
    // points gained are the activity's points.
    async record(name, task, time) {
      const { status } = await api('POST', '/completeTask', {
        uid: deployment.ids.member[name], tid: deployment.ids.task[task], time,
        pointsGained: activities.find((a) => a.name === task).points,
      });
      assert.equal(status, 200, `recording ${task} for ${name}`);
    },
  };
  for (const m of members) {
    const { status, body } = await api('POST', '/login', { name: m.name, password: m.password });
    assert.equal(status, 200, `seed login of ${m.name}`);
    deployment.ids.member[m.name] = body.uid;
  }
  const { body } = await api('GET', '/getTasks');
  for (const t of body.tasks) deployment.ids.task[t.name] = t.tid;
  return deployment;
}

// Registers the file's scenarios for each width. `define` receives the
// deployment (filled in before the first scenario runs) and `scenario`.
//
// A scenario gets a fresh browser context at the width, in the test's time
// zone, and `page`, its first page. Its clock is fixed at `now` (timers run
// as usual), or with `paused` installed and stopped at that time, so only
// clock.runFor and its kin move it. Besides its own checks, every scenario
// holds each page to three rules: it loads nothing from outside the service,
// every file of the front end it asks for is there, and no script error
// escapes.
export function browserSuite({ members, activities, seed }, define) {
  let browser;
  before(async () => {
    browser = await launchChromium();
  });
  after(async () => {
    if (browser) await browser.close();
  });

  for (const viewport of viewports) {
    describe(viewport.label, () => {
      const deployment = {};
      before(async () => {
        Object.assign(deployment, await deploy({ members, activities }));
        if (seed) await seed(deployment);
      });
      after(async () => {
        if (deployment.remove) await deployment.remove();
      });

      const scenario = (name, body, options = {}) => test(name, { timeout: 60000 }, async () => {
        const context = await browser.newContext({
          locale: 'en-GB', timezoneId, viewport: { width: viewport.width, height: viewport.height },
        });
        context.setDefaultTimeout(waitLimit);
        if (options.paused) {
          await context.clock.install({ time: options.paused });
          await context.clock.pauseAt(options.paused);
        } else if (!options.realTime) {
          await context.clock.setFixedTime(new Date(options.now || '2025-03-14T04:00:00Z'));
        }
        const foreign = [];
        const missing = [];
        const errors = [];
        context.on('request', (r) => {
          if (!r.url().startsWith(`${serviceOrigin}/`)) foreign.push(r.url());
        });
        context.on('response', (r) => {
          const route = new URL(r.url()).pathname;
          if ((route === '/' || route.startsWith('/frontend/')) && r.status() >= 400) {
            missing.push(`${r.status()} ${route}`);
          }
        });
        context.on('weberror', (e) => errors.push(e.error().message));
        try {
          await body(await context.newPage(), context);
          assert.deepEqual(foreign, [], 'requests outside the service');
          assert.deepEqual(missing, [], 'front-end files not delivered');
          assert.deepEqual(errors, [], 'script errors');
        } catch (e) {
          e.message += `\n--- service log ---\n${deployment.service.log().slice(-4000)}`;
          throw e;
        } finally {
          await context.close();
        }
      });

      define({ deployment, scenario, viewport });
    });
  }
}

export function exactly(text) {
  return new RegExp(`^${text.replace(/[.*+?^$()|[\]\\{}]/g, '\\$&')}$`);
}

// An emptied message is hidden, so only its text is waited for.
export async function textIs(locator, text) {
  await locator.filter({ hasText: exactly(text) }).waitFor({ state: text ? 'visible' : 'attached' });
}

// The one live region holds `text`, maybe with the no-break space that
// makes a repeated message heard again.
export async function announced(page, text) {
  await page.getByRole('status').filter({ hasText: text }).waitFor({ state: 'attached' });
}

// Runs `action` and gives the reply to the request of `route` that it causes.
export async function exchange(page, route, action) {
  const [reply] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === route),
    action(),
  ]);
  return reply;
}

export async function open(page) {
  await page.goto(`${serviceOrigin}/`);
  await page.locator('#sign-in:not([hidden]), #app:not([hidden])').waitFor();
}

// Signs in through the form and waits until the three listings are drawn.
export async function signIn(page, member, { keep = false } = {}) {
  await open(page);
  await page.getByLabel('Name', { exact: true }).fill(member.name);
  await page.getByLabel('Password', { exact: true }).fill(member.password);
  if (keep) await page.getByLabel('Keep me signed in on this device').check();
  const reply = await exchange(page, '/login',
    () => page.getByRole('button', { name: 'Sign in' }).click());
  assert.equal(reply.status(), 200);
  await textIs(page.locator('#member-name'), member.name);
  await drawn(page);
}

export async function drawn(page) {
  await page.locator('#history-empty:not([hidden]), #history li').first().waitFor();
}

// The board as shown: rank, name and points of each row, top to bottom.
export async function boardRows(page) {
  return page.locator('#board .board-row').evaluateAll((rows) => rows.map((li) => [
    Number(li.querySelector('.rank').textContent), li.querySelector('.board-name').textContent,
    Number(li.querySelector('.num').textContent),
  ]));
}

export const boardRow = (page, name) => page.locator('#board .board-row')
  .filter({ has: page.locator('.board-name', { hasText: exactly(name) }) });

export async function historyRows(page) {
  return page.locator('#history li').evaluateAll((items) => items.map((li) => ({
    text: li.querySelector('.history-what').textContent,
    time: li.querySelector('time').getAttribute('datetime'),
    points: li.querySelector('.history-points').textContent,
  })));
}

// Headless chromium reports every page as visible, whatever happens to its
// window, so the page is told otherwise the way a browser tells it: the
// document's visibility state and the visibilitychange event.
export async function setVisibility(page, state) {
  await page.evaluate((s) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => s });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => s === 'hidden' });
    document.dispatchEvent(new Event('visibilitychange'));
  }, state);
}

// The requests the page makes for `route` from now on.
export function watchRequests(page, route) {
  const seen = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === route) seen.push(r);
  });
  return seen;
}

const axeSource = fs.readFileSync(path.join(sourceDir, 'node_modules', 'axe-core', 'axe.min.js'),
  'utf8');

// axe-core's rules for WCAG 2.x A and AA and its best practices, run on the
// page as it stands; the script goes in inline, so nothing is fetched.
export async function axeViolations(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: axeSource });
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(', ')}`);
  });
}

export async function axeClean(page, when) {
  assert.deepEqual(await axeViolations(page), [], `axe-core violations ${when}`);
}

// The contrast ratio of two CSS colours "rgb(r, g, b)", as WCAG defines it.
export function contrast(a, b) {
  const luminance = (css) => {
    const [r, g, bl] = css.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}
