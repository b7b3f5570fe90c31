// The points board and the history against a history made for the test:
// ranks with ties, the totals of this week and this month, streaks across
// midnight, one member's own history, and the note for other roles. The
// page runs on Wednesday 19 March 2025 in India (UTC+05:30); weeks begin on
// Monday 17 March.

import assert from 'node:assert/strict';
import {
  boardRow, boardRows, browserSuite, signIn, textIs,
} from './browser_session.mjs';

const members = ['Ann', 'Ben', 'Cy', 'Dee', 'Eve'].map((name) => ({
  name, password: `${name} secret`, role: 'user',
})).concat([{ name: 'Zoe', password: 'Zoe secret', role: 'admin' }]);
const member = Object.fromEntries(members.map((m) => [m.name, m]));
const activities = [
  { name: 'Wash the dishes', points: 10 },
  { name: 'Take out the rubbish', points: 5 },
  { name: 'Water the plants', points: 3 },
];
const [dishes, rubbish, plants] = activities.map((a) => a.name);

// Each completion on the local day it falls on. Cy's first is written in
// UTC: 00:10 on Monday in India, still Sunday in UTC.
const history = [
  ['Ann', plants, '2025-03-19T07:00:00+05:30'],
  ['Ann', dishes, '2025-03-18T08:00:00+05:30'],
  ['Ann', plants, '2025-03-17T08:00:00+05:30'],
  ['Ann', rubbish, '2025-03-12T12:00:00+05:30'],
  ['Ann', dishes, '2025-02-20T12:00:00+05:30'],
  ['Ben', dishes, '2025-03-18T19:00:00+05:30'],
  ['Ben', dishes, '2025-03-03T12:00:00+05:30'],
  ['Cy', rubbish, '2025-03-16T18:40:00Z'],
  ['Cy', dishes, '2025-03-16T23:50:00+05:30'],
  ['Cy', rubbish, '2025-02-28T23:59:00+05:30'],
  ['Dee', rubbish, '2025-03-01T00:05:00+05:30'],
  ['Zoe', dishes, '2025-03-19T09:00:00+05:30'],
];
const morning = '2025-03-19T04:30:00Z';
const beforeMidnight = '2025-03-19T18:29:00Z';

const countNote = 'Period totals count the points earned in the history; spending does not ' +
  'lower them.';
// Rank, name and points, top to bottom. Eve has nothing and shows 0.
const periods = [
  { label: 'All time', note: 'All time shows the points the service holds for each member.',
    rows: [[1, 'Ann', 31], [2, 'Ben', 20], [2, 'Cy', 20], [4, 'Dee', 5], [5, 'Eve', 0]] },
  { label: 'This week', note: countNote,
    rows: [[1, 'Ann', 16], [2, 'Ben', 10], [3, 'Cy', 5], [4, 'Dee', 0], [4, 'Eve', 0]] },
  { label: 'This month', note: countNote,
    rows: [[1, 'Ann', 21], [2, 'Ben', 20], [3, 'Cy', 15], [4, 'Dee', 5], [5, 'Eve', 0]] },
];

async function seed(deployment) {
  for (const [name, task, time] of history) await deployment.record(name, task, time);
}

const streaks = (page) => page.locator('#board .board-row').evaluateAll((rows) =>
  Object.fromEntries(rows.map((li) => [li.querySelector('.board-name').textContent,
    li.querySelector('.streak').textContent])));

const headings = (page) => page.locator('#history .day-heading').allTextContents();

const historyUsers = (page) => page.locator('#history .history-user').allTextContents();

