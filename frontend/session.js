// Owns the signed-in record: where it is kept, the header that shows it, and
// following the board when an administrator renames or removes the member.

import { data, onBoard, session, ui } from './state.js';
import { isInteger, isText } from './service.js';

const storageKey = 'tally.member';

// The record as login gives it; `points` is null until the board confirms it,
// so a kept sign-in never shows points from an earlier visit.
export function memberFrom(body, withPoints) {
  if (!body || !isInteger(body.uid) || !isText(body.name) || !isText(body.role)) return null;
  if (withPoints && !isInteger(body.points)) return null;
  const seen = Array.isArray(body.seen) && body.seen.every(isText) ? body.seen : null;
  return { uid: body.uid, name: body.name, role: body.role,
    points: withPoints ? body.points : null, seen };
}

// Kept: localStorage, shared by the browser's tabs until sign-out. Not kept:
// sessionStorage, which lasts as long as the tab. Storage may be unavailable
// (private modes); the page then works without it.
function storages() {
  try {
    return { local: window.localStorage, session: window.sessionStorage };
  } catch {
    return null;
  }
}

export function loadMember() {
  const s = storages();
  if (!s) return null;
  for (const [store, isKept] of [[s.local, true], [s.session, false]]) {
    try {
      const found = memberFrom(JSON.parse(store.getItem(storageKey) || 'null'), false);
      if (found) {
        session.kept = isKept;
        return found;
      }
    } catch {
      store.removeItem(storageKey);
    }
  }
  return null;
}

export function saveMember() {
  const s = storages();
  if (!s) return;
  const { uid, name, role, seen } = session.member;
  try {
    (session.kept ? s.session : s.local).removeItem(storageKey);
    (session.kept ? s.local : s.session).setItem(storageKey,
      JSON.stringify({ uid, name, role, seen }));
  } catch {
    // A full or refused storage only costs the sign-in its memory.
  }
}

export function forgetMember() {
  const s = storages();
  if (!s) return;
  s.local.removeItem(storageKey);
  s.session.removeItem(storageKey);
}

export const isStorageKey = (key) => key === storageKey;

export function renderMember() {
  const m = session.member;
  ui.memberName.textContent = m.name;
  ui.memberRole.textContent = m.role;
  ui.memberPoints.textContent = m.points === null ? '\u2026' : String(m.points);
  ui.memberPointsBox.hidden = !onBoard();
  ui.welcome.textContent = `Hello, ${m.name}`;
  ui.roleNote.hidden = onBoard();
  ui.roleNote.textContent = onBoard() ? '' : `You are signed in with the role ${m.role}. The ` +
    'board lists members of the role user only, so you are not on it; your completions still ' +
    'show in the history. Nor can this page see an administrator change your account: sign in ' +
    'again after one does.';
}

// The board carries names and points but no uid. It lists members in the
// order the service stores them, so a member whose name is gone while every
// other entry stands where it stood was renamed to the one new name in their
// place; any other change is taken for a removal or a change of role.
// Gives false when the signed-in member is no longer on the board.
export function followBoard() {
  const m = session.member;
  if (!onBoard()) return true;
  const names = data.board.map((e) => e.name);
  let at = names.indexOf(m.name);
  if (at < 0) {
    const was = m.seen ? m.seen.indexOf(m.name) : -1;
    const renamed = was >= 0 && names.length === m.seen.length &&
      names.every((n, i) => i === was || n === m.seen[i]) && !m.seen.includes(names[was]);
    if (!renamed) return false;
    at = was;
    m.name = names[at];
  }
  const changed = m.points !== data.board[at].points || String(m.seen) !== String(names);
  m.points = data.board[at].points;
  m.seen = names;
  if (changed) saveMember();
  renderMember();
  return true;
}
