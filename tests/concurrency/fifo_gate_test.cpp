// The bound of util::FifoGate: never more turns held than its limit, and the
// waiters let in one by one in the order they came, each only when a held
// turn ends. Every wait here is on a state the test can see, never on time.

#include "util/fifo_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/recording_waits.h"

namespace tally::util {
namespace {

// Waits, without sleeping, until `gate` has `count` callers queued.
void awaitWaiting(const FifoGate& gate, std::size_t count) {
  while (gate.waiting() != count) std::this_thread::yield();
}

// Callers that each take a turn, note that they hold it, and keep it until
// the test lets them go.
class Callers {
 public:
  explicit Callers(FifoGate& gate) : gate_(gate) {}
  ~Callers() {
    {
      std::lock_guard lock(mutex_);
      released_.assign(released_.size(), true);
    }
    changed_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // Starts caller number `size()` and returns once it waits in the gate.
  void startQueued() {
    const std::size_t index = threads_.size();
    const std::size_t queued = gate_.waiting();
    {
      std::lock_guard lock(mutex_);
      released_.push_back(false);
    }
    threads_.emplace_back([this, index] {
      const auto turn = gate_.enter();
      std::unique_lock lock(mutex_);
      order_.push_back(index);
      ++holding_;
      mostHolding_ = std::max(mostHolding_, holding_);
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_[index]; });
      --holding_;
    });
    awaitWaiting(gate_, queued + 1);
  }

  // Ends caller `index`'s turn and waits until it has given it back.
  void release(std::size_t index) {
    {
      std::lock_guard lock(mutex_);
      released_[index] = true;
    }
    changed_.notify_all();
    threads_[index].join();
  }

  // Waits until `count` callers have been let in; gives their order.
  std::vector<std::size_t> awaitAdmitted(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return order_.size() >= count; });
    return order_;
  }

  std::size_t mostHolding() {
    std::lock_guard lock(mutex_);
    return mostHolding_;
  }

 private:
  FifoGate& gate_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> released_;
  std::vector<std::size_t> order_;
  std::size_t holding_ = 0;
  std::size_t mostHolding_ = 0;
  std::vector<std::thread> threads_;
};

TEST(FifoGateTest, TurnsUpToTheLimitAreGivenAtOnce) {
  FifoGate gate(3);
  {
    const auto a = gate.enter();
    const auto b = gate.enter();
    const auto c = gate.enter();
    EXPECT_EQ(gate.waiting(), 0u);
  }
  // The turns came back: three more are free again.
  const auto a = gate.enter();
  const auto b = gate.enter();
  const auto c = gate.enter();
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST(FifoGateTest, PastTheLimitCallersWaitAndEnterInTheOrderTheyCame) {
  constexpr std::size_t kLimit = 2;
  constexpr std::size_t kCallers = 6;
  FifoGate gate(kLimit);
  std::optional<FifoGate::Turn> first(gate.enter());
  std::optional<FifoGate::Turn> second(gate.enter());
  Callers callers(gate);
  for (std::size_t i = 0; i < kCallers; ++i) callers.startQueued();
  EXPECT_EQ(gate.waiting(), kCallers);

  // Each turn that ends lets in exactly the oldest waiter.
  first.reset();
  EXPECT_EQ(callers.awaitAdmitted(1), (std::vector<std::size_t>{0}));
  EXPECT_EQ(gate.waiting(), kCallers - 1);
  second.reset();
  EXPECT_EQ(callers.awaitAdmitted(2), (std::vector<std::size_t>{0, 1}));
  for (std::size_t next = 2; next < kCallers; ++next) {
    EXPECT_EQ(gate.waiting(), kCallers - next);
    callers.release(next - 2);
    EXPECT_EQ(callers.awaitAdmitted(next + 1).back(), next);
  }
  EXPECT_EQ(callers.awaitAdmitted(kCallers), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(gate.waiting(), 0u);
  EXPECT_EQ(callers.mostHolding(), kLimit);
}

TEST(FifoGateTest, ANewcomerQueuesBehindTheWaiters) {
  FifoGate gate(1);
  std::optional<FifoGate::Turn> held(gate.enter());
  Callers callers(gate);
  callers.startQueued();
  callers.startQueued();
  // The ended turn is handed to caller 0 directly; a caller coming now
  // finds no free turn and queues behind caller 1.
  held.reset();
  EXPECT_EQ(callers.awaitAdmitted(1), (std::vector<std::size_t>{0}));
  callers.startQueued();
  callers.release(0);
  EXPECT_EQ(callers.awaitAdmitted(2), (std::vector<std::size_t>{0, 1}));
  callers.release(1);
  EXPECT_EQ(callers.awaitAdmitted(3), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(callers.mostHolding(), 1u);
}

TEST(FifoGateTest, ALimitOfZeroAllowsOneTurn) {
  FifoGate gate(0);
  std::optional<FifoGate::Turn> held(gate.enter());
  Callers callers(gate);
  callers.startQueued();
  EXPECT_EQ(gate.waiting(), 1u);
  held.reset();
  EXPECT_EQ(callers.awaitAdmitted(1), (std::vector<std::size_t>{0}));
}

// On an event loop a waiter must leave its thread to the loop: it sleeps
// through the thread's waits (a suspended coroutine there), never on a lock
// or condition variable of the gate's own.
TEST(FifoGateTest, AWaiterSleepsThroughItsThreadsWaits) {
  FifoGate gate(1);
  std::optional<FifoGate::Turn> held(gate.enter());
  testing::RecordingWaits waits;
  std::thread waiter([&] {
    const testing::InstalledWaits installed(waits);
    const auto turn = gate.enter();
  });
  awaitWaiting(gate, 1);
  // Bounded, so that a waiter asleep elsewhere fails the test instead of
  // hanging it.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waits.wordSleeps.load() == 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::yield();
  EXPECT_GE(waits.wordSleeps.load(), 1);
  held.reset();
  waiter.join();
  EXPECT_EQ(gate.waiting(), 0u);
}

}  // namespace
}  // namespace tally::util
