// Rewards, activities worth below 0 points: their own list with the cost and
// a Spend button, a confirmation before spending, the reason a member cannot
// spend yet, spends in the history, boards of this week and month that count
// points earned, streaks of earning days, and an admin adding a reward. The
// page runs on Friday 14 March 2025 in India; the week began on Monday 10
// March. Every history row is recorded with its activity's points.

import assert from 'node:assert/strict';
import {
  axeClean, boardRow, boardRows, browserSuite, exchange, historyRows, signIn, textIs,
  watchRequests,
} from './browser_session.mjs';

const members = [
  { name: 'Ann', password: 'apple pie 42', role: 'user' },
  { name: 'Ben', password: 'Ben-Secret', role: 'user' },
  { name: 'Zoe', password: 'zebra crossing', role: 'admin' },
];
const [ann, ben, zoe] = members;
const activities = [
  { name: 'Wash the dishes', points: 10 },
  { name: 'Water the plants', points: 3 },
  { name: 'Cinema', points: -30 },
  { name: 'Ice cream', points: -5 },
];

// Ann earns 40 on four days in a row and spends 30 on the last: 10 left.
// Ben earns 3 on two days and spends 5 on the next, a day of no earning:
// 1 left, and no streak, since yesterday he earned nothing.
async function seed(deployment) {
  for (const day of ['10', '11', '12', '13']) {
    await deployment.record('Ann', 'Wash the dishes', `2025-03-${day}T10:00:00+05:30`);
  }
  await deployment.record('Ann', 'Cinema', '2025-03-13T19:00:00+05:30');
  await deployment.record('Ben', 'Water the plants', '2025-03-11T08:00:00+05:30');
  await deployment.record('Ben', 'Water the plants', '2025-03-12T08:00:00+05:30');
  await deployment.record('Ben', 'Ice cream', '2025-03-13T08:00:00+05:30');
}

const rewardRow = (page, name) => page.locator('#rewards li', { hasText: name });

browserSuite({ members, activities, seed }, ({ deployment, scenario }) => {
  scenario('rewards are listed apart, with their cost and why one cannot be spent yet',
    async (page) => {
      await signIn(page, ann);
      await textIs(page.locator('#member-points'), '10');
      assert.deepEqual(await page.locator('#rewards .task-name').allTextContents(),
        ['Cinema', 'Ice cream']);
      assert.deepEqual(await page.locator('#tasks .task-name').allTextContents(),
        ['Wash the dishes', 'Water the plants']);
      await textIs(rewardRow(page, 'Cinema').locator('.task-points'), 'costs 30 points');
      const cinema = page.getByRole('button', { name: 'Spend: Cinema' });
      assert.equal(await cinema.getAttribute('aria-disabled'), 'true');
      await textIs(rewardRow(page, 'Cinema').locator('.short'), 'You need 20 more points.');
      assert.equal(await cinema.getAttribute('aria-describedby'),
        await rewardRow(page, 'Cinema').locator('.short').getAttribute('id'));
      const posted = watchRequests(page, '/completeTask');
      await cinema.click({ force: true });
      await textIs(cinema, 'Spend');
      assert.equal(posted.length, 0);
      const iceCream = page.getByRole('button', { name: 'Spend: Ice cream' });
      assert.equal(await iceCream.getAttribute('aria-disabled'), 'false');
      assert.equal(await rewardRow(page, 'Ice cream').locator('.short').isVisible(), false);
      await axeClean(page, 'with rewards listed');
    });

  scenario('spending asks once, then records the spend and says what was spent',
    async (page) => {
      await signIn(page, ann);
      const button = rewardRow(page, 'Ice cream').getByRole('button');
      const posted = watchRequests(page, '/completeTask');
      await button.click();
      await textIs(button, 'Spend 5?');
      assert.equal(await button.getAttribute('aria-label'), 'Spend 5? Ice cream');
      assert.equal(posted.length, 0, 'spent before the confirmation');
      await axeClean(page, 'while a spend asks to confirm');

      const reply = await exchange(page, '/completeTask', () => button.click());
      assert.equal(reply.status(), 200);
      assert.deepEqual(reply.request().postDataJSON(), {
        uid: deployment.ids.member.Ann, tid: deployment.ids.task['Ice cream'],
        time: '2025-03-14T09:30:00+05:30', pointsGained: -5,
      });
      await textIs(rewardRow(page, 'Ice cream').locator('.message'), '\u22125 spent on Ice cream');
      await textIs(button, 'Spend');
      await textIs(page.locator('#member-points'), '5');
      await textIs(boardRow(page, 'Ann').locator('.num'), '5');
      const [newest] = await historyRows(page);
      assert.deepEqual(newest, { text: 'Ann spent on Ice cream', time: '2025-03-14T09:30:00+05:30',
        points: '-5 points' });
      // 5 left: Ice cream is still within reach, Cinema is 25 away.
      await textIs(rewardRow(page, 'Cinema').locator('.short'), 'You need 25 more points.');
      await axeClean(page, 'after a spend');
    });

  scenario('week and month count points earned; all time is the balance; streaks count ' +
    'earning days', async (page) => {
    await signIn(page, ben);
    const spent = await historyRows(page);
    assert.ok(spent.some((r) => r.text === 'Ben spent on Ice cream' && r.points === '-5 points'));
    await textIs(page.locator('#my-rank'), 'Your rank: 2 of 2, with 1 point.');
    assert.deepEqual(await boardRows(page), [[1, 'Ann', 5], [2, 'Ben', 1]]);
    for (const period of ['This week', 'This month']) {
      await page.getByText(period, { exact: true }).click();
      assert.deepEqual(await boardRows(page), [[1, 'Ann', 40], [2, 'Ben', 6]], period);
      await textIs(page.locator('#period-note'), 'Period totals count the points earned in the ' +
        'history; spending does not lower them.');
    }
    await textIs(page.locator('#my-rank'), 'Your rank: 2 of 2, with 6 points.');
    await textIs(boardRow(page, 'Ann').locator('.streak'), '4 days in a row');
    assert.equal(await boardRow(page, 'Ben').locator('.streak').isVisible(), false);
    await axeClean(page, 'on the month board');
  });

  scenario('an admin adds a reward from the form, under the names rules', async (page) => {
    await signIn(page, zoe);
    await page.getByText('Reward', { exact: true }).click();
    const cost = page.getByLabel('Cost in points', { exact: true });
    await page.getByLabel('Activity name', { exact: true }).fill('CINEMA');
    await cost.fill('20');
    const added = watchRequests(page, '/addTask');
    await page.getByRole('button', { name: 'Add reward' }).click();
    await textIs(page.locator('#add-task-name-error'), 'There is an activity called Cinema already.');
    assert.equal(added.length, 0);

    await page.getByLabel('Activity name', { exact: true }).fill('Bike ride');
    const reply = await exchange(page, '/addTask',
      () => page.getByRole('button', { name: 'Add reward' }).click());
    assert.deepEqual(reply.request().postDataJSON(), { tid: 0, name: 'Bike ride', points: -20 });
    await textIs(page.locator('#add-task-message'), 'Added the reward Bike ride, costing 20 points.');
    await textIs(rewardRow(page, 'Bike ride').locator('.task-points'), 'costs 20 points');
    // The form is back to adding activities.
    await page.getByLabel('Points', { exact: true }).waitFor();
    await axeClean(page, 'after adding a reward');
    assert.match(deployment.admin('list-activities'), /Rewards.*\n.*\n.*Cinema.*\n.*Ice cream.*\n.*Bike ride +20\n/);
  });
});
