// The page after what tally-admin did: adjustments told as such and never
// offered, a kept sign-in that follows a rename and ends after a removal or a
// change of role, sign-in forgiving the case of a name, the admin form keeping
// names apart as the tool does, a second completion on one day asked about
// first, one outage message, and the focus ring and confirmation colours.

import assert from 'node:assert/strict';
import {
  axeClean, browserSuite, contrast, exchange, historyRows, open, signIn, textIs, watchRequests,
} from './browser_session.mjs';

const members = [
  { name: 'Ann', password: 'apple pie 42', role: 'user' },
  { name: 'Ben', password: 'Ben-Secret', role: 'user' },
  { name: 'Cleo', password: 'Cleo secret', role: 'user' },
  { name: 'Dan', password: 'Dan secret', role: 'user' },
  { name: 'Straße', password: 'street secret', role: 'user' },
  { name: 'Zoe', password: 'zebra crossing', role: 'admin' },
];
const member = Object.fromEntries(members.map((m) => [m.name, m]));
const activities = [
  { name: 'Wash the dishes', points: 10 },
  { name: 'Water the plants', points: 3 },
];

async function seed(deployment) {
  await deployment.record('Cleo', 'Water the plants', '2025-03-13T09:00:00+05:30');
  deployment.admin('adjust-points', 'Ben', '5', '2025-03-13T12:00:00+05:30');
  deployment.admin('adjust-points', 'Ben', '-2', '2025-03-13T13:00:00+05:30');
}

const refreshed = (page) => exchange(page, '/getUserPoints',
  () => page.getByRole('button', { name: 'Refresh' }).click());

