// Long names and long lists: a 64-character name without a space wraps on a
// phone with no sideways scroll, and with 200 activities the list starts
// short, with a filter and a button for the rest, so the board and the
// member's rank stay near the top.

import assert from 'node:assert/strict';
import { axeClean, browserSuite, signIn, textIs } from './browser_session.mjs';

const longName = 'W'.repeat(64);
const members = [
  { name: longName, password: 'long name secret', role: 'user' },
  { name: 'Ann', password: 'apple pie 42', role: 'user' },
];
const activities = [{ name: `M${'m'.repeat(63)}`, points: 2 }].concat(
  Array.from({ length: 199 }, (_, i) => ({ name: `Task ${String(i + 1).padStart(3, '0')}`,
    points: (i % 9) + 1 })),
);

const seed = (deployment) => deployment.record('Ann', 'Task 001', '2025-03-13T09:00:00+05:30');

browserSuite({ members, activities, seed }, ({ scenario, viewport }) => {
  scenario('a name of 64 characters without a space wraps, with no sideways scroll',
    async (page) => {
      await signIn(page, members[0]);
      await page.getByRole('button', { name: 'Show all 200 activities' }).click();
      const widths = await page.evaluate(() => ({
        page: document.documentElement.scrollWidth, window: window.innerWidth,
        widest: Math.max(...[...document.querySelectorAll('body *')]
          .map((el) => el.getBoundingClientRect().right)),
      }));
      assert.ok(widths.page <= widths.window, `sideways scroll: ${JSON.stringify(widths)}`);
      assert.ok(widths.widest <= widths.window, `a name runs off: ${JSON.stringify(widths)}`);
      await textIs(page.locator('#member-name'), longName);
      await axeClean(page, 'with long names');
    });

  scenario('200 activities start short, with a filter; the board and rank stay near',
    async (page) => {
      await signIn(page, members[1]);
      assert.equal(await page.locator('#tasks li').count(), 8);
      const more = page.getByRole('button', { name: 'Show all 200 activities' });
      assert.equal(await more.getAttribute('aria-expanded'), 'false');
      await textIs(page.locator('#my-rank'), 'Your rank: 1 of 2, with 1 point.');
      const board = await page.locator('#board-title').evaluate((el) =>
        el.getBoundingClientRect().top + window.scrollY);
      // Two screens down at most, on a phone too.
      assert.ok(board < 2 * viewport.height, `the board starts ${board} px down`);

      const filter = page.getByLabel('Find an activity', { exact: true });
      await filter.fill('task 19');
      assert.deepEqual(await page.locator('#tasks .task-name').allTextContents(),
        Array.from({ length: 10 }, (_, i) => `Task ${190 + i}`));
      assert.equal(await more.isVisible(), false);
      await filter.fill('no such thing');
      await textIs(page.locator('#tasks-empty'), 'No activity matches.');
      await filter.fill('');
      await more.click();
      assert.equal(await page.locator('#tasks li').count(), 200);
      const fewer = page.getByRole('button', { name: 'Show fewer' });
      assert.equal(await fewer.getAttribute('aria-expanded'), 'true');
      await axeClean(page, 'with 200 activities shown');
      await fewer.click();
      assert.equal(await page.locator('#tasks li').count(), 8);
    });
});
