// End-to-end tests of the default front end: Debian's chromium, driven by
// playwright-core, against the real `tally` binary in a throw-away
// deployment. Scenarios run in file order on one service, so later ones see
// the completions of earlier ones; each opens its own browser context, so no
// sign-in carries over.
//
// Environment: TALLY_BINARY and TALLY_ADMIN (required: the service and the
// admin tool), CHROMIUM (default: chromium on PATH, then /usr/bin/chromium),
// TALLY_SCREENSHOT (default: docs/screenshot.png in the source tree).

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import {
  makeDeployment, removeDeployment, serviceOrigin, startService,
} from './service.mjs';

const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const screenshotPath = process.env.TALLY_SCREENSHOT ||
  path.join(sourceDir, 'docs', 'screenshot.png');
const waitLimit = 10000;

const members = [
  { name: 'Ann', password: 'apple pie 42', role: 'user' },
  { name: 'Ben', password: 'Ben-Secret', role: 'user' },
  { name: 'Zoe', password: 'zebra crossing', role: 'admin' },
];
const [ann, ben, zoe] = members;
const activities = [
  { name: 'Wash the dishes', points: 10 },
  { name: 'Take out the rubbish', points: 5 },
  { name: 'Water the plants', points: 3 },
];

// The page runs in a zone with a half-hour offset, so a time written without
// its offset, or in UTC, cannot pass for the local time.
const timezoneId = 'Asia/Kolkata';
const morning = { instant: '2025-03-14T04:00:00Z', local: '2025-03-14T09:30:00+05:30' };

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, 'chromium');
    if (dir && fs.existsSync(candidate)) return candidate;
  }
  return '/usr/bin/chromium';
}

let deployment;
let service;
let browser;
const ids = { member: {}, task: {} };

async function api(method, route, payload) {
  const init = { method, signal: AbortSignal.timeout(waitLimit) };
  if (payload !== undefined) init.body = JSON.stringify(payload);
  const response = await fetch(serviceOrigin + route, init);
  const text = await response.text();
  return { status: response.status, body: text === '' ? null : JSON.parse(text) };
}

before(async () => {
  const binary = process.env.TALLY_BINARY;
  const adminTool = process.env.TALLY_ADMIN;
  assert.ok(binary && fs.existsSync(binary), 'TALLY_BINARY must name the tally binary');
  assert.ok(adminTool && fs.existsSync(adminTool), 'TALLY_ADMIN must name the tally-admin tool');
  deployment = makeDeployment({
    adminTool, sourceDir, members, activities,
  });
  service = await startService({ binary, dir: deployment });

  for (const m of members) {
    const { status, body } = await api('POST', '/login', { name: m.name, password: m.password });
    assert.equal(status, 200, `seed login of ${m.name}`);
    ids.member[m.name] = body.uid;
  }
  const { body } = await api('GET', '/getTasks');
  for (const t of body.tasks) ids.task[t.name] = t.tid;
  // Ben has done something already, so the board opens with a bar.
  const seeded = await api('POST', '/completeTask', {
    uid: ids.member.Ben, tid: ids.task['Take out the rubbish'],
    time: '2025-03-13T18:00:00+05:30', pointsGained: 5,
  });
  assert.equal(seeded.status, 200);

  browser = await chromium.launch({
    executablePath: findChromium(),
    timeout: 30000,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.stop();
  if (deployment) removeDeployment(deployment);
});

// One scenario in a fresh browser context. Besides its own checks, every
// scenario holds the page to three rules: it loads nothing from outside the
// service, every file of the front end it asks for is there, and no script
// error escapes.
function scenario(name, body, options = {}) {
  test(name, { timeout: 60000 }, async () => {
    const context = await browser.newContext({
      locale: 'en-GB', timezoneId, viewport: options.viewport || { width: 1024, height: 800 },
    });
    context.setDefaultTimeout(waitLimit);
    await context.clock.setFixedTime(new Date(options.now || morning.instant));
    const page = await context.newPage();
    const foreign = [];
    const missing = [];
    const errors = [];
    page.on('request', (r) => {
      if (!r.url().startsWith(`${serviceOrigin}/`)) foreign.push(r.url());
    });
    page.on('response', (r) => {
      const route = new URL(r.url()).pathname;
      if ((route === '/' || route.startsWith('/frontend/')) && r.status() >= 400) {
        missing.push(`${r.status()} ${route}`);
      }
    });
    page.on('pageerror', (e) => errors.push(e.message));
    try {
      await body(page);
      assert.deepEqual(foreign, [], 'requests outside the service');
      assert.deepEqual(missing, [], 'front-end files not delivered');
      assert.deepEqual(errors, [], 'script errors');
    } catch (e) {
      e.message += `\n--- service log ---\n${service.log().slice(-4000)}`;
      throw e;
    } finally {
      await context.close();
    }
  });
}

function exactly(text) {
  return new RegExp(`^${text.replace(/[.*+?^$()|[\]\\]/g, '\\$&').replace(/[{}]/g, '\\$&')}$`);
}

async function textIs(locator, text) {
  await locator.filter({ hasText: exactly(text) }).waitFor();
}

async function statusSays(page, text) {
  await page.getByRole('status').filter({ hasText: text }).waitFor();
}

// Runs `action` and gives the reply to the request of `route` that it causes.
async function exchange(page, route, action) {
  const [reply] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === route),
    action(),
  ]);
  return reply;
}

