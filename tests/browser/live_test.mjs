// The page as a family keeps it open: the live refresh, its pause while
// hidden, its back-off while the service is down, messages beside what was
// pressed that clear themselves, and the sign-in kept on the device only
// when asked. The clock is paused, so only the test moves time on.

import assert from 'node:assert/strict';
import {
  announced, boardRow, browserSuite, drawn, exchange, open, setVisibility, signIn, textIs,
  watchRequests,
} from './browser_session.mjs';

const members = [
  { name: 'Ann', password: 'apple pie 42', role: 'user' },
  { name: 'Ben', password: 'Ben-Secret', role: 'user' },
];
const [ann, ben] = members;
const activities = [
  { name: 'Wash the dishes', points: 10 },
  { name: 'Water the plants', points: 3 },
];
const paused = '2025-03-19T04:30:00Z';

// Scrolled to the edge, a box may end a fraction of a pixel past it.
const inView = (locator) => locator.evaluate((el) => {
  const box = el.getBoundingClientRect();
  return box.height > 0 && box.top >= 0 && box.bottom <= window.innerHeight + 1;
});

browserSuite({ members, activities }, ({ deployment, scenario }) => {
  scenario('a completion in one page reaches another at its next refresh', async (page, context) => {
    await signIn(page, ann);
    const other = await context.newPage();
    await signIn(other, ben);
    const before = Number(await boardRow(other, 'Ann').locator('.num').textContent());

    const reply = await exchange(page, '/completeTask',
      () => page.getByRole('button', { name: 'Done: Wash the dishes' }).click());
    assert.equal(reply.status(), 200);
    await textIs(boardRow(page, 'Ann').locator('.num'), String(before + 10));
    assert.equal(await boardRow(other, 'Ann').locator('.num').textContent(), String(before));

    await context.clock.runFor(20000);
    await textIs(boardRow(other, 'Ann').locator('.num'), String(before + 10));
    await textIs(other.locator('#history li').first().locator('.history-what'),
      'Ann completed Wash the dishes');
  }, { paused });

  scenario('the refresh runs every 20 s, waits while hidden, and runs at once when visible',
    async (page, context) => {
      await signIn(page, ann);
      const board = watchRequests(page, '/getUserPoints');
      await context.clock.runFor(19000);
      assert.equal(board.length, 0);
      await Promise.all([page.waitForRequest('**/getUserPoints'), context.clock.runFor(1000)]);

      await drawn(page);
      await setVisibility(page, 'hidden');
      const whileHidden = board.length;
      await context.clock.runFor(120000);
      assert.equal(board.length, whileHidden, 'refreshed while hidden');

      await Promise.all([page.waitForRequest('**/getUserPoints'), setVisibility(page, 'visible')]);
      assert.equal(board.length, whileHidden + 1);
    }, { paused });

  scenario('while the service is down the page says so and waits longer each time, then says ' +
    'it is back', async (page, context) => {
    await signIn(page, ann);
    const tasks = watchRequests(page, '/getTasks');
    const notice = page.locator('#live-message');
    await deployment.stop();
    try {
      await outage(page, context, tasks, notice);
    } finally {
      await deployment.restart();
    }
  }, { paused });

  async function outage(page, context, tasks, notice) {
    await context.clock.runFor(20000);
    const down = 'The service cannot be reached. Trying again in 40 seconds.';
    await textIs(notice, down);
    await announced(page, down);
    assert.ok(await inView(notice), 'the notice is out of view');
    await page.mouse.wheel(0, 2000);
    assert.ok(await inView(notice), 'the notice scrolls away');
    assert.equal(tasks.length, 1);

    await context.clock.runFor(39000);
    assert.equal(tasks.length, 1, 'tried again before 40 s');
    await context.clock.runFor(1000);
    await textIs(notice, 'The service cannot be reached. Trying again in 80 seconds.');
    assert.equal(tasks.length, 2);
    await context.clock.runFor(100000);
    await textIs(notice, 'The service cannot be reached. Trying again in 160 seconds.');
    assert.equal(tasks.length, 3);

    await deployment.restart();
    await context.clock.runFor(160000);
    const back = 'The service can be reached again; the page is up to date.';
    await textIs(notice, back);
    await announced(page, back);
    await context.clock.runFor(5000);
    await textIs(notice, '');
    assert.equal(tasks.length, 4);
    await context.clock.runFor(20000);
    assert.equal(tasks.length, 5, 'the usual 20 s are not back');
  }

  scenario('a refresh never overlaps another: a call meanwhile runs once after it',
    async (page, context) => {
      await signIn(page, ann);
      const history = watchRequests(page, '/getHistory');
      const held = [];
      let holding = true;
      await page.route('**/getHistory', (route) => (holding ? held.push(route) : route.continue()));
      await Promise.all([page.waitForRequest('**/getHistory'), context.clock.runFor(20000)]);
      await page.getByRole('button', { name: 'Refresh' }).click();
      await context.clock.runFor(60000);
      assert.equal(history.length, 1, 'a second refresh started during the first');

      holding = false;
      await Promise.all([page.waitForRequest('**/getHistory'), held[0].continue()]);
      await textIs(page.locator('#refresh-message'), 'Up to date.');
      assert.equal(history.length, 2);
    }, { paused });

  scenario('a refresh that reorders the board keeps the keyboard focus', async (page, context) => {
    await signIn(page, ann);
    await boardRow(page, 'Ben').getByRole('button', { name: 'Ben' }).focus();
    const gap = Number(await boardRow(page, 'Ann').locator('.num').textContent()) -
      Number(await boardRow(page, 'Ben').locator('.num').textContent());
    for (let i = 0; i <= gap / 10; i++) {
      await deployment.record('Ben', 'Wash the dishes', '2025-03-19T09:00:00+05:30');
    }
    await context.clock.runFor(20000);
    await textIs(page.locator('#board .board-name').first(), 'Ben');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Ben');
  }, { paused });

  scenario('messages stand next to what was pressed; confirmations clear, errors stay',
    async (page, context) => {
      await signIn(page, ann);
      const welcome = page.locator('#welcome-message');
      await textIs(welcome, 'Signed in as Ann.');
      await context.clock.runFor(4900);
      await textIs(welcome, 'Signed in as Ann.');
      await context.clock.runFor(100);
      await textIs(welcome, '');

      const row = page.locator('#tasks li', { hasText: 'Water the plants' });
      const done = row.getByRole('button');
      await done.scrollIntoViewIfNeeded();
      await exchange(page, '/completeTask', () => done.click());
      await textIs(done, '+3 recorded');
      // A second press during the confirmation (a double tap) records
      // nothing; the button says so to assistive technology meanwhile.
      let posted = 0;
      page.on('request', (r) => {
        if (r.url().endsWith('/completeTask')) posted++;
      });
      assert.equal(await done.getAttribute('aria-disabled'), 'true');
      await done.click({ force: true });
      await context.clock.runFor(3000);
      await textIs(done, 'Done');
      assert.equal(posted, 0);

      await page.route('**/completeTask', (route) => route.fulfill({ status: 304 }));
      await done.click();
      await textIs(done, 'Record again?');
      await exchange(page, '/completeTask', () => done.click());
      const refusal = row.locator('.message');
      await textIs(refusal, 'The service refused to record Water the plants. No points were added.');
      assert.ok(await inView(refusal), 'the error is out of view');
      // The next refresh that reaches the service, within 20 s, takes the
      // old error away.
      await exchange(page, '/getHistory', () => context.clock.runFor(20000));
      await textIs(refusal, '');
      await page.unroute('**/completeTask');
      // Done today already: the first press asks, the second records.
      await done.click();
      await textIs(done, 'Record again?');
      assert.equal(await done.getAttribute('aria-label'), 'Record again? Water the plants');
      await exchange(page, '/completeTask', () => done.click());
      await textIs(done, '+3 recorded');
      assert.equal(await done.getAttribute('aria-label'), '+3 recorded: Water the plants');
      assert.equal(await refusal.textContent(), '');

      await page.getByRole('button', { name: 'Sign out' }).click();
      await page.getByLabel('Name', { exact: true }).fill(ann.name);
      await page.getByLabel('Password', { exact: true }).fill('wrong');
      await exchange(page, '/login', () => page.getByRole('button', { name: 'Sign in' }).click());
      const wrong = page.locator('#sign-in-message');
      await textIs(wrong, 'Wrong name or password. Please try again.');
      assert.ok(await inView(wrong), 'the sign-in error is out of view');
      await context.clock.runFor(60000);
      await textIs(wrong, 'Wrong name or password. Please try again.');
    }, { paused });

  // Without the box the sign-in lasts as long as the tab (a reload keeps it);
  // with it, every new page of the browser opens signed in until sign-out,
  // and a sign-out in one page signs the others out too.
  const keeping = [{ keep: false, newPage: 'sign-in' }, { keep: true, newPage: 'app' }];
  scenario('the sign-in is kept across a new page only when the box was ticked',
    async (page, context) => {
      await open(page);
      assert.equal(await page.getByLabel('Keep me signed in on this device').isChecked(), false);
      await page.getByText('The service itself keeps no sessions').waitFor();
      for (const c of keeping) {
        await signIn(page, ben, { keep: c.keep });
        const stored = await page.evaluate(() => localStorage.getItem('tally.member'));
        assert.equal(stored !== null, c.keep, JSON.stringify(c));
        if (stored) assert.ok(!stored.includes(ben.password), 'the password is kept');
        const next = await context.newPage();
        await open(next);
        assert.ok(await next.locator(`#${c.newPage}`).isVisible(), JSON.stringify(c));

        await page.getByRole('button', { name: 'Sign out' }).click();
        if (c.keep) await textIs(next.locator('#sign-in-message'), 'Signed out in another tab.');
        assert.ok(await next.locator('#sign-in').isVisible(), JSON.stringify(c));
        await next.close();
        assert.equal(await page.evaluate(() => localStorage.length + sessionStorage.length), 0);
        const after = await context.newPage();
        await open(after);
        assert.ok(await after.locator('#sign-in').isVisible(), `signed in after sign-out: ${c.keep}`);
        await after.close();
      }
    });
});