browserSuite({ members, activities, seed }, ({ deployment, scenario }) => {
  scenario('the adjustment activity is never offered; the history names the administrator',
    async (page) => {
      await signIn(page, member.Ben);
      await textIs(page.locator('#member-points'), '3');
      assert.deepEqual(await page.locator('#tasks .task-name').allTextContents(),
        activities.map((a) => a.name));
      assert.equal(await page.locator('#rewards li').count(), 0);
      assert.equal(await page.locator('#rewards-card').isVisible(), false);
      // The points each row shows are what the history listing gives for it.
      const rows = (await historyRows(page)).filter((r) => r.text.startsWith('Ben'));
      assert.deepEqual(rows.map((r) => r.text), ['Ben: adjusted by an administrator',
        'Ben: adjusted by an administrator']);
      await axeClean(page, 'with adjustments in the history');
    });

  scenario('a second completion on one day asks first; the colours hold their contrast',
    async (page) => {
      await signIn(page, member.Ann);
      const row = page.locator('#tasks li', { hasText: 'Wash the dishes' });
      const done = row.getByRole('button');
      assert.equal(await row.locator('.today').isVisible(), false);

      // The focus ring against the card, reached with the keyboard.
      await page.getByRole('button', { name: 'Refresh' }).focus();
      await page.keyboard.press('Tab');
      const ring = await page.evaluate(() => {
        const el = document.activeElement;
        const card = el.closest('.card');
        return { label: el.getAttribute('aria-label'), visible: el.matches(':focus-visible'),
          ring: getComputedStyle(el).outlineColor, card: getComputedStyle(card).backgroundColor };
      });
      assert.equal(ring.label, 'Done: Wash the dishes');
      assert.ok(ring.visible);
      assert.ok(contrast(ring.ring, ring.card) >= 3, `focus ring ${JSON.stringify(ring)}`);

      await exchange(page, '/completeTask', () => done.click());
      await textIs(done, '+10 recorded');
      const shown = await done.evaluate((el) => ({ color: getComputedStyle(el).color,
        background: getComputedStyle(el).backgroundColor, opacity: getComputedStyle(el).opacity }));
      assert.equal(shown.opacity, '1');
      assert.ok(contrast(shown.color, shown.background) >= 4.5, JSON.stringify(shown));
      await axeClean(page, 'during the confirmation');
      await textIs(done, 'Done');
      await row.locator('.today').filter({ hasText: 'done today' }).waitFor();

      const posted = watchRequests(page, '/completeTask');
      await done.click();
      await textIs(done, 'Record again?');
      assert.equal(posted.length, 0, 'recorded again without asking');
      await axeClean(page, 'while asking to record again');
      const reply = await exchange(page, '/completeTask', () => done.click());
      assert.equal(reply.status(), 200);
      await textIs(done, '+10 recorded');
      await textIs(page.locator('#member-points'), '20');
      // Other activities are not done today and record at once.
      const plants = page.locator('#tasks li', { hasText: 'Water the plants' }).getByRole('button');
      await exchange(page, '/completeTask', () => plants.click());
      await textIs(plants, '+3 recorded');
    });

  scenario('sign-in forgives the case of a name that only one member has', async (page) => {
    for (const [typed, stored] of [['ann', 'Ann'], ['STRASSE', 'Straße'], ['strasse', 'Straße']]) {
      await open(page);
      await page.getByLabel('Name', { exact: true }).fill(typed);
      await page.getByLabel('Password', { exact: true }).fill(member[stored].password);
      const logins = watchRequests(page, '/login');
      await page.getByRole('button', { name: 'Sign in' }).click();
      await textIs(page.locator('#member-name'), stored);
      assert.deepEqual(logins.map((r) => r.postDataJSON().name), [typed, stored]);
      await page.getByRole('button', { name: 'Sign out' }).click();
    }
    await page.getByLabel('Name', { exact: true }).fill('ann');
    await page.getByLabel('Password', { exact: true }).fill('wrong');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await textIs(page.locator('#sign-in-message'), 'Wrong name or password. Please try again.');
    await axeClean(page, 'after a refused sign-in');
  });

  scenario('the admin form keeps names apart as tally-admin does', async (page) => {
    await signIn(page, member.Zoe);
    const name = page.getByLabel('Activity name', { exact: true });
    await page.getByLabel('Points', { exact: true }).fill('4');
    const added = watchRequests(page, '/addTask');
    for (const [text, problem] of [
      ['WASH THE DISHES', 'There is an activity called Wash the dishes already.'],
      ['water the PLANTS', 'There is an activity called Water the plants already.'],
      ['points adjustment', 'The name Points adjustment is kept for the administrator.'],
      ['Wash\u200bthe car', 'The name must not hold invisible characters.'],
    ]) {
      await name.fill(text);
      await page.getByRole('button', { name: 'Add activity' }).click();
      await textIs(page.locator('#add-task-name-error'), problem);
    }
    assert.equal(added.length, 0);
    await axeClean(page, 'with a refused name');
    // A decomposed accent goes to the service composed, as the tool stores it.
    await name.fill('Cafe\u0301 run');
    const reply = await exchange(page, '/addTask',
      () => page.getByRole('button', { name: 'Add activity' }).click());
    assert.equal(reply.request().postDataJSON().name, 'Caf\u00e9 run');
  });

  scenario('one outage message for all lists, cleared by the next good refresh',
    async (page) => {
      await signIn(page, member.Ann);
      const shown = await page.locator('#tasks li').count();
      for (const route of ['getTasks', 'getUserPoints', 'getHistory']) {
        await page.route(`**/${route}`, (r) => r.fulfill({ status: 500, body: '' }));
      }
      await refreshed(page);
      const notice = 'The service could not give its lists. The page shows what it had; it ' +
        'tries again shortly.';
      await textIs(page.locator('#live-message'), notice);
      assert.equal(await page.getByText('could not').count(), 1);
      assert.equal(await page.locator('#tasks li').count(), shown, 'the lists on screen went');
      await page.unrouteAll();
      await refreshed(page);
      await textIs(page.locator('#live-message'), '');
      assert.equal(await page.getByText('could not').count(), 0);
    });

  scenario('a kept sign-in follows a rename and the board\'s points, and ends with a removal',
    async (page) => {
      await signIn(page, member.Cleo, { keep: true });
      await textIs(page.locator('#member-points'), '3');
      deployment.admin('rename-member', 'Cleo', 'Clio');
      deployment.admin('adjust-points', 'Clio', '7', '2025-03-13T10:00:00+05:30');
      await refreshed(page);
      await textIs(page.locator('#member-name'), 'Clio');
      await textIs(page.locator('#welcome'), 'Hello, Clio');
      await textIs(page.locator('#member-points'), '10');
      await page.getByText('Mine', { exact: true }).click();
      assert.deepEqual((await historyRows(page)).map((r) => r.text),
        ['Clio: adjusted by an administrator', 'Clio completed Water the plants']);

      // A new visit: the kept record holds the new name, the points come
      // from the board.
      await page.reload();
      await textIs(page.locator('#member-name'), 'Clio');
      await textIs(page.locator('#member-points'), '10');

      deployment.admin('remove-member', '--with-history', 'Clio');
      await exchange(page, '/getUserPoints', () => page.reload());
      await textIs(page.locator('#sign-in-message'), 'Your account changed; sign in again.');
      assert.equal(await page.locator('#app').isVisible(), false);
      assert.equal(await page.evaluate(() => localStorage.getItem('tally.member')), null);
      await axeClean(page, 'after the account changed');
    });

  scenario('a member whose role changes is signed out', async (page) => {
    await signIn(page, member.Dan);
    deployment.admin('set-role', 'Dan', 'admin');
    await refreshed(page);
    await textIs(page.locator('#sign-in-message'), 'Your account changed; sign in again.');
  });
});
