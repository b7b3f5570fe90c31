#pragma once
// A turn that one thread of control holds at a time (a coroutine on a loop,
// or an OS thread elsewhere: util::threadOfControl()), taken again by its
// holder without waiting, and by the others in the order they came, each
// waiting until a deadline through util::sleepWhile. So a holder may suspend
// while it holds the turn, and the coroutines that share its loop thread are
// not taken for it, as they would be by a recursive mutex.

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include "util/wait.h"

namespace tally::util {

class OwnedTurn {
 public:
  // A taken turn, given back when it ends (or at unlock()). Move-only.
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept : turn_(std::exchange(other.turn_, nullptr)) {}
    Held& operator=(Held&& other) noexcept {
      if (this != &other) {
        unlock();
        turn_ = std::exchange(other.turn_, nullptr);
      }
      return *this;
    }
    ~Held() { unlock(); }
    bool owns_lock() const { return turn_ != nullptr; }
    void unlock() {
      if (turn_ != nullptr) std::exchange(turn_, nullptr)->give();
    }

   private:
    friend class OwnedTurn;
    explicit Held(OwnedTurn* turn) : turn_(turn) {}
    OwnedTurn* turn_ = nullptr;
  };

  OwnedTurn() = default;
  OwnedTurn(const OwnedTurn&) = delete;
  OwnedTurn& operator=(const OwnedTurn&) = delete;

  // The turn, once it comes by `deadline`; an empty Held when it did not.
  // Safe from any thread.
  Held take(SteadyTime deadline);

 private:
  struct Waiter {
    const void* who;
    std::atomic<int> granted{0};
  };

  void give();

  std::mutex mu_;
  const void* owner_ = nullptr;
  int depth_ = 0;
  std::deque<Waiter*> waiters_;  // oldest first; each on its caller's stack
};

}  // namespace tally::util