async function open(page) {
  await page.goto(`${serviceOrigin}/`);
  await page.locator('#sign-in-name, #welcome').first().waitFor();
}

async function signIn(page, member) {
  await open(page);
  await page.getByLabel('Name', { exact: true }).fill(member.name);
  await page.getByLabel('Password', { exact: true }).fill(member.password);
  const reply = await exchange(page, '/login',
    () => page.getByRole('button', { name: 'Sign in' }).click());
  assert.equal(reply.status(), 200);
  await textIs(page.locator('#member-name'), member.name);
  await page.locator('#history-empty, #history li').first().waitFor();
}

const pointsOf = async (page) => Number(await page.locator('#member-points').textContent());

const boardValue = (page, name) => page.locator('#board .bar-row')
  .filter({ has: page.locator('.bar-name', { hasText: exactly(name) }) }).locator('.bar-value');

async function boardBars(page) {
  return page.locator('#board .bar-row').evaluateAll((rows) => Object.fromEntries(rows.map((g) => [
    g.querySelector('.bar-name').textContent, Number(g.querySelector('.bar').getAttribute('width')),
  ])));
}

async function historyRows(page) {
  return page.locator('#history li').evaluateAll((items) => items.map((li) => ({
    text: li.querySelector('.history-what').textContent,
    time: li.querySelector('time').getAttribute('datetime'),
    points: li.querySelector('.history-points').textContent,
  })));
}

// Presses Tab until the focused element's accessible text is `name`; a
// bounded number of presses, so a missing target fails instead of looping.
async function tabTo(page, name) {
  for (let i = 0; i < 30; i++) {
    await page.keyboard.press('Tab');
    const focused = await page.evaluate(() => {
      const el = document.activeElement;
      return el ? (el.getAttribute('aria-label') || el.textContent || '').trim() : '';
    });
    if (focused === name) return;
  }
  assert.fail(`no focusable element named ${name}`);
}

scenario('signing in with the keyboard shows the member and keeps no password', async (page) => {
  await open(page);
  await tabTo(page, 'Skip to content');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'sign-in-name');
  await page.keyboard.type(ann.name);
  await page.keyboard.press('Tab');
  await page.keyboard.type(ann.password);
  const reply = await exchange(page, '/login', () => page.keyboard.press('Enter'));
  assert.equal(reply.status(), 200);

  await textIs(page.locator('#member-name'), 'Ann');
  await textIs(page.locator('#member-role'), 'user');
  await textIs(page.locator('#member-points'), '0');
  await statusSays(page, 'Signed in as Ann.');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'welcome');
  for (const a of activities) {
    await page.getByRole('button', { name: `Done: ${a.name}` }).waitFor();
  }
  assert.equal(await page.getByLabel('Activity name', { exact: true }).count(), 1);
  assert.equal(await page.getByLabel('Activity name', { exact: true }).isVisible(), false);

  const stored = await page.evaluate(() => ({
    member: JSON.parse(sessionStorage.getItem('tally.member')),
    all: [...Object.values(sessionStorage), ...Object.values(localStorage)].join('\n'),
    cookies: document.cookie,
  }));
  assert.deepEqual(stored.member, { uid: ids.member.Ann, name: 'Ann', role: 'user', points: 0 });
  assert.ok(!stored.all.includes(ann.password), 'the password is stored');
  assert.equal(stored.cookies, '');

  await page.reload();
  await textIs(page.locator('#member-name'), 'Ann');
  assert.equal(await page.locator('#sign-in').isVisible(), false);
});

