// Owns the page's two states, signed out and signed in: drawing every card,
// signing in (forgiving the case of a name), and signing out.

import { forgetTasks, renderTasks } from './activities.js';
import { forgetBoard, renderBoard } from './board.js';
import { hush, tell } from './feedback.js';
import { forgetHistory, renderHistory } from './history.js';
import { forgetReceived, refresh, running, stopLive } from './live.js';
import { forgetRewards, renderRewards } from './rewards.js';
import { call, validBoard } from './service.js';
import { forgetMember, memberFrom, renderMember, saveMember } from './session.js';
import { data, limits, session, ui, view } from './state.js';
import { nameKey, texts, unexpected } from './text.js';

export function render() {
  const start = performance.now();
  const now = new Date();
  renderTasks(now);
  renderRewards();
  renderBoard(now);
  renderHistory(now);
  performance.measure('tally-render', { start });
}

export function showSignIn() {
  session.member = null;
  session.serial += 1;
  stopLive();
  for (const key of Object.keys(data)) data[key] = [];
  forgetReceived();
  forgetHistory();
  forgetTasks();
  forgetRewards();
  forgetBoard();
  Object.assign(view, { whose: 'everyone', shown: limits.historyPage, filter: '', allTasks: false });
  ui.tasksFilter.value = '';
  ui.app.hidden = true;
  ui.member.hidden = true;
  ui.signIn.hidden = false;
  ui.addTaskForm.hidden = true;
  for (const list of [ui.tasks, ui.rewards, ui.history, ui.board]) list.replaceChildren();
  for (const p of [ui.tasksEmpty, ui.boardEmpty, ui.historyEmpty]) p.hidden = true;
  hush(ui.liveMessage);
}

export function showApp() {
  session.serial += 1;
  renderMember();
  ui.signIn.hidden = true;
  ui.member.hidden = false;
  ui.app.hidden = false;
  ui.addTaskForm.hidden = session.member.role === 'user';
  if (!document.hidden) refresh();
}

// The board is the one list of names the page may read before sign-in: a
// name typed in another case than stored is tried once more as stored, when
// exactly one member's name matches it under case folding.
async function storedSpelling(name) {
  try {
    const { status, body } = await call('GET', '/getUserPoints');
    if (status !== 200 || !body) return null;
    const key = nameKey(name);
    const names = new Set(validBoard(body.userPoints).map((e) => e.name)
      .filter((n) => n !== name && nameKey(n) === key));
    return names.size === 1 ? [...names][0] : null;
  } catch {
    return null;
  }
}

export async function signIn() {
  const name = ui.signInName.value.trim();
  const password = ui.signInPassword.value;
  hush(ui.signInMessage);
  if (name === '' || password === '') {
    (name === '' ? ui.signInName : ui.signInPassword).focus();
    tell(ui.signInMessage, 'Enter your name and your password.', 'error');
    return;
  }
  try {
    let reply = await call('POST', '/login', { name, password });
    if (reply.status === 404) {
      const spelling = await storedSpelling(name);
      if (spelling) reply = await call('POST', '/login', { name: spelling, password });
    }
    const { status, body } = reply;
    if (status === 200 && memberFrom(body, true)) {
      session.member = memberFrom(body, true);
      session.kept = ui.keep.checked;
      saveMember();
      ui.signInForm.reset();
      showApp();
      ui.welcome.focus();
      tell(ui.welcomeMessage, `Signed in as ${session.member.name}.`, 'success');
      await running();
    } else if (status === 404) {
      ui.signInPassword.value = '';
      ui.signInPassword.focus();
      tell(ui.signInMessage, texts.wrongLogin, 'error');
    } else if (status === 400) {
      tell(ui.signInMessage, 'The service did not understand the sign-in request.', 'error');
    } else {
      tell(ui.signInMessage, unexpected(status), 'error');
    }
  } catch {
    tell(ui.signInMessage, texts.unreachable, 'error');
  }
}

// A sign-out the member did not ask for stays on screen until they act.
export function signedOutBy(text, kind = 'info') {
  forgetMember();
  showSignIn();
  ui.signInName.focus();
  tell(ui.signInMessage, text, kind);
}

export function signOut() {
  const name = session.member ? session.member.name : '';
  signedOutBy(name ? `Signed out. Goodbye, ${name}.` : 'Signed out.');
}
