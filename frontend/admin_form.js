// Owns the administrator's form: adding an activity or a reward under the
// rules tally-admin keeps, names compared as it compares them.

import { hush, tell } from './feedback.js';
import { refresh } from './live.js';
import { call } from './service.js';
import { data, limits, ui } from './state.js';
import { nameProblem, plural, unexpected, texts } from './text.js';

const isReward = () => ui.kindReward.checked;

export function showKind() {
  ui.addTaskPointsLabel.textContent = isReward() ? 'Cost in points' : 'Points';
  ui.addTaskSubmit.textContent = isReward() ? 'Add reward' : 'Add activity';
}

function pointsProblem(text) {
  if (!/^[0-9]+$/.test(text) || Number(text) < 1 || Number(text) > limits.pointsLimit) {
    return `${isReward() ? 'The cost' : 'Points'} must be a whole number from 1 to 1,000,000.`;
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

export async function addTask() {
  const name = ui.addTaskName.value.normalize('NFC');
  const pointsText = ui.addTaskPoints.value.trim();
  const reward = isReward();
  hush(ui.addTaskMessage);
  const nameOk = fieldCheck(ui.addTaskName, ui.addTaskNameError,
    nameProblem(name, data.tasks.map((t) => t.name)));
  const pointsOk = fieldCheck(ui.addTaskPoints, ui.addTaskPointsError, pointsProblem(pointsText));
  if (!nameOk || !pointsOk) {
    (nameOk ? ui.addTaskPoints : ui.addTaskName).focus();
    return;
  }
  const amount = Number(pointsText);
  try {
    const { status } = await call('POST', '/addTask',
      { tid: 0, name, points: reward ? -amount : amount });
    if (status === 200) {
      ui.addTaskForm.reset();
      showKind();
      tell(ui.addTaskMessage, reward ? `Added the reward ${name}, costing ${plural(amount, 'point')}.`
        : `Added the activity ${name}, worth ${plural(amount, 'point')}.`, 'success');
      ui.addTaskName.focus();
      await refresh();
    } else if (status === 304) {
      tell(ui.addTaskMessage, `The service could not add the ${reward ? 'reward' : 'activity'} ${name}.`,
        'error');
    } else if (status === 400) {
      tell(ui.addTaskMessage, 'The service did not understand that request.', 'error');
    } else {
      tell(ui.addTaskMessage, unexpected(status), 'error');
    }
  } catch {
    tell(ui.addTaskMessage, texts.unreachable, 'error');
  }
}
