#pragma once
// A bound on how many callers run a piece of work at once, the others
// waiting in the order they came (first in, first out).
//
// A caller takes a turn with enter() and gives it back when the Turn ends.
// While fewer than `limit` turns are held, enter() returns at once; past
// that, each caller sleeps on a word of its own (util/wake_word.h) and is
// handed the turn of the next one to end, oldest waiter first, so a release
// wakes one caller, never all of them. On an event loop a waiting caller's
// coroutine is suspended, never its loop's thread.

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>

namespace tally::util {

class FifoGate {
 public:
  // A held turn; ending it hands the turn to the oldest waiter, if any.
  // Move-only.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
      if (gate_ != nullptr) gate_->leave();
    }

   private:
    friend class FifoGate;
    explicit Turn(FifoGate* gate) : gate_(gate) {}
    FifoGate* gate_;
  };

  // `limit` turns at once; a limit of 0 is taken as 1.
  explicit FifoGate(std::size_t limit) : limit_(limit == 0 ? 1 : limit), free_(limit_) {}
  FifoGate(const FifoGate&) = delete;
  FifoGate& operator=(const FifoGate&) = delete;

  // Waits until the caller's turn comes. Safe from any thread. Every Turn
  // must end before the gate is destroyed.
  Turn enter();

  // The callers waiting for a turn now. Safe from any thread.
  std::size_t waiting() const;

 private:
  // Set to 1, under mutex_, once the turn is this waiter's.
  struct Waiter {
    std::atomic<int> admitted{0};
  };

  void leave();

  mutable std::mutex mutex_;
  const std::size_t limit_;
  std::size_t free_;             // turns nobody holds; never above limit_
  std::deque<Waiter*> waiters_;  // oldest first; each lives on its caller's stack
};

}  // namespace tally::util
