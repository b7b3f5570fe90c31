// Owns what the page says back: elements built from text, the one live
// region, messages beside what was pressed, and busy buttons. Everything the
// service sends goes in with textContent, never as markup.

import { limits, ui } from './state.js';

export function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Replaces a list's children only when they differ, and gives focus back to
// an element that was moved, so a refresh never throws a keyboard user out.
export function setChildren(parent, nodes) {
  const now = parent.children;
  if (now.length === nodes.length && nodes.every((n, i) => now[i] === n)) return;
  const focused = document.activeElement;
  parent.replaceChildren(...nodes);
  if (focused && focused.isConnected && document.activeElement !== focused) {
    focused.focus({ preventScroll: true });
  }
}

// A repeated text gets a no-break space added, so screen readers say it again.
export function announce(text) {
  ui.status.textContent = ui.status.textContent === text ? `${text}\u00a0` : text;
}

// A message shown next to what was pressed, scrolled into view if it falls
// below the edge, and announced. Errors stay until the action is tried again
// or a later refresh succeeds; everything else clears itself.
const clearTimers = new Map();
const errorPlaces = new Set();
export function tell(place, text, kind = 'info') {
  window.clearTimeout(clearTimers.get(place));
  place.textContent = text;
  place.dataset.kind = kind;
  if (place !== ui.liveMessage) place.scrollIntoView({ block: 'nearest' });
  announce(text);
  if (kind === 'error') errorPlaces.add(place);
  else clearTimers.set(place, window.setTimeout(() => hush(place), limits.messageMs));
}

export function hush(place) {
  window.clearTimeout(clearTimers.get(place));
  errorPlaces.delete(place);
  place.textContent = '';
}

// After a refresh that reached the service, old failures are news no more.
export function hushErrors() {
  for (const place of [...errorPlaces]) if (!place.classList.contains('field-error')) hush(place);
}

// A button that ignores presses while its request runs. It stays focusable
// (aria-disabled rather than disabled) so keyboard focus does not jump away.
export async function whileBusy(button, work) {
  if (button.getAttribute('aria-disabled') === 'true') return;
  button.setAttribute('aria-disabled', 'true');
  try {
    await work();
  } finally {
    button.removeAttribute('aria-disabled');
  }
}

export function showEmpty(paragraph, text, isError) {
  paragraph.hidden = text === '';
  paragraph.textContent = text;
  paragraph.classList.toggle('error', isError);
}
