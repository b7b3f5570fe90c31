// Takes the README's picture of the signed-in page (`make screenshot`): a
// deployment of its own with a week of history, Ann signed in, in Chromium
// at desktop width. Not a test; nothing in `make test` writes the picture.
//
// Environment: TALLY_BINARY and TALLY_ADMIN as for the browser tests;
// TALLY_SCREENSHOT, the picture (default docs/screenshot.png in the source
// tree); TALLY_SCREENSHOT_PHONE, where to put one at phone width as well.

import fs from 'node:fs';
import path from 'node:path';
import {
  deploy, launchChromium, signIn, sourceDir, timezoneId, viewports,
} from './browser_session.mjs';

const members = [
  { name: 'Ann', password: 'apple pie 42', role: 'user' },
  { name: 'Ben', password: 'Ben-Secret', role: 'user' },
  { name: 'Cy', password: 'cypress tree', role: 'user' },
  { name: 'Dee', password: 'deep water', role: 'user' },
];
const activities = [
  { name: 'Wash the dishes', points: 10 },
  { name: 'Take out the rubbish', points: 5 },
  { name: 'Water the plants', points: 3 },
  { name: 'Walk the dog', points: 12 },
];
const now = '2025-03-19T13:30:00Z';
const history = [
  ['Ben', 'Wash the dishes', '2025-03-14T19:00:00+05:30'],
  ['Cy', 'Walk the dog', '2025-03-15T08:00:00+05:30'],
  ['Ann', 'Walk the dog', '2025-03-16T17:30:00+05:30'],
  ['Ann', 'Water the plants', '2025-03-17T07:45:00+05:30'],
  ['Ben', 'Take out the rubbish', '2025-03-17T20:10:00+05:30'],
  ['Ann', 'Wash the dishes', '2025-03-18T19:40:00+05:30'],
  ['Dee', 'Water the plants', '2025-03-18T18:05:00+05:30'],
  ['Cy', 'Wash the dishes', '2025-03-19T08:15:00+05:30'],
  ['Ann', 'Take out the rubbish', '2025-03-19T17:50:00+05:30'],
];

const targets = [
  [viewports[0], process.env.TALLY_SCREENSHOT || path.join(sourceDir, 'docs', 'screenshot.png')],
  [viewports[1], process.env.TALLY_SCREENSHOT_PHONE],
].filter(([, file]) => file);

const deployment = await deploy({ members, activities });
const browser = await launchChromium();
try {
  for (const [name, task, time] of history) await deployment.record(name, task, time);
  for (const [{ width, height }, file] of targets) {
    const context = await browser.newContext({ locale: 'en-GB', timezoneId, viewport: { width, height } });
    await context.clock.setFixedTime(new Date(now));
    const page = await context.newPage();
    await signIn(page, members[0]);
    await page.locator('label', { hasText: 'This week' }).click();
    fs.mkdirSync(path.dirname(file), { recursive: true });
    await page.screenshot({ path: file, fullPage: true });
    console.log(`screenshot: ${file}`);
    await context.close();
  }
} finally {
  await browser.close();
  await deployment.remove();
}
