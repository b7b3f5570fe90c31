// Owns the activities to do: the list (short on a long list, with a filter),
// "done today", and recording a completion, asking first when it was done
// today already.

import { announce, element, hush, setChildren, showEmpty, tell } from './feedback.js';
import { refresh } from './live.js';
import { call, dayKey, localTimestamp } from './service.js';
import { saveMember, renderMember } from './session.js';
import { data, isAdjustment, limits, problems, session, ui, view } from './state.js';
import { nameKey, plural, signed, texts, unexpected } from './text.js';

// Activities are worth points; rewards (below 0) have their own list, and the
// adjustment activity is tally-admin's alone.
export const activitiesOf = (tasks) => tasks.filter((t) => t.points >= 0 && !isAdjustment(t));

// Activities recorded from this page, by day, until the history shows them.
const recordedHere = new Map();

// The names of the activities the signed-in member did today.
export function doneToday(now) {
  const today = dayKey(now);
  const done = new Set(recordedHere.get(today));
  for (const h of data.history) {
    if (h.user === session.member.name && h.date && dayKey(h.date) === today) done.add(h.task);
  }
  return done;
}

// Posts one completion of `task` at its points and credits them here until
// the board says otherwise. Gives true when the service recorded it.
export async function record(task, message) {
  const serial = session.serial;
  try {
    const { status } = await call('POST', '/completeTask', { uid: session.member.uid,
      tid: task.tid, time: localTimestamp(new Date()), pointsGained: task.points });
    if (serial !== session.serial) return false;
    if (status === 200) {
      const day = dayKey(new Date());
      recordedHere.set(day, (recordedHere.get(day) || new Set()).add(task.name));
      if (session.member.points !== null) session.member.points += task.points;
      saveMember();
      renderMember();
      refresh();
      return true;
    }
    tell(message, status === 304 ? `The service refused to record ${task.name}. No points ` +
      `were ${task.points < 0 ? 'spent' : 'added'}.` : status === 400 ? 'The service did not understand that request.'
      : unexpected(status), 'error');
  } catch {
    tell(message, texts.unreachable, 'error');
  }
  return false;
}

// A button whose state shows in its text: the accessible name always begins
// with the visible text, so a voice command of what is seen reaches it.
export function label(button, visible, name, state = '') {
  button.textContent = visible;
  button.setAttribute('aria-label', `${visible}${visible.endsWith('?') ? ' ' : ': '}${name}`);
  if (state) button.dataset.state = state;
  else delete button.dataset.state;
}

// One row of a list of activities or rewards, made once per tid and kept,
// so a refresh does not take focus from its button.
export function rowNode(nodes, task, kind, press) {
  let node = nodes.get(task.tid);
  if (!node) {
    node = { item: element('li', `task ${kind}`), name: element('span', 'task-name'),
      points: element('span', 'task-points'), note: element('span', 'today'),
      button: element('button', kind), message: element('p', 'message'), timer: 0 };
    const row = element('div', 'task-row');
    const text = element('div', 'task-label');
    node.button.type = 'button';
    text.append(node.name, node.points, node.note);
    row.append(text, node.button);
    node.item.append(row, node.message);
    node.button.addEventListener('click', () => press(node));
    nodes.set(task.tid, node);
  }
  node.task = task;
  node.name.textContent = task.name;
  return node;
}

const taskNodes = new Map();

function taskNode(task) {
  const node = rowNode(taskNodes, task, 'done', complete);
  node.note.textContent = 'done today';
  node.points.textContent = plural(task.points, 'point');
  if (!node.button.dataset.state) label(node.button, 'Done', task.name);
  return node;
}

export function renderTasks(now) {
  const all = activitiesOf(data.tasks);
  const long = all.length > limits.shortList;
  // A filter typed while the list was long counts only while it is.
  const key = long ? nameKey(view.filter.trim()) : '';
  const found = key ? all.filter((t) => nameKey(t.name).includes(key)) : all;
  const shown = long && !key && !view.allTasks ? found.slice(0, limits.shortList) : found;
  const today = doneToday(now);
  const nodes = shown.map(taskNode);
  for (const n of nodes) n.note.hidden = !today.has(n.task.name);
  const live = new Set(all.map((t) => t.tid));
  for (const tid of [...taskNodes.keys()]) if (!live.has(tid)) taskNodes.delete(tid);
  setChildren(ui.tasks, nodes.map((n) => n.item));
  ui.tasksFind.hidden = !long;
  ui.tasksMore.hidden = !long || key !== '';
  ui.tasksMore.textContent = view.allTasks ? 'Show fewer' : `Show all ${all.length} activities`;
  ui.tasksMore.setAttribute('aria-expanded', String(view.allTasks));
  const empty = all.length === 0 ? 'No activities yet.' : found.length ? '' : 'No activity matches.';
  showEmpty(ui.tasksEmpty, problems.tasks || empty, problems.tasks !== '');
}

// The button itself turns into the question or the confirmation for a
// moment and takes no second press while busy, so a double tap records once.
async function complete(node) {
  const { button, message, task } = node;
  const state = button.dataset.state;
  if (state === 'busy' || state === 'confirmed') return;
  window.clearTimeout(node.timer);
  const reset = () => {
    label(button, 'Done', task.name);
    button.removeAttribute('aria-disabled');
  };
  hush(message);
  if (state !== 'again' && doneToday(new Date()).has(task.name)) {
    label(button, 'Record again?', task.name, 'again');
    announce(`You did ${task.name} today already. Press again to record it once more.`);
    node.timer = window.setTimeout(reset, limits.messageMs);
    return;
  }
  label(button, button.textContent, task.name, 'busy');
  button.setAttribute('aria-disabled', 'true');
  if (!(await record(task, message))) {
    reset();
    return;
  }
  label(button, `${signed(task.points)} recorded`, task.name, 'confirmed');
  announce(`Recorded ${task.name}: ${plural(task.points, 'point')} added.` +
    (session.member.points === null ? '' : ` You now have ${plural(session.member.points, 'point')}.`));
  node.timer = window.setTimeout(reset, limits.confirmMs);
}

export function forgetTasks() {
  taskNodes.clear();
  recordedHere.clear();
}
