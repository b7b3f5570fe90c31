// Tally's browser front end, started here: the controls wired to the modules
// that own them (page.js for signing in and out and drawing the cards).
performance.mark('tally-start');

import { showKind, addTask } from './admin_form.js';
import { tell, whileBusy, hush } from './feedback.js';
import { showMore } from './history.js';
import { refresh, schedule } from './live.js';
import { render, showApp, showSignIn, signIn, signOut } from './page.js';
import { isStorageKey, loadMember } from './session.js';
import { limits, session, ui, view } from './state.js';
import { texts } from './text.js';

document.addEventListener('visibilitychange', () => {
  if (!session.member) return;
  if (document.hidden) schedule();
  else refresh();
});

// A sign-out in another tab removes the kept record: this tab follows.
window.addEventListener('storage', (event) => {
  if (isStorageKey(event.key) && event.newValue === null && session.member && session.kept) {
    showSignIn();
    tell(ui.signInMessage, 'Signed out in another tab.');
  }
});

ui.signInForm.addEventListener('submit', (event) => {
  event.preventDefault();
  whileBusy(ui.signInSubmit, signIn);
});
ui.addTaskForm.addEventListener('submit', (event) => {
  event.preventDefault();
  whileBusy(ui.addTaskSubmit, addTask);
});
for (const radio of document.getElementsByName('kind')) radio.addEventListener('change', showKind);
ui.signOut.addEventListener('click', signOut);
ui.refresh.addEventListener('click', () => whileBusy(ui.refresh, async () => {
  hush(ui.refreshMessage);
  if (await refresh()) tell(ui.refreshMessage, 'Up to date.', 'success');
  else tell(ui.refreshMessage, texts.unreachable, 'error');
}));
ui.tasksFilter.addEventListener('input', () => {
  view.filter = ui.tasksFilter.value;
  render();
});
ui.tasksMore.addEventListener('click', () => {
  view.allTasks = !view.allTasks;
  render();
});
for (const radio of document.getElementsByName('period')) {
  radio.addEventListener('change', () => {
    view.period = radio.value;
    render();
  });
}
for (const radio of document.getElementsByName('whose')) {
  radio.addEventListener('change', () => {
    view.whose = radio.value;
    view.shown = limits.historyPage;
    render();
  });
}
ui.historyEveryone.addEventListener('click', () => {
  view.whose = 'everyone';
  view.shown = limits.historyPage;
  render();
  ui.whoseEveryone.focus();
});
ui.historyMore.addEventListener('click', showMore);

session.member = loadMember();
if (session.member) showApp();
else showSignIn();
performance.measure('tally-init', 'tally-start');
