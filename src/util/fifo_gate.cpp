#include "util/fifo_gate.h"

#include <cassert>

namespace tally::util {

FifoGate::Turn FifoGate::enter() {
  std::unique_lock lock(mutex_);
  // A free turn goes to a newcomer only when nobody is waiting for it:
  // otherwise the newcomer would pass the queue.
  if (free_ > 0 && waiters_.empty()) {
    --free_;
    return Turn(this);
  }
  Waiter self;
  waiters_.push_back(&self);
  self.wake.wait(lock, [&] { return self.admitted; });
  return Turn(this);
}

std::size_t FifoGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void FifoGate::leave() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    assert(free_ < limit_ && "a turn is given back only by the one who holds it");
    ++free_;
    return;
  }
  // Nobody waits while a turn is free: a newcomer would have taken it.
  assert(free_ == 0);
  // The turn passes straight to the oldest waiter, which is off the queue
  // before it wakes, so no newcomer can take it in between.
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->admitted = true;
  next->wake.notify_one();
}

}  // namespace tally::util
