// Owns the rewards: activities worth below 0 points, each with its cost and
// a Spend button that asks once to confirm and is unavailable, with the
// reason, to a member whose points fall short.

import { hush, setChildren, tell } from './feedback.js';
import { label, record, rowNode } from './activities.js';
import { data, session, ui } from './state.js';
import { plural } from './text.js';

export const rewardsOf = (tasks) => tasks.filter((t) => t.points < 0);

const rewardNodes = new Map();

function rewardNode(task) {
  const node = rowNode(rewardNodes, task, 'spend', spend);
  node.note.id = `reward-why-${task.tid}`;
  node.note.className = 'short';
  const price = -task.points;
  node.points.textContent = `costs ${plural(price, 'point')}`;
  const points = session.member.points;
  const short = points !== null && points < price;
  node.note.textContent = short ? `You need ${price - points} more points.` : '';
  node.note.hidden = !short;
  if (short) node.button.setAttribute('aria-describedby', node.note.id);
  else node.button.removeAttribute('aria-describedby');
  if (!node.button.dataset.state) {
    label(node.button, 'Spend', task.name);
    node.button.setAttribute('aria-disabled', String(short));
  }
  return node;
}

export function renderRewards() {
  const rewards = rewardsOf(data.tasks);
  const nodes = rewards.map(rewardNode);
  const live = new Set(rewards.map((t) => t.tid));
  for (const tid of [...rewardNodes.keys()]) if (!live.has(tid)) rewardNodes.delete(tid);
  setChildren(ui.rewards, nodes.map((n) => n.item));
  ui.rewardsCard.hidden = rewards.length === 0;
}

async function spend(node) {
  const { button, message, task } = node;
  const state = button.dataset.state;
  if (state === 'busy' || (!state && button.getAttribute('aria-disabled') === 'true')) return;
  window.clearTimeout(node.timer);
  hush(message);
  const price = -task.points;
  const reset = () => {
    delete button.dataset.state;
    rewardNode(task);
  };
  if (state !== 'ask') {
    label(button, `Spend ${price}?`, task.name, 'ask');
    node.timer = window.setTimeout(reset, 5000);
    return;
  }
  label(button, `Spend ${price}?`, task.name, 'busy');
  const done = await record(task, message);
  reset();
  if (done) tell(message, `\u2212${price} spent on ${task.name}`, 'success');
}

export const forgetRewards = () => rewardNodes.clear();
