// Owns the points board: the service's balances for all time, the points
// earned this week or month from the history, streaks of earning days, and
// the signed-in member's rank.

import { element, setChildren, showEmpty } from './feedback.js';
import { showMember } from './history.js';
import { addDays, dayKey, dayOf } from './service.js';
import { adjustmentName, data, onBoard, problems, session, ui, view } from './state.js';
import { plural, texts } from './text.js';

// Weeks begin on Monday. Each period runs from its first day up to the first
// day of the next one.
function periodSpan(period, now) {
  if (period === 'week') {
    const start = addDays(now, -((now.getDay() + 6) % 7));
    return [dayOf(start), addDays(start, 7)];
  }
  return [new Date(now.getFullYear(), now.getMonth(), 1),
    new Date(now.getFullYear(), now.getMonth() + 1, 1)];
}

// Earning is what a completion gains; spends and take-backs are not.
const earned = (h) => h.pointsGained > 0;

// Days in a row with something earned by doing an activity, up to today; a
// run that reached yesterday still counts until today is over.
function streak(days, now) {
  let day = dayOf(now);
  if (!days.has(dayKey(day))) day = addDays(day, -1);
  let count = 0;
  while (days.has(dayKey(day))) {
    count += 1;
    day = addDays(day, -1);
  }
  return count;
}

const boardNodes = new Map();

function boardNode(key) {
  let node = boardNodes.get(key);
  if (!node) {
    const item = element('li', 'board-row');
    const rank = element('span', 'rank');
    const who = element('span', 'who');
    const name = element('button', 'board-name');
    const you = element('span', 'you', 'You');
    const track = element('span', 'bar-track');
    const bar = element('span', 'bar');
    const points = element('span', 'board-points');
    const number = element('span', 'num');
    const streakText = element('span', 'streak');
    name.type = 'button';
    name.setAttribute('aria-describedby', 'board-name-help');
    name.addEventListener('click', () => showMember(node.entryName));
    track.append(bar);
    points.append(number, element('span', 'visually-hidden', ' points'));
    who.append(name, you);
    item.append(rank, who, points, track, streakText);
    node = { item, rank, name, bar, number, streakText, entryName: '' };
    boardNodes.set(key, node);
  }
  return node;
}

// Rows in order of points, ties by name; equal points share a rank and the
// next rank skips as many places (1, 2, 2, 4).
function rankedBoard(now) {
  let rows = data.board.map((e) => ({ name: e.name, points: e.points }));
  if (view.period !== 'all') {
    const [start, end] = periodSpan(view.period, now);
    const totals = new Map();
    for (const h of data.history) {
      if (earned(h) && h.date && h.date >= start && h.date < end) {
        totals.set(h.user, (totals.get(h.user) || 0) + h.pointsGained);
      }
    }
    rows = rows.map((r) => ({ name: r.name, points: totals.get(r.name) || 0 }));
  }
  rows.sort((a, b) => b.points - a.points || a.name.localeCompare(b.name));
  rows.forEach((r, i) => {
    r.rank = i > 0 && r.points === rows[i - 1].points ? rows[i - 1].rank : i + 1;
  });
  return rows;
}

export function renderBoard(now) {
  const days = new Map();
  for (const h of data.history) {
    if (!h.date || !earned(h) || h.task === adjustmentName) continue;
    if (!days.has(h.user)) days.set(h.user, new Set());
    days.get(h.user).add(dayKey(h.date));
  }
  const rows = rankedBoard(now);
  const most = Math.max(1, ...rows.map((r) => r.points));
  const seen = new Map();
  let mine = null;
  const nodes = rows.map((r) => {
    const n = (seen.get(r.name) || 0) + 1;
    seen.set(r.name, n);
    const node = boardNode(`${n}\u0000${r.name}`);
    const self = onBoard() && r.name === session.member.name;
    if (self) mine = r;
    node.entryName = r.name;
    node.item.classList.toggle('self', self);
    node.rank.textContent = String(r.rank);
    node.name.textContent = r.name;
    node.number.textContent = String(r.points);
    node.bar.style.width = `${(Math.max(0, r.points) / most) * 100}%`;
    const run = streak(days.get(r.name) || new Set(), now);
    node.streakText.textContent = run > 0 ? `${plural(run, 'day')} in a row` : '';
    return node.item;
  });
  setChildren(ui.board, nodes);
  ui.myRank.hidden = mine === null;
  ui.myRank.textContent = mine ? `Your rank: ${mine.rank} of ${rows.length}, with ` +
    `${plural(mine.points, 'point')}.` : '';
  ui.periodNote.textContent = view.period === 'all' ? texts.periodAll : texts.periodCount;
  showEmpty(ui.boardEmpty, problems.board || (rows.length ? '' : 'No members on the board yet.'),
    problems.board !== '');
}

export const forgetBoard = () => boardNodes.clear();