browserSuite({ members, activities, seed }, ({ scenario }) => {
  scenario('the board ranks by points, ties share a rank, for each period', async (page) => {
    await signIn(page, member.Eve);
    for (const period of periods) {
      await page.locator('label', { hasText: period.label }).click();
      assert.ok(await page.getByRole('radio', { name: period.label }).isChecked());
      assert.deepEqual(await boardRows(page), period.rows, period.label);
      await textIs(page.locator('#period-note'), period.note);
    }
  }, { now: morning });

  scenario('the own row carries a label and a star besides its colour', async (page) => {
    await signIn(page, member.Cy);
    const marks = await page.locator('#board .board-row').evaluateAll((rows) => rows.map((li) => {
      const you = li.querySelector('.you');
      const star = getComputedStyle(you, '::before');
      return {
        name: li.querySelector('.board-name').textContent,
        label: you.checkVisibility() ? you.textContent : '',
        shape: you.checkVisibility() && star.clipPath.startsWith('polygon') &&
          parseFloat(star.width) > 0,
      };
    }));
    assert.deepEqual(marks.filter((m) => m.label !== '' || m.shape),
      [{ name: 'Cy', label: 'You', shape: true }]);
  }, { now: morning });

  // A streak is kept until the end of the day after its last completion:
  // at midnight Ann's three days stand (yesterday counts), Ben's one from
  // Tuesday lapses, and the headings move on by a day.
  scenario('streaks count days in a row in local time, and move on at midnight', async (page,
    context) => {
    await signIn(page, member.Ann);
    const days = [
      { streaks: { Ann: '3 days in a row', Ben: '1 day in a row', Cy: '', Dee: '', Eve: '' },
        headings: ['Today', 'Yesterday', 'Monday 17 March 2025', 'Sunday 16 March 2025'] },
      { streaks: { Ann: '3 days in a row', Ben: '', Cy: '', Dee: '', Eve: '' },
        headings: ['Yesterday', 'Tuesday 18 March 2025', 'Monday 17 March 2025',
          'Sunday 16 March 2025'] },
    ];
    assert.deepEqual(await streaks(page), days[0].streaks);
    assert.deepEqual((await headings(page)).slice(0, 4), days[0].headings);
    // Past midnight; the refresh that falls due draws the page anew.
    await context.clock.fastForward(61000);
    await textIs(page.locator('#history .day-heading').first(), 'Yesterday');
    assert.deepEqual(await streaks(page), days[1].streaks);
    assert.deepEqual((await headings(page)).slice(0, 4), days[1].headings);
  }, { paused: beforeMidnight });

  scenario('a click on a name shows that member\'s history; mine and everyone filter it',
    async (page) => {
      await signIn(page, member.Ann);
      const everyone = history.length;
      assert.equal((await historyUsers(page)).length, everyone);

      await boardRow(page, 'Ben').getByRole('button', { name: 'Ben' }).click();
      await textIs(page.locator('#history-member'), 'Showing the completions of Ben. Show everyone');
      assert.deepEqual(await historyUsers(page), ['Ben', 'Ben']);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'history-title');
      assert.equal(await page.getByRole('radio', { name: 'Everyone' }).isChecked(), false);

      await page.getByRole('button', { name: 'Show everyone' }).click();
      assert.equal((await historyUsers(page)).length, everyone);
      assert.ok(await page.getByRole('radio', { name: 'Everyone' }).isChecked());

      await page.locator('label', { hasText: 'Mine' }).click();
      assert.deepEqual(await historyUsers(page), Array(5).fill('Ann'));
      await boardRow(page, 'Cy').getByRole('button', { name: 'Cy' }).click();
      assert.deepEqual(await historyUsers(page), ['Cy', 'Cy', 'Cy']);
      await boardRow(page, 'Ann').getByRole('button', { name: 'Ann' }).click();
      assert.ok(await page.getByRole('radio', { name: 'Mine' }).isChecked());
      assert.equal(await page.locator('#history-member').isVisible(), false);

      await boardRow(page, 'Eve').getByRole('button', { name: 'Eve' }).click();
      await textIs(page.locator('#history-empty'), 'No completions here yet.');
    }, { now: morning });

  scenario('a member of another role is told they are not on the board', async (page) => {
    await signIn(page, member.Zoe);
    await textIs(page.locator('#role-note'), 'You are signed in with the role admin. The board ' +
      'lists members of the role user only, so you are not on it; your completions still show ' +
      'in the history. Nor can this page see an administrator change your account: sign in ' +
      'again after one does.');
    assert.equal(await page.locator('#member-points').isVisible(), false);
    assert.equal(await boardRow(page, 'Zoe').count(), 0);
    assert.equal(await page.locator('#board .you').filter({ visible: true }).count(), 0);
    assert.equal((await historyUsers(page))[0], 'Zoe');

    await page.getByRole('button', { name: 'Sign out' }).click();
    await signIn(page, member.Dee);
    assert.equal(await page.locator('#role-note').isVisible(), false);
    await textIs(page.locator('#member-points'), '5');
  }, { now: morning });
});
