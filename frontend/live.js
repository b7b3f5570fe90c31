// Owns loading the three lists and the live refresh: every 20 s while the
// page is visible, backing off while the service cannot be reached.

import { hushErrors, tell } from './feedback.js';
import { newestFirst } from './history.js';
import { render, signedOutBy } from './page.js';
import { call, isGone, validBoard, validHistory, validTasks } from './service.js';
import { followBoard } from './session.js';
import { data, limits, problems, session, ui } from './state.js';
import { texts } from './text.js';

// Each listing: the path, the member of a good reply that holds the list,
// how to keep it, and what to say when only part of it could be read.
const sources = [
  ['tasks', '/getTasks', 'tasks', validTasks, 'Some activities could not be read.',
    'The activities could not be loaded.'],
  ['board', '/getUserPoints', 'userPoints', validBoard, 'Some members could not be read.',
    'The points board could not be loaded.'],
  ['history', '/getHistory', 'history', (l) => newestFirst(validHistory(l)),
    'Some entries could not be read.', 'The history could not be loaded.'],
];

// The text of each list as last received: an unchanged list keeps its
// array, so the history is not drawn again (and its focus not lost).
const received = { tasks: '', board: '', history: '' };
export const forgetReceived = () => { for (const k of Object.keys(received)) received[k] = ''; };

// Fetches the three listings at once and draws them together. Gives false
// when the service could not be reached; the lists on screen then stay.
async function loadAll() {
  const serial = session.serial;
  const replies = await Promise.allSettled(sources.map(([, path]) => call('GET', path)));
  if (serial !== session.serial) return true;
  if (replies.some((r) => r.status === 'rejected' || isGone(r.value.status))) return false;
  const failed = replies.filter(({ value: { status } }) => status !== 200 && status !== 404);
  replies.forEach(({ value: { status, body } }, i) => {
    const [key, , field, keep, partial, broken] = sources[i];
    const take = (list) => {
      const text = JSON.stringify(list);
      if (text !== received[key]) data[key] = keep(list);
      received[key] = text;
    };
    if (status === 200 && body && typeof body === 'object' && field in body) {
      take(body[field]);
      problems[key] = '';
    } else if (status === 404) {
      take(body);
      problems[key] = partial;
    } else {
      // When every list failed, the one notice above the cards says so.
      problems[key] = failed.length === sources.length ? '' : broken;
    }
  });
  if (failed.length === sources.length) {
    tell(ui.liveMessage, 'The service could not give its lists. The page shows what it had; it ' +
      'tries again shortly.', 'error');
    return true;
  }
  if (replies[1].value.status === 200 && !followBoard()) {
    signedOutBy(texts.changed, 'error');
    return true;
  }
  hushErrors();
  render();
  return true;
}

// One refresh runs at a time; a call meanwhile asks for one more after it.
// While the service cannot be reached, the wait doubles, up to 5 min.
const live = { timer: 0, running: null, again: false, failures: 0 };

const nextWait = () => (live.failures === 0 ? limits.refreshMs
  : Math.min(limits.refreshMs * 2 ** live.failures, limits.longestWaitMs));

export function schedule() {
  window.clearTimeout(live.timer);
  live.timer = 0;
  if (session.member && !document.hidden) live.timer = window.setTimeout(refresh, nextWait());
}

export function refresh() {
  if (live.running) {
    live.again = true;
    return live.running;
  }
  window.clearTimeout(live.timer);
  live.running = (async () => {
    let reached = true;
    do {
      live.again = false;
      reached = await loadAll();
    } while (live.again && reached);
    showConnection(reached);
    return reached;
  })().finally(() => {
    live.running = null;
    schedule();
  });
  return live.running;
}

export const running = () => live.running;
export const stopLive = () => { live.failures = 0; schedule(); };

function showConnection(reached) {
  if (!session.member) return;
  if (!reached) {
    live.failures += 1;
    const text = `The service cannot be reached. Trying again in ${nextWait() / 1000} seconds.`;
    if (live.failures === 1) tell(ui.liveMessage, text, 'error');
    else ui.liveMessage.textContent = text;
    return;
  }
  if (live.failures > 0) {
    live.failures = 0;
    tell(ui.liveMessage, 'The service can be reached again; the page is up to date.', 'success');
  }
}
