// util::sleepWhile and util::wakeOne: a sleeper sees the change a waker made
// before waking it, sleeps no further once the word has changed, and gives up
// at its deadline only while the word is unchanged.

#include "util/wake_word.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tally::util {
namespace {

using std::chrono::steady_clock;

TEST(WakeWordTest, TheSleeperSeesWhatTheWakerWroteBeforeTheWord) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> word{0};
    int payload = 0;  // plain: the word's release and acquire order it
    std::thread waker([&] {
      payload = round + 1;
      word.store(1, std::memory_order_release);
      wakeOne(&word);
    });
    EXPECT_TRUE(sleepWhile(word, 0, std::nullopt));
    EXPECT_EQ(payload, round + 1);
    waker.join();
  }
}

TEST(WakeWordTest, AChangedWordEndsTheSleepAtOnceAndAnUnchangedOneAtTheDeadline) {
  std::atomic<int> word{2};
  // Already changed: no sleep, even with a deadline long past.
  EXPECT_TRUE(sleepWhile(word, 0, steady_clock::now() - std::chrono::seconds(1)));
  EXPECT_FALSE(sleepWhile(word, 2, steady_clock::now() - std::chrono::seconds(1)));
  const auto deadline = steady_clock::now() + std::chrono::milliseconds(30);
  EXPECT_FALSE(sleepWhile(word, 2, deadline));
  EXPECT_GE(steady_clock::now(), deadline);
}

TEST(WakeWordTest, AWakeWithoutAChangeDoesNotEndTheSleep) {
  std::atomic<int> word{0};
  std::atomic<bool> asleep{false};
  std::thread sleeper([&] {
    asleep.store(true);
    EXPECT_TRUE(sleepWhile(word, 0, std::nullopt));
    EXPECT_EQ(word.load(), 5);
  });
  while (!asleep.load()) std::this_thread::yield();
  for (int i = 0; i < 50; ++i) wakeOne(&word);  // early wakes: the sleeper looks again
  word.store(5, std::memory_order_release);
  wakeOne(&word);
  sleeper.join();
}

}  // namespace
}  // namespace tally::util
