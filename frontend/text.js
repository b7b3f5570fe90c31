// Owns the page's words and how names compare: the texts, plurals, the case
// folding that keeps two names apart as tally-admin does, and the name rules.

import { adjustmentName, limits } from './state.js';

export const texts = {
  unreachable: 'The service cannot be reached. Check the connection and try again.',
  wrongLogin: 'Wrong name or password. Please try again.',
  periodAll: 'All time shows the points the service holds for each member.',
  periodCount: 'Period totals count the points earned in the history; spending does not ' +
    'lower them.',
  changed: 'Your account changed; sign in again.',
};

export const plural = (n, word) => `${n} ${word}${n === 1 || n === -1 ? '' : 's'}`;
export const signed = (n) => (n < 0 ? `\u2212${-n}` : `+${n}`);
export const unexpected = (status) =>
  `The service answered in an unexpected way (status ${status}). Please try again.`;

// tally-admin compares names in NFC under Unicode's full case folding. Upper
// then lower case, both locale-free, comes closest of what a browser offers:
// it folds "ß" to "ss", ligatures and final sigma as full folding does, where
// lower case alone does not.
export const nameKey = (s) => s.normalize('NFC').toUpperCase().toLowerCase().normalize('NFC');

// The rules tally-admin sets for an activity's name; `taken` holds the names
// of the activities there are.
export function nameProblem(name, taken) {
  if (name === '') return 'Give the activity a name.';
  if (/^\s|\s$/u.test(name)) return 'Remove the blanks at the start or end of the name.';
  if ([...name].length > limits.nameLimit) {
    return `The name may have at most ${limits.nameLimit} characters.`;
  }
  if (/\p{Cc}/u.test(name)) return 'The name must not hold control characters.';
  if (/\p{Cf}/u.test(name)) return 'The name must not hold invisible characters.';
  const key = nameKey(name);
  if (key === nameKey(adjustmentName)) return `The name ${adjustmentName} is kept for the administrator.`;
  const same = taken.find((t) => nameKey(t) === key);
  if (same !== undefined) return `There is an activity called ${same} already.`;
  return '';
}