scenario('a wrong password says so and signs nobody in', async (page) => {
  await open(page);
  await page.getByLabel('Name', { exact: true }).fill(ann.name);
  await page.getByLabel('Password', { exact: true }).fill('apple pie 43');
  const reply = await exchange(page, '/login',
    () => page.getByRole('button', { name: 'Sign in' }).click());
  assert.equal(reply.status(), 404);

  await statusSays(page, 'Wrong name or password. Please try again.');
  assert.equal(await page.locator('#app').isVisible(), false);
  assert.equal(await page.locator('#member').isVisible(), false);
  assert.equal(await page.getByLabel('Password', { exact: true }).inputValue(), '');
  assert.equal(await page.getByLabel('Name', { exact: true }).inputValue(), 'Ann');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'sign-in-password');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('tally.member')), null);
});

scenario('completing an activity credits the points at once and updates board and history',
  async (page) => {
    await signIn(page, ann);
    const before = await pointsOf(page);
    await textIs(boardValue(page, 'Ben'), '5');

    await tabTo(page, 'Done: Wash the dishes');
    const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.notEqual(outline, 'none', 'focus is not visible');
    const reply = await exchange(page, '/completeTask', () => page.keyboard.press('Enter'));
    assert.deepEqual(reply.request().postDataJSON(), {
      uid: ids.member.Ann, tid: ids.task['Wash the dishes'], time: morning.local, pointsGained: 10,
    });
    assert.equal(reply.status(), 200);

    await textIs(page.locator('#member-points'), String(before + 10));
    await statusSays(page, 'Recorded Wash the dishes: 10 points added.');
    await textIs(boardValue(page, 'Ann'), String(before + 10));
    const board = page.getByRole('img', { name: /^Points board:/ });
    assert.match(await board.getAttribute('aria-label'), new RegExp(`Ann ${before + 10} points`));
    const bars = await boardBars(page);
    assert.ok(Math.abs(bars.Ann / bars.Ben - (before + 10) / 5) < 0.05,
      `bars ${JSON.stringify(bars)} not in proportion to the points`);

    await textIs(page.locator('#history li').first().locator('.history-what'),
      'Ann completed Wash the dishes');
    const [newest] = await historyRows(page);
    assert.deepEqual(newest, { text: 'Ann completed Wash the dishes', time: morning.local,
      points: '10 points' });

    await page.reload();
    await textIs(page.locator('#member-points'), String(before + 10));
  });

scenario('the history lists the latest instant first, whatever offset a time carries',
  async (page) => {
    // Later in the wall clock of Tokyo but earlier as an instant: a sort by
    // the text would put it first.
    const tokyo = '2025-03-15T12:00:00+09:00';
    const india = '2025-03-15T08:45:00+05:30';
    for (const [time, task] of [[india, 'Water the plants'], [tokyo, 'Take out the rubbish']]) {
      const { status } = await api('POST', '/completeTask', {
        uid: ids.member.Ben, tid: ids.task[task], time, pointsGained: 1,
      });
      assert.equal(status, 200);
    }
    await signIn(page, ben);
    await textIs(page.locator('#history li').first().locator('.history-what'),
      'Ben completed Water the plants');
    const rows = await historyRows(page);
    assert.deepEqual(rows.slice(0, 2).map((r) => r.time), [india, tokyo]);
    const instants = rows.map((r) => Date.parse(r.time));
    assert.deepEqual(instants, [...instants].sort((a, b) => b - a));
    assert.equal(rows.at(-1).time, '2025-03-13T18:00:00+05:30');
    await textIs(page.locator('#history li').first().locator('time'), '15 Mar 2025, 08:45');
  });

