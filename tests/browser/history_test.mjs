// A long history: shown 50 at a time, newest first, with "Show more"; and
// the script time of the first render of the signed-in page, read from the
// browser's performance entries and reported (never held to a figure).

import assert from 'node:assert/strict';
import {
  browserSuite, drawn, historyRows, open, signIn, textIs,
} from './browser_session.mjs';

const members = [
  { name: 'Ann', password: 'apple pie 42', role: 'user' },
  { name: 'Ben', password: 'Ben-Secret', role: 'user' },
];
const activities = [
  { name: 'Wash the dishes', points: 10 },
  { name: 'Water the plants', points: 3 },
];
// 120 completions, every 7 minutes from 08:00 on 10 March, recorded out of
// order so that only a sort by time puts them right; Ann and Ben take turns.
const count = 120;
const times = Array.from({ length: count }, (_, i) =>
  new Date(Date.parse('2025-03-10T08:00:00+05:30') + i * 7 * 60000).toISOString());
const order = Array.from({ length: count }, (_, i) => (i * 37) % count);
const newest = [...times].reverse();

async function seed(deployment) {
  for (const i of order) {
    await deployment.record(members[i % 2].name, activities[i % 2].name, times[i]);
  }
}

browserSuite({ members, activities, seed }, ({ scenario }) => {
  scenario('the history shows 50 at a time, newest first, and "Show more" adds 50',
    async (page) => {
      await signIn(page, members[0]);
      const more = page.getByRole('button', { name: 'Show more' });
      const shown = async () => (await historyRows(page)).map((r) => r.time);
      assert.deepEqual(await shown(), newest.slice(0, 50));
      await textIs(page.locator('#history-count'), 'Showing 50 of 120.');

      await more.click();
      assert.deepEqual(await shown(), newest.slice(0, 100));
      await textIs(page.locator('#history-count'), 'Showing 100 of 120.');
      // The focus goes to the first entry that came in.
      assert.equal(await page.evaluate(() => document.activeElement.querySelector('time')
        .getAttribute('datetime')), newest[50]);

      await more.click();
      assert.deepEqual(await shown(), newest);
      assert.equal(await more.isVisible(), false);

      await page.locator('label', { hasText: 'Mine' }).click();
      await textIs(page.locator('#history-count'), 'Showing 50 of 60.');
      assert.deepEqual(await shown(), newest.filter((_, i) => i % 2 === 1).slice(0, 50));
    });

  scenario('the first render of a signed-in page, in script time', async (page, context) => {
    await signIn(page, members[0], { keep: true });
    const next = await context.newPage();
    await open(next);
    await drawn(next);
    const spent = await next.evaluate(() => {
      const [init] = performance.getEntriesByName('tally-init');
      const [render] = performance.getEntriesByName('tally-render');
      return { init: init.duration, render: render.duration };
    });
    assert.equal(await next.locator('#history li').count(), 50);
    console.log(`first render of the signed-in page (${count} completions), script time: ` +
      `${(spent.init + spent.render).toFixed(1)} ms (start ${spent.init.toFixed(1)} ms, ` +
      `drawing the listings ${spent.render.toFixed(1)} ms)`);
  }, { realTime: true });
});
