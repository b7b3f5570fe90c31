// The everyday road through the page: signing in and out, completing an
// activity, the history's order, a refused completion, and an admin adding
// an activity within the admin tool's limits.

import assert from 'node:assert/strict';
import {
  announced, boardRow, browserSuite, exchange, historyRows, open, signIn, textIs,
} from './browser_session.mjs';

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
const morning = { instant: '2025-03-14T04:00:00Z', local: '2025-03-14T09:30:00+05:30' };

const pointsOf = async (page) => Number(await page.locator('#member-points').textContent());

// Presses Tab until the focused element's accessible text is `name`; a
// bounded number of presses, so a missing target fails instead of looping.
async function tabTo(page, name) {
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press('Tab');
    const focused = await page.evaluate(() => {
      const el = document.activeElement;
      return el ? (el.getAttribute('aria-label') || el.textContent || '').trim() : '';
    });
    if (focused === name) return;
  }
  assert.fail(`no focusable element named ${name}`);
}

// Ben has done something already, so the board opens with a bar.
const seed = (deployment) => deployment.record('Ben', 'Take out the rubbish',
  '2025-03-13T18:00:00+05:30');

browserSuite({ members, activities, seed }, ({ deployment, scenario }) => {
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
    await textIs(page.locator('#welcome-message'), 'Signed in as Ann.');
    await announced(page, 'Signed in as Ann.');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'welcome');
    for (const a of activities) {
      await page.getByRole('button', { name: `Done: ${a.name}` }).waitFor();
    }
    assert.equal(await page.getByLabel('Activity name', { exact: true }).isVisible(), false);

    const stored = await page.evaluate(() => ({
      member: JSON.parse(sessionStorage.getItem('tally.member')),
      all: [...Object.values(sessionStorage), ...Object.values(localStorage)].join('\n'),
      cookies: document.cookie,
    }));
    // Never the points: a kept sign-in shows the board's, not an old copy.
    assert.deepEqual(stored.member,
      { uid: deployment.ids.member.Ann, name: 'Ann', role: 'user', seen: ['Ann', 'Ben'] });
    assert.ok(!stored.all.includes(ann.password), 'the password is stored');
    assert.equal(stored.cookies, '');

    await page.reload();
    await textIs(page.locator('#member-name'), 'Ann');
    assert.equal(await page.locator('#sign-in').isVisible(), false);
  });

  scenario('a wrong password says so under the form and signs nobody in', async (page) => {
    await open(page);
    await page.getByLabel('Name', { exact: true }).fill(ann.name);
    await page.getByLabel('Password', { exact: true }).fill('apple pie 43');
    const reply = await exchange(page, '/login',
      () => page.getByRole('button', { name: 'Sign in' }).click());
    assert.equal(reply.status(), 404);

    await textIs(page.locator('#sign-in-message'), 'Wrong name or password. Please try again.');
    await announced(page, 'Wrong name or password. Please try again.');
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
      await textIs(boardRow(page, 'Ben').locator('.num'), '5');

      await tabTo(page, 'Done: Wash the dishes');
      const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
      assert.notEqual(outline, 'none', 'focus is not visible');
      const reply = await exchange(page, '/completeTask', () => page.keyboard.press('Enter'));
      assert.deepEqual(reply.request().postDataJSON(), {
        uid: deployment.ids.member.Ann, tid: deployment.ids.task['Wash the dishes'],
        time: morning.local, pointsGained: 10,
      });
      assert.equal(reply.status(), 200);

      await textIs(page.locator('#member-points'), String(before + 10));
      await announced(page, 'Recorded Wash the dishes: 10 points added.');
      await textIs(boardRow(page, 'Ann').locator('.num'), String(before + 10));
      const bars = await page.locator('#board .board-row').evaluateAll((rows) =>
        Object.fromEntries(rows.map((li) => [li.querySelector('.board-name').textContent,
          li.querySelector('.bar').getBoundingClientRect().width])));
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
      await deployment.record('Ben', 'Water the plants', india);
      await deployment.record('Ben', 'Take out the rubbish', tokyo);
      await signIn(page, ben);
      await textIs(page.locator('#history li').first().locator('.history-what'),
        'Ben completed Water the plants');
      const rows = await historyRows(page);
      assert.deepEqual(rows.slice(0, 2).map((r) => r.time), [india, tokyo]);
      const instants = rows.map((r) => Date.parse(r.time));
      assert.deepEqual(instants, [...instants].sort((a, b) => b - a));
      assert.equal(rows.at(-1).time, '2025-03-13T18:00:00+05:30');
      await textIs(page.locator('#history .day-heading').first(), 'Saturday 15 March 2025');
      await textIs(page.locator('#history li').first().locator('time'), '08:45');
    });

  scenario('a refused completion says so under the activity and credits nothing', async (page) => {
    await signIn(page, ann);
    const before = await pointsOf(page);
    const rows = (await historyRows(page)).length;
    await page.route('**/completeTask', (route) => route.fulfill({ status: 304 }));
    const reply = await exchange(page, '/completeTask',
      () => page.getByRole('button', { name: 'Done: Water the plants' }).click());
    assert.equal(reply.status(), 304);
    const refusal = 'The service refused to record Water the plants. No points were added.';
    await textIs(page.locator('#tasks li', { hasText: 'Water the plants' }).locator('.message'),
      refusal);
    await announced(page, refusal);
    assert.equal(await pointsOf(page), before);
    assert.equal((await historyRows(page)).length, rows);
    assert.ok(!('points' in JSON.parse(await page.evaluate(() =>
      sessionStorage.getItem('tally.member')))), 'points are kept on the device');
  });

  scenario('an admin adds an activity, shown as plain text however it is named', async (page) => {
    await signIn(page, zoe);
    await textIs(page.locator('#member-role'), 'admin');
    const name = page.getByLabel('Activity name', { exact: true });
    const points = page.getByLabel('Points', { exact: true });
    await name.waitFor();

    const title = 'Tidy <b>the</b> desk & "shelf"';
    await name.fill(title);
    await points.fill('7');
    // A refusal shows under the button that was pressed, in view.
    await page.route('**/addTask', (route) => route.fulfill({ status: 304 }));
    await exchange(page, '/addTask', () => points.press('Enter'));
    const outcome = page.locator('#add-task-message');
    await textIs(outcome, `The service could not add the activity ${title}.`);
    const place = await outcome.evaluate((el) => {
      const button = document.getElementById('add-task-submit').getBoundingClientRect();
      const box = el.getBoundingClientRect();
      // Scrolled to the edge, the box may end a fraction of a pixel past it.
      return { gap: box.top - button.bottom, inView: box.bottom <= window.innerHeight + 1 };
    });
    assert.ok(place.gap >= 0 && place.gap < 40 && place.inView,
      `the refusal is not right under the button, in view: ${JSON.stringify(place)}`);
    await page.unroute('**/addTask');

    const reply = await exchange(page, '/addTask', () => points.press('Enter'));
    assert.deepEqual(reply.request().postDataJSON(), { tid: 0, name: title, points: 7 });
    assert.equal(reply.status(), 200);

    await textIs(page.locator('#add-task-message'), `Added the activity ${title}, worth 7 points.`);
    await page.getByRole('button', { name: `Done: ${title}` }).waitFor();
    await textIs(page.locator('#tasks .task-name').last(), title);
    assert.equal(await page.locator('#tasks b, #app .message b').count(), 0);
    assert.equal(await name.inputValue(), '');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'add-task-name');
  });

  // The same limits as tally-admin sets: each case is refused before any
  // request, with the error under its own field and the focus on it.
  const refused = [
    { name: '', points: '7', field: 'name', error: 'Give the activity a name.' },
    { name: ' Sweep', points: '7', field: 'name',
      error: 'Remove the blanks at the start or end of the name.' },
    { name: 'Sweep\t', points: '7', field: 'name',
      error: 'Remove the blanks at the start or end of the name.' },
    { name: 'é'.repeat(65), points: '7', field: 'name',
      error: 'The name may have at most 64 characters.' },
    { name: 'Sweep\u0007yard', points: '7', field: 'name',
      error: 'The name must not hold control characters.' },
    { name: 'Sweep\u0085yard', points: '7', field: 'name',
      error: 'The name must not hold control characters.' },
    ...['0', '1000001', '1.5', '-3', '1e3', 'seven', ''].map((p) => ({
      name: 'Sweep', points: p, field: 'points',
      error: 'Points must be a whole number from 1 to 1,000,000.',
    })),
  ];

  scenario('the activity form refuses what tally-admin refuses, under the field', async (page) => {
    await signIn(page, zoe);
    let posted = 0;
    page.on('request', (r) => {
      if (r.url().endsWith('/addTask')) posted++;
    });
    const inputs = {
      name: page.getByLabel('Activity name', { exact: true }),
      points: page.getByLabel('Points', { exact: true }),
    };
    for (const c of refused) {
      await inputs.name.fill(c.name);
      await inputs.points.fill(c.points);
      await page.getByRole('button', { name: 'Add activity' }).click();
      const where = `${JSON.stringify(c.name)} / ${JSON.stringify(c.points)}`;
      await textIs(page.locator(`#add-task-${c.field}-error`), c.error);
      const other = c.field === 'name' ? 'points' : 'name';
      assert.equal(await page.locator(`#add-task-${other}-error`).textContent(), '', where);
      assert.equal(await inputs[c.field].getAttribute('aria-invalid'), 'true', where);
      assert.equal(await page.evaluate(() => document.activeElement.id), `add-task-${c.field}`,
        where);
      const below = await page.evaluate((f) => {
        const input = document.getElementById(`add-task-${f}`).getBoundingClientRect();
        const error = document.getElementById(`add-task-${f}-error`).getBoundingClientRect();
        return { gap: error.top - input.bottom, inView: error.bottom <= window.innerHeight + 1 };
      }, c.field);
      assert.ok(below.gap >= 0 && below.gap < 60 && below.inView,
        `${where}: error not right under its field ${JSON.stringify(below)}`);
    }
    assert.equal(posted, 0);

    // At the limits: 64 characters (counted as characters, not bytes) and
    // a million points.
    const longest = 'é'.repeat(64);
    await inputs.name.fill(longest);
    await inputs.points.fill('1000000');
    const reply = await exchange(page, '/addTask',
      () => page.getByRole('button', { name: 'Add activity' }).click());
    assert.deepEqual(reply.request().postDataJSON(), { tid: 0, name: longest, points: 1000000 });
    await page.getByRole('button', { name: `Done: ${longest}` }).waitFor();
    assert.equal(await page.locator('#add-task-name-error').textContent(), '');
    assert.equal(await inputs.name.getAttribute('aria-invalid'), null);
  });

  scenario('a member of role user never sees the activity form, even after an admin',
    async (page) => {
      await signIn(page, zoe);
      await page.getByLabel('Activity name', { exact: true }).waitFor();
      await page.getByRole('button', { name: 'Sign out' }).click();
      await textIs(page.locator('#sign-in-message'), 'Signed out. Goodbye, Zoe.');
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

  scenario('nothing needs sideways scrolling', async (page) => {
    await signIn(page, ann);
    await boardRow(page, 'Ann').waitFor();
    const fit = await page.evaluate(() => ({
      page: document.documentElement.scrollWidth,
      view: window.innerWidth,
      board: document.querySelector('#board').getBoundingClientRect().right,
    }));
    assert.ok(fit.page <= fit.view, `page is ${fit.page}px wide in a ${fit.view}px view`);
    assert.ok(fit.board <= fit.view, `board ends at ${fit.board}px in a ${fit.view}px view`);
  });
});
