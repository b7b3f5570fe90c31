// Owns the exchanges with the service: one JSON call, the shapes of its
// lists, and the local time a completion is recorded at.

// A 400 reply is labelled text/plain by the service, so the body is parsed
// whatever its content type; a reply without body (304) gives null. Network
// failures reject.
export async function call(method, path, payload) {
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
export const isGone = (status) => status === 502 || status === 503 || status === 504;

export const isInteger = (v) => typeof v === 'number' && Number.isInteger(v);
export const isText = (v) => typeof v === 'string';
const listOf = (list, ok) => (Array.isArray(list) ? list : []).filter((e) => e && ok(e));
export const validTasks = (l) => listOf(l, (t) => isInteger(t.tid) && isText(t.name) &&
  isInteger(t.points));
export const validBoard = (l) => listOf(l, (e) => isText(e.name) && isInteger(e.points));
export const validHistory = (l) => listOf(l, (h) => isText(h.user) && isText(h.task) &&
  isText(h.time) && isInteger(h.pointsGained));

// The local time with its offset from UTC, e.g. 2025-03-14T09:30:00+05:30.
export function localTimestamp(date) {
  const pad = (n) => String(n).padStart(2, '0');
  const offset = -date.getTimezoneOffset();
  const abs = Math.abs(offset);
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}` +
    `T${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}` +
    `${offset < 0 ? '-' : '+'}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`;
}

// Days in local time.
export const dayOf = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate());
export const addDays = (d, n) => new Date(d.getFullYear(), d.getMonth(), d.getDate() + n);
export const dayKey = (d) => `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
