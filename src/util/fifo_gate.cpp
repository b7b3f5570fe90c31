#include "util/fifo_gate.h"

#include <cassert>

#include "util/wake_word.h"

namespace tally::util {

FifoGate::Turn FifoGate::enter() {
  Waiter self;
  {
    std::lock_guard lock(mutex_);
    // A free turn goes to a newcomer only when nobody is waiting for it:
    // otherwise the newcomer would pass the queue.
    if (free_ > 0 && waiters_.empty()) {
      --free_;
      return Turn(this);
    }
    waiters_.push_back(&self);
  }
  // The mutex is not held while asleep: a coroutine may not keep it across
  // its suspension.
  while (self.admitted.load(std::memory_order_acquire) == 0) {
    sleepWhile(self.admitted, 0, std::nullopt);
  }
  return Turn(this);
}

std::size_t FifoGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void FifoGate::leave() {
  const std::atomic<int>* word = nullptr;
  {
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
    word = &next->admitted;
    next->admitted.store(1, std::memory_order_release);
  }
  // Only the word's address is used: the waiter may already have seen it
  // and gone on.
  wakeOne(word);
}

}  // namespace tally::util
