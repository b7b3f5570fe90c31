// Tally's browser front end: sign-in, activities, history and the points board.
// Everything the service sends is put into the page with textContent and DOM
// calls, never as markup, so names cannot inject elements or scripts.
'use strict';

(() => {
  const storageKey = 'tally.member';
  const svgNs = 'http://www.w3.org/2000/svg';

  const byId = (id) => document.getElementById(id);
  const ui = {
    status: byId('status'),
    memberBox: byId('member'),
    memberName: byId('member-name'),
    memberRole: byId('member-role'),
    memberPoints: byId('member-points'),
    signOut: byId('sign-out'),
    signIn: byId('sign-in'),
    signInForm: byId('sign-in-form'),
    signInName: byId('sign-in-name'),
    signInPassword: byId('sign-in-password'),
    app: byId('app'),
    welcome: byId('welcome'),
    refresh: byId('refresh'),
    tasks: byId('tasks'),
    tasksEmpty: byId('tasks-empty'),
    addTaskForm: byId('add-task-form'),
    addTaskName: byId('add-task-name'),
    addTaskPoints: byId('add-task-points'),
    board: byId('board'),
    boardEmpty: byId('board-empty'),
    boardNote: byId('board-note'),
    history: byId('history'),
    historyEmpty: byId('history-empty'),
  };

  const texts = {
    unreachable: 'The service cannot be reached. Check the connection and try again.',
    wrongLogin: 'Wrong name or password. Please try again.',
  };

  let member = null;
  let boardEntries = [];
  let boardWidth = 0;
  let statusSerial = 0;

  const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;
  const isInteger = (v) => typeof v === 'number' && Number.isInteger(v);
  const isText = (v) => typeof v === 'string';

  function unexpected(status) {
    return `The service answered in an unexpected way (status ${status}). Please try again.`;
  }

  // Status messages go to one polite live region. Emptying it first and
  // filling it a moment later makes screen readers announce a message again
  // even when it repeats the previous one.
  function say(text, kind = 'info') {
    const serial = ++statusSerial;
    ui.status.textContent = '';
    ui.status.dataset.kind = kind;
    window.setTimeout(() => {
      if (serial === statusSerial) ui.status.textContent = text;
    }, 60);
  }

  // One JSON exchange with the service. A 400 reply is labelled text/plain by
  // the service, so the body is parsed whatever its content type; a reply
  // without body (304) gives null. Network failures reject.
  async function call(method, path, payload) {
    const init = { method, cache: 'no-store', headers: { Accept: 'application/json' } };
    if (payload !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(payload);
    }
    const response = await fetch(path, init);
    const text = await response.text();
    let body = null;
    if (text.trim() !== '') {
      try {
        body = JSON.parse(text);
      } catch {
        body = null;
      }
    }
    return { status: response.status, body };
  }

  // The local time with its offset from UTC, e.g. 2025-03-14T09:30:00+05:30.
  function localTimestamp(date) {
    const pad = (n) => String(n).padStart(2, '0');
    const offset = -date.getTimezoneOffset();
    const sign = offset < 0 ? '-' : '+';
    const abs = Math.abs(offset);
    return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}` +
      `T${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}` +
      `${sign}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`;
  }

  // The member record kept for the tab; the password is never part of it.
  function memberFrom(body) {
    if (!body || !isInteger(body.uid) || !isText(body.name) || !isText(body.role) ||
        !isInteger(body.points)) {
      return null;
    }
    return { uid: body.uid, name: body.name, role: body.role, points: body.points };
  }

  function loadMember() {
    try {
      return memberFrom(JSON.parse(window.sessionStorage.getItem(storageKey) || 'null'));
    } catch {
      return null;
    }
  }

  function saveMember() {
    try {
      window.sessionStorage.setItem(storageKey, JSON.stringify(member));
    } catch {
      // Storage may be unavailable (private mode); the page works without it.
    }
  }

  function forgetMember() {
    try {
      window.sessionStorage.removeItem(storageKey);
    } catch {
      // Nothing was stored if storage is unavailable.
    }
  }

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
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

  function renderMember() {
    ui.memberName.textContent = member.name;
    ui.memberRole.textContent = member.role;
    ui.memberPoints.textContent = String(member.points);
    ui.welcome.textContent = `Hello, ${member.name}`;
  }

  function showSignIn() {
    member = null;
    boardEntries = [];
    ui.app.hidden = true;
    ui.memberBox.hidden = true;
    ui.signIn.hidden = false;
    ui.addTaskForm.hidden = true;
    ui.tasks.replaceChildren();
    ui.history.replaceChildren();
    ui.board.replaceChildren();
    ui.boardNote.hidden = true;
  }

  function showApp() {
    renderMember();
    ui.signIn.hidden = true;
    ui.memberBox.hidden = false;
    ui.app.hidden = false;
    ui.addTaskForm.hidden = member.role === 'user';
  }

  function showEmpty(paragraph, shown, text, isError = false) {
    paragraph.hidden = !shown;
    paragraph.textContent = text;
    paragraph.classList.toggle('error', isError);
  }

  // Activities

  function renderTasks(tasks) {
    ui.tasks.replaceChildren(...tasks.map(taskItem));
  }

  function taskItem(task) {
    const item = element('li', 'task');
    const label = element('div', 'task-label');
    label.append(element('span', 'task-name', task.name),
      element('span', 'task-points', plural(task.points, 'point')));
    const button = element('button', 'done', 'Done');
    button.type = 'button';
    button.setAttribute('aria-label', `Done: ${task.name}`);
    button.addEventListener('click', () => whileBusy(button, () => complete(task)));
    item.append(label, button);
    return item;
  }

  function validTasks(list) {
    return (Array.isArray(list) ? list : [])
      .filter((t) => t && isInteger(t.tid) && isText(t.name) && isInteger(t.points));
  }

  async function loadTasks() {
    const emptyText = 'No activities yet.';
    try {
      const { status, body } = await call('GET', '/getTasks');
      if (status === 200 && body && typeof body === 'object' && 'tasks' in body) {
        const tasks = validTasks(body.tasks);
        renderTasks(tasks);
        showEmpty(ui.tasksEmpty, tasks.length === 0, emptyText);
        return;
      }
      if (status === 404) {
        const tasks = validTasks(body);
        renderTasks(tasks);
        showEmpty(ui.tasksEmpty, true, 'Some activities could not be read.', true);
        return;
      }
      showEmpty(ui.tasksEmpty, true, 'The activities could not be loaded.', true);
    } catch {
      showEmpty(ui.tasksEmpty, true, texts.unreachable, true);
    }
  }

  async function complete(task) {
    const record = {
      uid: member.uid,
      tid: task.tid,
      time: localTimestamp(new Date()),
      pointsGained: task.points,
    };
    try {
      const { status } = await call('POST', '/completeTask', record);
      if (status === 200) {
        member.points += task.points;
        saveMember();
        renderMember();
        say(`Recorded ${task.name}: ${plural(task.points, 'point')} added. ` +
          `You now have ${plural(member.points, 'point')}.`, 'success');
        await Promise.all([loadBoard(), loadHistory()]);
      } else if (status === 304) {
        say(`The service refused to record ${task.name}. No points were added.`, 'error');
      } else if (status === 400) {
        say('The service did not understand that completion.', 'error');
      } else {
        say(unexpected(status), 'error');
      }
    } catch {
      say(texts.unreachable, 'error');
    }
  }

  async function addTask() {
    const name = ui.addTaskName.value.trim();
    const pointsText = ui.addTaskPoints.value.trim();
    const points = Number(pointsText);
    ui.addTaskName.removeAttribute('aria-invalid');
    ui.addTaskPoints.removeAttribute('aria-invalid');
    if (name === '') {
      ui.addTaskName.setAttribute('aria-invalid', 'true');
      ui.addTaskName.focus();
      say('Give the activity a name.', 'error');
      return;
    }
    if (!/^[0-9]+$/.test(pointsText) || points < 1 || points > 1000000) {
      ui.addTaskPoints.setAttribute('aria-invalid', 'true');
      ui.addTaskPoints.focus();
      say('Points must be a whole number from 1 to 1000000.', 'error');
      return;
    }
    try {
      const { status } = await call('POST', '/addTask', { tid: 0, name, points });
      if (status === 200) {
        ui.addTaskForm.reset();
        say(`Added the activity ${name}, worth ${plural(points, 'point')}.`, 'success');
        await loadTasks();
        ui.addTaskName.focus();
      } else if (status === 304) {
        say(`The service could not add the activity ${name}.`, 'error');
      } else if (status === 400) {
        say('The service did not understand that activity.', 'error');
      } else {
        say(unexpected(status), 'error');
      }
    } catch {
      say(texts.unreachable, 'error');
    }
  }

  // History

  function validHistory(list) {
    return (Array.isArray(list) ? list : []).filter((h) => h && isText(h.user) &&
      isText(h.task) && isText(h.time) && isInteger(h.pointsGained));
  }

  // Newest first by the instant each time stands for, so that times written
  // with different offsets compare correctly. Times that do not parse go
  // last; among equal times the later row is taken as the newer.
  function newestFirst(entries) {
    return entries
      .map((entry, index) => ({ entry, index, at: Date.parse(entry.time) }))
      .sort((a, b) => {
        const aValid = !Number.isNaN(a.at);
        const bValid = !Number.isNaN(b.at);
        if (aValid !== bValid) return aValid ? -1 : 1;
        if (aValid && a.at !== b.at) return b.at - a.at;
        return b.index - a.index;
      })
      .map((x) => x.entry);
  }

  const timeFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });

  function historyItem(entry) {
    const item = element('li', 'history-item');
    const what = element('p', 'history-what');
    what.append(element('span', 'history-user', entry.user), ' completed ',
      element('span', 'history-task', entry.task));
    const meta = element('p', 'history-meta');
    const at = Date.parse(entry.time);
    const time = element('time', 'history-time',
      Number.isNaN(at) ? entry.time : timeFormat.format(new Date(at)));
    if (!Number.isNaN(at)) time.dateTime = entry.time;
    meta.append(time, element('span', 'history-points', plural(entry.pointsGained, 'point')));
    item.append(what, meta);
    return item;
  }

  async function loadHistory() {
    try {
      const { status, body } = await call('GET', '/getHistory');
      if (status === 200 && body && typeof body === 'object' && 'history' in body) {
        const entries = newestFirst(validHistory(body.history));
        ui.history.replaceChildren(...entries.map(historyItem));
        showEmpty(ui.historyEmpty, entries.length === 0, 'No completions yet.');
        return;
      }
      ui.history.replaceChildren();
      showEmpty(ui.historyEmpty, true, 'The history could not be loaded.', true);
    } catch {
      showEmpty(ui.historyEmpty, true, texts.unreachable, true);
    }
  }

  // Points board: a horizontal bar chart in SVG, drawn at the width of its
  // box in CSS pixels so that text keeps its size on a phone.

  function svg(tag, attributes, text) {
    const node = document.createElementNS(svgNs, tag);
    for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, String(value));
    if (text !== undefined) node.textContent = text;
    return node;
  }

  const isSelf = (entry) => member !== null && member.role === 'user' && entry.name === member.name;

  function drawBoard() {
    boardWidth = ui.board.clientWidth;
    ui.boardNote.hidden = !boardEntries.some(isSelf);
    if (boardEntries.length === 0) {
      ui.board.replaceChildren();
      return;
    }
    const width = Math.max(200, boardWidth);
    const rowHeight = 50;
    const barTop = 22;
    const barHeight = 20;
    const maxDigits = Math.max(...boardEntries.map((e) => String(e.points).length));
    const numberRoom = 12 + 10 * maxDigits;
    const barRoom = Math.max(40, width - numberRoom);
    const most = Math.max(1, ...boardEntries.map((e) => e.points));
    const height = rowHeight * boardEntries.length;
    const summary = 'Points board: ' +
      boardEntries.map((e) => `${e.name} ${plural(e.points, 'point')}`).join(', ');

    const chart = svg('svg', {
      class: 'chart', width, height, viewBox: `0 0 ${width} ${height}`,
      role: 'img', 'aria-label': summary,
    });
    chart.append(svg('title', {}, summary));
    boardEntries.forEach((entry, i) => {
      const top = i * rowHeight;
      const bar = entry.points > 0 ? Math.max(3, Math.round((entry.points / most) * barRoom)) : 0;
      const row = svg('g', { class: isSelf(entry) ? 'bar-row self' : 'bar-row' });
      row.append(
        svg('text', { class: 'bar-name', x: 0, y: top + 15 }, entry.name),
        svg('rect', { class: 'bar', x: 0, y: top + barTop, width: bar, height: barHeight, rx: 3 }),
        svg('text', {
          class: 'bar-value', x: bar + 8, y: top + barTop + barHeight / 2,
          'dominant-baseline': 'central',
        }, String(entry.points)));
      chart.append(row);
    });
    ui.board.replaceChildren(chart);
  }

  function validBoard(list) {
    return (Array.isArray(list) ? list : [])
      .filter((e) => e && isText(e.name) && isInteger(e.points));
  }

  // The board holds the stored points of every member of role "user"; a
  // signed-in user's own entry corrects points that changed elsewhere.
  function reconcilePoints() {
    if (!member || member.role !== 'user') return;
    const own = boardEntries.filter((e) => e.name === member.name);
    if (own.length === 1 && own[0].points !== member.points) {
      member.points = own[0].points;
      saveMember();
      renderMember();
    }
  }

  async function loadBoard() {
    try {
      const { status, body } = await call('GET', '/getUserPoints');
      if (status === 200 && body && typeof body === 'object' && 'userPoints' in body) {
        boardEntries = validBoard(body.userPoints);
        drawBoard();
        reconcilePoints();
        showEmpty(ui.boardEmpty, boardEntries.length === 0, 'No members on the board yet.');
        return;
      }
      if (status === 404) {
        boardEntries = validBoard(body);
        drawBoard();
        showEmpty(ui.boardEmpty, true, 'Some members could not be read.', true);
        return;
      }
      boardEntries = [];
      drawBoard();
      showEmpty(ui.boardEmpty, true, 'The points board could not be loaded.', true);
    } catch {
      showEmpty(ui.boardEmpty, true, texts.unreachable, true);
    }
  }

  function loadAll() {
    return Promise.all([loadTasks(), loadBoard(), loadHistory()]);
  }

  // Signing in and out

  async function signIn() {
    const name = ui.signInName.value.trim();
    const password = ui.signInPassword.value;
    if (name === '' || password === '') {
      (name === '' ? ui.signInName : ui.signInPassword).focus();
      say('Enter your name and your password.', 'error');
      return;
    }
    try {
      const { status, body } = await call('POST', '/login', { name, password });
      if (status === 200 && memberFrom(body)) {
        member = memberFrom(body);
        saveMember();
        ui.signInForm.reset();
        showApp();
        ui.welcome.focus();
        say(`Signed in as ${member.name}.`, 'success');
        await loadAll();
      } else if (status === 404) {
        ui.signInPassword.value = '';
        ui.signInPassword.focus();
        say(texts.wrongLogin, 'error');
      } else if (status === 400) {
        say('The service did not understand the sign-in request.', 'error');
      } else {
        say(unexpected(status), 'error');
      }
    } catch {
      say(texts.unreachable, 'error');
    }
  }

  function signOut() {
    const name = member ? member.name : '';
    forgetMember();
    showSignIn();
    ui.signInName.focus();
    say(name ? `Signed out. Goodbye, ${name}.` : 'Signed out.');
  }

  const signInButton = byId('sign-in-submit');
  ui.signInForm.addEventListener('submit', (event) => {
    event.preventDefault();
    whileBusy(signInButton, signIn);
  });
  const addButton = byId('add-task-submit');
  ui.addTaskForm.addEventListener('submit', (event) => {
    event.preventDefault();
    whileBusy(addButton, addTask);
  });
  ui.signOut.addEventListener('click', signOut);
  ui.refresh.addEventListener('click', () => whileBusy(ui.refresh, loadAll));
  new ResizeObserver(() => {
    if (ui.board.clientWidth !== boardWidth) drawBoard();
  }).observe(ui.board);

  member = loadMember();
  if (member) {
    showApp();
    loadAll();
  } else {
    showSignIn();
  }
})();
