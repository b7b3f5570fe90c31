// Tally's browser front end: sign-in, activities, the points board with its
// periods and streaks, the history, and a live refresh of all three.
// Everything the service sends is put into the page with textContent and DOM
// calls, never as markup, so names cannot inject elements or scripts.
'use strict';

(() => {
  // Script time of the first render is read back from these entries.
  performance.mark('tally-start');

  const storageKey = 'tally.member';
  const refreshMs = 20000;
  const longestWaitMs = 300000;
  const messageMs = 5000;
  const confirmMs = 3000;
  const historyPage = 50;
  const nameLimit = 64;
  const pointsLimit = 1000000;

  const byId = (id) => document.getElementById(id);
  const ui = {};
  for (const id of ['status', 'member', 'member-name', 'member-role', 'member-points',
    'member-points-box', 'sign-out', 'sign-in', 'sign-in-form', 'sign-in-name', 'sign-in-password',
    'keep', 'sign-in-submit', 'sign-in-message', 'app', 'welcome', 'welcome-message', 'live-message',
    'refresh', 'refresh-message', 'tasks', 'tasks-empty', 'add-task-form', 'add-task-name',
    'add-task-name-error', 'add-task-points', 'add-task-points-error', 'add-task-submit',
    'add-task-message', 'period-note', 'role-note', 'board', 'board-empty', 'history-title',
    'history-member', 'history-member-text', 'history-everyone', 'history', 'history-empty',
    'history-count', 'history-more']) {
    ui[id.replace(/-(\w)/g, (_, c) => c.toUpperCase())] = byId(id);
  }

  const texts = {
    unreachable: 'The service cannot be reached. Check the connection and try again.',
    wrongLogin: 'Wrong name or password. Please try again.',
    periodAll: 'All time shows the points the service holds for each member.',
    periodCount: 'Period totals count the completions in the history, each at the points the ' +
      'history shows.',
  };

  // The signed-in record (never the password), whether it is kept on this
  // device, and a serial that tells late replies of an earlier sign-in apart.
  let member = null;
  let kept = false;
  let signInSerial = 0;
  // The last lists the service gave; a failed refresh keeps them on screen.
  const data = { tasks: [], board: [], history: [] };
  const problems = { tasks: '', board: '', history: '' };
  // The text of each list as last received: an unchanged list keeps its
  // array, so the history is not drawn again (and its focus not lost).
  const received = { tasks: '', board: '', history: '' };
  const view = { period: 'all', whose: 'everyone', shown: historyPage };

  const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;
  const isInteger = (v) => typeof v === 'number' && Number.isInteger(v);
  const isText = (v) => typeof v === 'string';
  const unexpected = (status) =>
    `The service answered in an unexpected way (status ${status}). Please try again.`;

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // Replaces a list's children only when they differ, and gives focus back to
  // an element that was moved, so a refresh never throws a keyboard user out.
  function setChildren(parent, nodes) {
    const now = parent.children;
    if (now.length === nodes.length && nodes.every((n, i) => now[i] === n)) return;
    const focused = document.activeElement;
    parent.replaceChildren(...nodes);
    if (focused && focused.isConnected && document.activeElement !== focused) {
      focused.focus({ preventScroll: true });
    }
  }

  // Feedback

  // The one polite live region. A repeated text gets a no-break space added,
  // so that screen readers announce it again.
  function announce(text) {
    ui.status.textContent = ui.status.textContent === text ? `${text}\u00a0` : text;
  }

  // A message shown next to what was pressed, scrolled into view if it falls
  // below the edge, and announced. Errors stay until the action is tried
  // again; everything else clears itself.
  const clearTimers = new Map();
  function tell(place, text, kind = 'info') {
    window.clearTimeout(clearTimers.get(place));
    place.textContent = text;
    place.dataset.kind = kind;
    if (place !== ui.liveMessage) place.scrollIntoView({ block: 'nearest' });
    announce(text);
    if (kind !== 'error') {
      clearTimers.set(place, window.setTimeout(() => hush(place), messageMs));
    }
  }

  function hush(place) {
    window.clearTimeout(clearTimers.get(place));
    place.textContent = '';
  }

  // A button that ignores presses while its request runs. It stays focusable
  // (aria-disabled rather than disabled) so keyboard focus does not jump away.
  async function whileBusy(button, work) {
    if (button.getAttribute('aria-disabled') === 'true') return;
    button.setAttribute('aria-disabled', 'true');
    try {
      await work();
    } finally {
      button.removeAttribute('aria-disabled');
    }
  }

  // Talking to the service

  // One JSON exchange. A 400 reply is labelled text/plain by the service, so
  // the body is parsed whatever its content type; a reply without body (304)
  // gives null. Network failures reject.
  async function call(method, path, payload) {
    const init = { method, cache: 'no-store', headers: { Accept: 'application/json' } };
    if (payload !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(payload);
    }
    const response = await fetch(path, init);
    const text = await response.text();
    let body = null;
    try {
      body = text.trim() === '' ? null : JSON.parse(text);
    } catch {
      body = null;
    }
    return { status: response.status, body };
  }

  // A proxy in front of the service answers these while the service is down.
  const isGone = (status) => status === 502 || status === 503 || status === 504;

  // The local time with its offset from UTC, e.g. 2025-03-14T09:30:00+05:30.
  function localTimestamp(date) {
    const pad = (n) => String(n).padStart(2, '0');
    const offset = -date.getTimezoneOffset();
    const abs = Math.abs(offset);
    return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}` +
      `T${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}` +
      `${offset < 0 ? '-' : '+'}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`;
  }

  // The signed-in record

  function memberFrom(body) {
    if (!body || !isInteger(body.uid) || !isText(body.name) || !isText(body.role) ||
        !isInteger(body.points)) {
      return null;
    }
    return { uid: body.uid, name: body.name, role: body.role, points: body.points };
  }

  // Kept: localStorage, shared by the browser's tabs until sign-out. Not
  // kept: sessionStorage, which lasts as long as the tab. Storage may be
  // unavailable (private modes); the page then works without it.
  function storages() {
    try {
      return { local: window.localStorage, session: window.sessionStorage };
    } catch {
      return null;
    }
  }

  function loadMember() {
    const s = storages();
    if (!s) return null;
    for (const [store, isKept] of [[s.local, true], [s.session, false]]) {
      try {
        const found = memberFrom(JSON.parse(store.getItem(storageKey) || 'null'));
        if (found) {
          kept = isKept;
          return found;
        }
      } catch {
        store.removeItem(storageKey);
      }
    }
    return null;
  }

  function saveMember() {
    const s = storages();
    if (!s) return;
    try {
      (kept ? s.session : s.local).removeItem(storageKey);
      (kept ? s.local : s.session).setItem(storageKey, JSON.stringify(member));
    } catch {
      // A full or refused storage only costs the sign-in its memory.
    }
  }

  function forgetMember() {
    const s = storages();
    if (!s) return;
    s.local.removeItem(storageKey);
    s.session.removeItem(storageKey);
  }

  const onBoard = () => member !== null && member.role === 'user';

  function renderMember() {
    ui.memberName.textContent = member.name;
    ui.memberRole.textContent = member.role;
    ui.memberPoints.textContent = String(member.points);
    ui.memberPointsBox.hidden = !onBoard();
    ui.welcome.textContent = `Hello, ${member.name}`;
    ui.roleNote.hidden = onBoard();
    ui.roleNote.textContent = onBoard() ? '' : `You are signed in with the role ${member.role}. ` +
      'The board lists members of the role user only, so you are not on it; ' +
      'your completions still show in the history.';
  }

  // Activities

  const taskNodes = new Map();

  function taskNode(task) {
    let node = taskNodes.get(task.tid);
    if (!node) {
      const item = element('li', 'task');
      const row = element('div', 'task-row');
      const label = element('div', 'task-label');
      const name = element('span', 'task-name');
      const points = element('span', 'task-points');
      const button = element('button', 'done', 'Done');
      const message = element('p', 'message');
      button.type = 'button';
      label.append(name, points);
      row.append(label, button);
      item.append(row, message);
      node = { item, name, points, button, message, task };
      button.addEventListener('click', () => complete(node));
      taskNodes.set(task.tid, node);
    }
    node.task = task;
    node.name.textContent = task.name;
    node.points.textContent = plural(task.points, 'point');
    node.button.setAttribute('aria-label', `Done: ${task.name}`);
    return node;
  }

  function renderTasks() {
    const nodes = data.tasks.map(taskNode);
    const live = new Set(data.tasks.map((t) => t.tid));
    for (const tid of [...taskNodes.keys()]) if (!live.has(tid)) taskNodes.delete(tid);
    setChildren(ui.tasks, nodes.map((n) => n.item));
    showEmpty(ui.tasksEmpty, problems.tasks || (data.tasks.length ? '' : 'No activities yet.'),
      problems.tasks !== '');
  }

  // The Done button itself turns into the confirmation for a moment and
  // takes no second press meanwhile, so a double tap records once.
  async function complete(node) {
    const { button, message, task } = node;
    if (button.dataset.state) return;
    button.dataset.state = 'busy';
    button.setAttribute('aria-disabled', 'true');
    hush(message);
    const serial = signInSerial;
    let confirmed = false;
    try {
      const { status } = await call('POST', '/completeTask', {
        uid: member.uid, tid: task.tid, time: localTimestamp(new Date()), pointsGained: task.points,
      });
      if (serial !== signInSerial) return;
      if (status === 200) {
        confirmed = true;
        member.points += task.points;
        saveMember();
        renderMember();
        button.textContent = `+${task.points} recorded`;
        button.dataset.state = 'confirmed';
        announce(`Recorded ${task.name}: ${plural(task.points, 'point')} added. ` +
          `You now have ${plural(member.points, 'point')}.`);
        window.setTimeout(() => {
          button.textContent = 'Done';
          delete button.dataset.state;
          button.removeAttribute('aria-disabled');
        }, confirmMs);
        refresh();
      } else if (status === 304) {
        tell(message, `The service refused to record ${task.name}. No points were added.`, 'error');
      } else if (status === 400) {
        tell(message, 'The service did not understand that completion.', 'error');
      } else {
        tell(message, unexpected(status), 'error');
      }
    } catch {
      tell(message, texts.unreachable, 'error');
    } finally {
      if (!confirmed) {
        delete button.dataset.state;
        button.removeAttribute('aria-disabled');
      }
    }
  }

  // The same limits as tally-admin sets for names and points.
  function nameProblem(name) {
    if (name === '') return 'Give the activity a name.';
    if (/^\s|\s$/.test(name)) return 'Remove the blanks at the start or end of the name.';
    if ([...name].length > nameLimit) return `The name may have at most ${nameLimit} characters.`;
    if (/[\u0000-\u001f\u007f-\u009f]/.test(name)) return 'The name must not hold control characters.';
    return '';
  }

  function pointsProblem(text) {
    if (!/^[0-9]+$/.test(text) || Number(text) < 1 || Number(text) > pointsLimit) {
      return 'Points must be a whole number from 1 to 1,000,000.';
    }
    return '';
  }

  function fieldCheck(input, errorPlace, problem) {
    if (problem) {
      input.setAttribute('aria-invalid', 'true');
      tell(errorPlace, problem, 'error');
    } else {
      input.removeAttribute('aria-invalid');
      hush(errorPlace);
    }
    return problem === '';
  }

  async function addTask() {
    const name = ui.addTaskName.value;
    const pointsText = ui.addTaskPoints.value.trim();
    hush(ui.addTaskMessage);
    const nameOk = fieldCheck(ui.addTaskName, ui.addTaskNameError, nameProblem(name));
    const pointsOk = fieldCheck(ui.addTaskPoints, ui.addTaskPointsError, pointsProblem(pointsText));
    if (!nameOk || !pointsOk) {
      (nameOk ? ui.addTaskPoints : ui.addTaskName).focus();
      return;
    }
    const points = Number(pointsText);
    try {
      const { status } = await call('POST', '/addTask', { tid: 0, name, points });
      if (status === 200) {
        ui.addTaskForm.reset();
        tell(ui.addTaskMessage, `Added the activity ${name}, worth ${plural(points, 'point')}.`, 'success');
        ui.addTaskName.focus();
        await refresh();
      } else if (status === 304) {
        tell(ui.addTaskMessage, `The service could not add the activity ${name}.`, 'error');
      } else if (status === 400) {
        tell(ui.addTaskMessage, 'The service did not understand that activity.', 'error');
      } else {
        tell(ui.addTaskMessage, unexpected(status), 'error');
      }
    } catch {
      tell(ui.addTaskMessage, texts.unreachable, 'error');
    }
  }

  // Days in local time

  const dayOf = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate());
  const addDays = (d, n) => new Date(d.getFullYear(), d.getMonth(), d.getDate() + n);
  const dayKey = (d) => `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;

  // Weeks begin on Monday. Each period runs from its first day up to the
  // first day of the next one.
  function periodSpan(period, now) {
    if (period === 'week') {
      const start = addDays(now, -((now.getDay() + 6) % 7));
      return [start, addDays(start, 7)];
    }
    return [new Date(now.getFullYear(), now.getMonth(), 1),
      new Date(now.getFullYear(), now.getMonth() + 1, 1)];
  }

  // Days in a row with a completion, up to today; a run that reached
  // yesterday still counts until today is over.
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

  // Points board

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
        if (h.date && h.date >= start && h.date < end) {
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

  function renderBoard(now) {
    const days = new Map();
    for (const h of data.history) {
      if (!h.date) continue;
      if (!days.has(h.user)) days.set(h.user, new Set());
      days.get(h.user).add(dayKey(h.date));
    }
    const rows = rankedBoard(now);
    const most = Math.max(1, ...rows.map((r) => r.points));
    const seen = new Map();
    const nodes = rows.map((r) => {
      const n = (seen.get(r.name) || 0) + 1;
      seen.set(r.name, n);
      const node = boardNode(`${n}\u0000${r.name}`);
      const self = onBoard() && r.name === member.name;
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
    ui.periodNote.textContent = view.period === 'all' ? texts.periodAll : texts.periodCount;
    showEmpty(ui.boardEmpty, problems.board || (rows.length ? '' : 'No members on the board yet.'),
      problems.board !== '');
  }

  // The board holds the stored points of every member of role "user"; a
  // signed-in user's own entry corrects points that changed elsewhere.
  function reconcilePoints() {
    if (!onBoard()) return;
    const own = data.board.filter((e) => e.name === member.name);
    if (own.length === 1 && own[0].points !== member.points) {
      member.points = own[0].points;
      saveMember();
      renderMember();
    }
  }

  // History

  // The parts of the reader's own date format, joined by blanks, so that a
  // heading reads the same whatever punctuation the browser's format uses.
  const dayFormat = new Intl.DateTimeFormat(undefined,
    { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });
  const dayHeading = (date) => dayFormat.formatToParts(date)
    .filter((p) => p.type !== 'literal').map((p) => p.value).join(' ');
  const clockTime = new Intl.DateTimeFormat(undefined, { timeStyle: 'short' });

  // Newest first by the instant each time stands for, so that times written
  // with different offsets compare correctly. Times that do not parse go
  // last; among equal times the later row is taken as the newer.
  function newestFirst(entries) {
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
    what.append(element('span', 'history-user', entry.user), ' completed ',
      element('span', 'history-task', entry.task));
    const meta = element('p', 'history-meta');
    const time = element('time', 'history-time', entry.date ? clockTime.format(entry.date) : entry.time);
    if (entry.date) time.dateTime = entry.time;
    meta.append(time, element('span', 'history-points', plural(entry.pointsGained, 'point')));
    item.append(what, meta);
    return item;
  }

  function historyWanted() {
    if (view.whose === 'everyone') return data.history;
    const name = view.whose === 'mine' ? member.name : view.whose.name;
    return data.history.filter((h) => h.user === name);
  }

  let drawnHistory = null;

  function renderHistory(now) {
    const whose = typeof view.whose === 'object' ? `member ${view.whose.name}` : view.whose;
    const drawing = [whose, view.shown, dayKey(now), problems.history];
    if (drawnHistory && drawnHistory.list === data.history &&
        drawing.every((v, i) => v === drawnHistory.drawing[i])) {
      return;
    }
    drawnHistory = { list: data.history, drawing };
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
    const other = typeof view.whose === 'object';
    ui.historyMember.hidden = !other;
    if (other) ui.historyMemberText.textContent = `Showing the completions of ${view.whose.name}.`;
    for (const radio of document.getElementsByName('whose')) radio.checked = radio.value === view.whose;
    ui.historyMore.hidden = list.length <= view.shown;
    ui.historyCount.textContent = list.length > historyPage
      ? `Showing ${Math.min(view.shown, list.length)} of ${list.length}.` : '';
    const empty = view.whose === 'everyone' ? 'No completions yet.' : 'No completions here yet.';
    showEmpty(ui.historyEmpty, problems.history || (list.length ? '' : empty),
      problems.history !== '');
  }

  function showMember(name) {
    view.whose = member && name === member.name ? 'mine' : { name };
    view.shown = historyPage;
    render();
    ui.historyTitle.focus();
  }

  function showMore() {
    const first = view.shown;
    view.shown += historyPage;
    render();
    const items = ui.history.querySelectorAll('.history-item');
    if (items[first]) items[first].focus();
  }

  function showEmpty(paragraph, text, isError) {
    paragraph.hidden = text === '';
    paragraph.textContent = text;
    paragraph.classList.toggle('error', isError);
  }

  function render() {
    const start = performance.now();
    const now = new Date();
    renderTasks();
    renderBoard(now);
    renderHistory(now);
    performance.measure('tally-render', { start });
  }

  // Loading and the live refresh

  const validTasks = (list) => (Array.isArray(list) ? list : [])
    .filter((t) => t && isInteger(t.tid) && isText(t.name) && isInteger(t.points));
  const validBoard = (list) => (Array.isArray(list) ? list : [])
    .filter((e) => e && isText(e.name) && isInteger(e.points));
  const validHistory = (list) => (Array.isArray(list) ? list : []).filter((h) => h &&
    isText(h.user) && isText(h.task) && isText(h.time) && isInteger(h.pointsGained));

  // Each listing: the path, the member of a good reply that holds the list,
  // how to keep it, and what to say when only part of it could be read.
  const sources = [
    ['tasks', '/getTasks', 'tasks', validTasks, 'Some activities could not be read.',
      'The activities could not be loaded.'],
    ['board', '/getUserPoints', 'userPoints', validBoard, 'Some members could not be read.',
      'The points board could not be loaded.'],
    ['history', '/getHistory', 'history', (l) => newestFirst(validHistory(l)),
      'Some completions could not be read.', 'The history could not be loaded.'],
  ];

  // Fetches the three listings at once and draws them together. Gives false
  // when the service could not be reached; the lists on screen then stay.
  async function loadAll() {
    const serial = signInSerial;
    const replies = await Promise.allSettled(sources.map(([, path]) => call('GET', path)));
    if (serial !== signInSerial) return true;
    if (replies.some((r) => r.status === 'rejected' || isGone(r.value.status))) return false;
    replies.forEach(({ value: { status, body } }, i) => {
      const [key, , field, keep, partial, failed] = sources[i];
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
        problems[key] = failed;
      }
    });
    render();
    reconcilePoints();
    return true;
  }

  // The refresh runs every 20 s while the page is visible, at once when it
  // becomes visible again, and never while hidden. Only one runs at a time:
  // a call during a run asks for one more run after it. While the service
  // cannot be reached, the wait doubles after each failure, up to 5 min.
  const live = { timer: 0, running: null, again: false, failures: 0 };

  function nextWait() {
    return live.failures === 0 ? refreshMs : Math.min(refreshMs * 2 ** live.failures, longestWaitMs);
  }

  function schedule() {
    window.clearTimeout(live.timer);
    live.timer = 0;
    if (member && !document.hidden) live.timer = window.setTimeout(refresh, nextWait());
  }

  function refresh() {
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

  function showConnection(reached) {
    if (!member) return;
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

  document.addEventListener('visibilitychange', () => {
    if (!member) return;
    if (document.hidden) schedule();
    else refresh();
  });

  // A sign-out in another tab removes the kept record: this tab follows.
  window.addEventListener('storage', (event) => {
    if (event.key === storageKey && event.newValue === null && member && kept) {
      showSignIn();
      tell(ui.signInMessage, 'Signed out in another tab.');
    }
  });

  // Signing in and out

  function showSignIn() {
    member = null;
    signInSerial += 1;
    schedule();
    live.failures = 0;
    for (const key of Object.keys(data)) {
      data[key] = [];
      received[key] = '';
    }
    drawnHistory = null;
    taskNodes.clear();
    boardNodes.clear();
    view.whose = 'everyone';
    view.shown = historyPage;
    ui.app.hidden = true;
    ui.member.hidden = true;
    ui.signIn.hidden = false;
    ui.addTaskForm.hidden = true;
    ui.tasks.replaceChildren();
    ui.history.replaceChildren();
    ui.board.replaceChildren();
    for (const p of [ui.tasksEmpty, ui.boardEmpty, ui.historyEmpty]) p.hidden = true;
    hush(ui.liveMessage);
  }

  function showApp() {
    signInSerial += 1;
    renderMember();
    ui.signIn.hidden = true;
    ui.member.hidden = false;
    ui.app.hidden = false;
    ui.addTaskForm.hidden = member.role === 'user';
    if (!document.hidden) refresh();
  }

  async function signIn() {
    const name = ui.signInName.value.trim();
    const password = ui.signInPassword.value;
    hush(ui.signInMessage);
    if (name === '' || password === '') {
      (name === '' ? ui.signInName : ui.signInPassword).focus();
      tell(ui.signInMessage, 'Enter your name and your password.', 'error');
      return;
    }
    try {
      const { status, body } = await call('POST', '/login', { name, password });
      if (status === 200 && memberFrom(body)) {
        member = memberFrom(body);
        kept = ui.keep.checked;
        saveMember();
        ui.signInForm.reset();
        showApp();
        ui.welcome.focus();
        tell(ui.welcomeMessage, `Signed in as ${member.name}.`, 'success');
        await live.running;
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

  function signOut() {
    const name = member ? member.name : '';
    forgetMember();
    showSignIn();
    ui.signInName.focus();
    tell(ui.signInMessage, name ? `Signed out. Goodbye, ${name}.` : 'Signed out.');
  }

  ui.signInForm.addEventListener('submit', (event) => {
    event.preventDefault();
    whileBusy(ui.signInSubmit, signIn);
  });
  ui.addTaskForm.addEventListener('submit', (event) => {
    event.preventDefault();
    whileBusy(ui.addTaskSubmit, addTask);
  });
  ui.signOut.addEventListener('click', signOut);
  ui.refresh.addEventListener('click', () => whileBusy(ui.refresh, async () => {
    hush(ui.refreshMessage);
    if (await refresh()) tell(ui.refreshMessage, 'Up to date.', 'success');
    else tell(ui.refreshMessage, texts.unreachable, 'error');
  }));
  for (const radio of document.getElementsByName('period')) {
    radio.addEventListener('change', () => {
      view.period = radio.value;
      render();
    });
  }
  for (const radio of document.getElementsByName('whose')) {
    radio.addEventListener('change', () => {
      view.whose = radio.value;
      view.shown = historyPage;
      render();
    });
  }
  ui.historyEveryone.addEventListener('click', () => {
    view.whose = 'everyone';
    view.shown = historyPage;
    render();
    byId('whose-everyone').focus();
  });
  ui.historyMore.addEventListener('click', showMore);

  member = loadMember();
  if (member) showApp();
  else showSignIn();
  performance.measure('tally-init', 'tally-start');
})();
