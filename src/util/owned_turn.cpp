#include "util/owned_turn.h"

#include <algorithm>
#include <cassert>

#include "util/wake_word.h"

namespace tally::util {

OwnedTurn::Held OwnedTurn::take(SteadyTime deadline) {
  const void* me = threadOfControl();
  Waiter waiter{me};
  {
    std::lock_guard lock(mu_);
    if (owner_ == nullptr || owner_ == me) {
      owner_ = me;
      ++depth_;
      return Held(this);
    }
    waiters_.push_back(&waiter);
  }
  (void)sleepWhile(waiter.granted, 0, deadline);
  std::lock_guard lock(mu_);
  // Granted, possibly just after the deadline: then it is held all the same.
  if (waiter.granted.load(std::memory_order_acquire) != 0) return Held(this);
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
  return Held();
}

void OwnedTurn::give() {
  Waiter* next = nullptr;
  {
    std::lock_guard lock(mu_);
    assert(depth_ > 0 && owner_ == threadOfControl() && "only the holder gives the turn back");
    if (--depth_ > 0) return;
    owner_ = nullptr;
    if (waiters_.empty()) return;
    next = waiters_.front();
    waiters_.pop_front();
    owner_ = next->who;
    depth_ = 1;
    next->granted.store(1, std::memory_order_release);
  }
  // Its waiter may return as soon as it sees the word; only the address is
  // used from here on.
  wakeOne(&next->granted);
}

}  // namespace tally::util
