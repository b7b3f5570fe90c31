// Owns the history: entries newest first under day headings, completions,
// spends and adjustments each told as what they are, and whose entries show.

import { element, showEmpty } from './feedback.js';
import { render } from './page.js';
import { addDays, dayKey } from './service.js';
import { adjustmentName, data, limits, problems, session, ui, view } from './state.js';
import { plural } from './text.js';

// The parts of the reader's own date format, joined by blanks, so that a
// heading reads the same whatever punctuation the browser's format uses.
const dayFormat = new Intl.DateTimeFormat(undefined,
  { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });
const dayHeading = (date) => dayFormat.formatToParts(date)
  .filter((p) => p.type !== 'literal').map((p) => p.value).join(' ');
const clockTime = new Intl.DateTimeFormat(undefined, { timeStyle: 'short' });

// Newest first by the instant each time stands for, so that times written
// with different offsets compare correctly. Times that do not parse go last;
// among equal times the later row is taken as the newer.
export function newestFirst(entries) {
  return entries
    .map((entry, index) => {
      const at = Date.parse(entry.time);
      return { ...entry, index, at, date: Number.isNaN(at) ? null : new Date(at) };
    })
    .sort((a, b) => {
      if (!a.date !== !b.date) return a.date ? -1 : 1;
      if (a.date && a.at !== b.at) return b.at - a.at;
      return b.index - a.index;
    });
}

function headingFor(date, now) {
  if (!date) return 'Time not known';
  const key = dayKey(date);
  if (key === dayKey(now)) return 'Today';
  if (key === dayKey(addDays(now, -1))) return 'Yesterday';
  return dayHeading(date);
}

function historyItem(entry) {
  const item = element('li', 'history-item');
  item.tabIndex = -1;
  const what = element('p', 'history-what');
  const user = element('span', 'history-user', entry.user);
  if (entry.task === adjustmentName) {
    what.append(user, ': adjusted by an administrator');
  } else {
    what.append(user, entry.pointsGained < 0 ? ' spent on ' : ' completed ',
      element('span', 'history-task', entry.task));
  }
  const meta = element('p', 'history-meta');
  const time = element('time', 'history-time', entry.date ? clockTime.format(entry.date) : entry.time);
  if (entry.date) time.dateTime = entry.time;
  meta.append(time, element('span', 'history-points', plural(entry.pointsGained, 'point')));
  item.append(what, meta);
  return item;
}

function historyWanted() {
  if (view.whose === 'everyone') return data.history;
  const name = view.whose === 'mine' ? session.member.name : view.whose.name;
  return data.history.filter((h) => h.user === name);
}

let drawn = null;
export const forgetHistory = () => { drawn = null; };

export function renderHistory(now) {
  const other = typeof view.whose === 'object';
  const whose = other ? `member ${view.whose.name}` : `${view.whose} ${session.member.name}`;
  const drawing = [whose, view.shown, dayKey(now), problems.history];
  if (drawn && drawn.list === data.history && drawing.every((v, i) => v === drawn.drawing[i])) return;
  drawn = { list: data.history, drawing };
  const list = historyWanted();
  const groups = [];
  let heading = null;
  for (const entry of list.slice(0, view.shown)) {
    const text = headingFor(entry.date, now);
    if (text !== heading) {
      heading = text;
      const group = element('section', 'day');
      group.append(element('h3', 'day-heading', text), element('ol', 'day-items'));
      groups.push(group);
    }
    groups.at(-1).lastChild.append(historyItem(entry));
  }
  ui.history.replaceChildren(...groups);
  ui.historyMember.hidden = !other;
  if (other) ui.historyMemberText.textContent = `Showing the completions of ${view.whose.name}.`;
  for (const radio of document.getElementsByName('whose')) radio.checked = radio.value === view.whose;
  ui.historyMore.hidden = list.length <= view.shown;
  ui.historyCount.textContent = list.length > limits.historyPage
    ? `Showing ${Math.min(view.shown, list.length)} of ${list.length}.` : '';
  const empty = view.whose === 'everyone' ? 'No completions yet.' : 'No completions here yet.';
  showEmpty(ui.historyEmpty, problems.history || (list.length ? '' : empty),
    problems.history !== '');
}

export function showMember(name) {
  view.whose = session.member && name === session.member.name ? 'mine' : { name };
  view.shown = limits.historyPage;
  render();
  ui.historyTitle.focus();
}

export function showMore() {
  const first = view.shown;
  view.shown += limits.historyPage;
  render();
  const items = ui.history.querySelectorAll('.history-item');
  if (items[first]) items[first].focus();
}
