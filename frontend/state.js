// Owns what the modules share: the signed-in record, the lists last received,
// what each view shows, and the page's element handles.

export const limits = { refreshMs: 20000, longestWaitMs: 300000, messageMs: 5000,
  confirmMs: 3000, historyPage: 50, nameLimit: 64, pointsLimit: 1000000, shortList: 8 };

// The activity tally-admin records point adjustments under; never offered.
export const adjustmentName = 'Points adjustment';
export const isAdjustment = (t) => t.name === adjustmentName && t.points === 0;

export const ui = {};
for (const el of document.querySelectorAll('[id]')) {
  ui[el.id.replace(/-(\w)/g, (_, c) => c.toUpperCase())] = el;
}

// `member`: the signed-in record (never the password) with `seen`, the board's
// names as last read; `serial` tells late replies of an earlier sign-in apart.
export const session = { member: null, kept: false, serial: 0 };
export const data = { tasks: [], board: [], history: [] };
export const problems = { tasks: '', board: '', history: '' };
export const view = { period: 'all', whose: 'everyone', shown: limits.historyPage, filter: '',
  allTasks: false };

export const onBoard = () => session.member !== null && session.member.role === 'user';