scenario('the signed-in page, for the README', async (page) => {
  await signIn(page, ann);
  await page.getByRole('img', { name: /^Points board:/ }).waitFor();
  fs.mkdirSync(path.dirname(screenshotPath), { recursive: true });
  await page.screenshot({ path: screenshotPath, fullPage: true });
});

scenario('a refused completion says so and credits nothing', async (page) => {
  await signIn(page, ann);
  const before = await pointsOf(page);
  const rows = (await historyRows(page)).length;
  await page.route('**/completeTask', (route) => route.fulfill({ status: 304 }));
  const reply = await exchange(page, '/completeTask',
    () => page.getByRole('button', { name: 'Done: Water the plants' }).click());
  assert.equal(reply.status(), 304);
  await statusSays(page, 'The service refused to record Water the plants. No points were added.');
  assert.equal(await pointsOf(page), before);
  assert.equal((await historyRows(page)).length, rows);
  assert.equal(JSON.parse(await page.evaluate(() => sessionStorage.getItem('tally.member'))).points,
    before);
});

scenario('an admin adds an activity, shown as plain text however it is named', async (page) => {
  await signIn(page, zoe);
  await textIs(page.locator('#member-role'), 'admin');
  const name = page.getByLabel('Activity name', { exact: true });
  const points = page.getByLabel('Points', { exact: true });
  await name.waitFor();

  let posted = 0;
  page.on('request', (r) => {
    if (r.url().endsWith('/addTask')) posted++;
  });
  await name.fill('Sweep the yard');
  await points.fill('0');
  await page.getByRole('button', { name: 'Add activity' }).click();
  await statusSays(page, 'Points must be a whole number from 1 to 1000000.');
  assert.equal(await points.getAttribute('aria-invalid'), 'true');
  assert.equal(posted, 0);

  const title = 'Tidy <b>the</b> desk & "shelf"';
  await name.fill(title);
  await points.fill('7');
  const reply = await exchange(page, '/addTask', () => points.press('Enter'));
  assert.deepEqual(reply.request().postDataJSON(), { tid: 0, name: title, points: 7 });
  assert.equal(reply.status(), 200);

  await statusSays(page, `Added the activity ${title}, worth 7 points.`);
  await page.getByRole('button', { name: `Done: ${title}` }).waitFor();
  await textIs(page.locator('#tasks .task-name').last(), title);
  assert.equal(await page.locator('#tasks b, #status b').count(), 0);
  assert.equal(await name.inputValue(), '');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'add-task-name');
});

scenario('a member of role user never sees the activity form, even after an admin',
  async (page) => {
    await signIn(page, zoe);
    await page.getByLabel('Activity name', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Sign out' }).click();
    await statusSays(page, 'Signed out. Goodbye, Zoe.');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('tally.member')), null);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'sign-in-name');
    assert.equal(await page.locator('#tasks li').count(), 0);

    await page.getByLabel('Name', { exact: true }).fill(ben.name);
    await page.getByLabel('Password', { exact: true }).fill(ben.password);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await textIs(page.locator('#member-name'), 'Ben');
    await page.getByRole('button', { name: 'Done: Wash the dishes' }).waitFor();
    assert.equal(await page.getByLabel('Activity name', { exact: true }).isVisible(), false);
    assert.equal(await page.getByRole('button', { name: 'Add activity' }).isVisible(), false);
  });

scenario('at a phone\'s width nothing needs sideways scrolling', async (page) => {
  await signIn(page, ann);
  await page.getByRole('img', { name: /^Points board:/ }).waitFor();
  const fit = await page.evaluate(() => ({
    page: document.documentElement.scrollWidth,
    view: window.innerWidth,
    chart: document.querySelector('#board svg').getBoundingClientRect().right,
  }));
  assert.ok(fit.page <= fit.view, `page is ${fit.page}px wide in a ${fit.view}px view`);
  assert.ok(fit.chart <= fit.view, `chart ends at ${fit.chart}px in a ${fit.view}px view`);
}, { viewport: { width: 360, height: 740 } });
