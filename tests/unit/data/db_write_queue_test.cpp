// Write transactions of the process queue: the caller that finds it unserved
// runs the bodies queued before its own and then its own, so a body may run
// on another thread than its caller's; each caller gets its own outcome
// back as soon as its own body has run.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "data/statements.h"
#include "data/transaction.h"
#include "db_temp_dir.h"

namespace tally::data {
namespace {

using testing::execSql;
using testing::TempDir;

class WriteQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(execSql(file_, testing::kPlainSchema), "");
    ASSERT_EQ(execSql(file_, "INSERT INTO users VALUES (1, 'ann', 'pw', 'user', 0);"), "");
  }
  std::string points() {
    Db db(file_);
    auto rows = db.query("SELECT points FROM users WHERE uid=1");
    std::string s;
    const Member m = &s;
    if (!rows || !rows->next() || !rows->readMembers({&m, 1})) return "unreadable";
    return s;
  }

  // Until `db` counts `n` callers in its write queue, for at most ten seconds.
  static bool awaitQueued(Db& db, std::size_t n) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (db.probe().queuedWrites != n) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::yield();
    }
    return true;
  }

  TempDir dir_;
  std::string file_ = dir_.path() + "/data.db";
};

// Many threads at once, every second body refusing: each caller learns its
// own body's outcome, and only the accepted ones are committed.
TEST_F(WriteQueueTest, EveryCallerGetsItsOwnOutcome) {
  Db db(file_);
  constexpr int kThreads = 12;
  constexpr int kEach = 20;
  std::atomic<int> committed{0};
  std::atomic<int> refused{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const bool accept = (t + i) % 2 == 0;
        const auto r = Transaction::run(db, [accept](Transaction& tx) {
          auto credit = tx.prepare(sql::kCreditUser);
          return credit && credit->run({std::int64_t{1}, std::int64_t{1}}) && accept;
        });
        if (r && accept) ++committed;
        else if (!r && !accept && r.error().text == "transaction rolled back") ++refused;
        else ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(committed, kThreads * kEach / 2);
  EXPECT_EQ(refused, kThreads * kEach / 2);
  EXPECT_EQ(points(), std::to_string(kThreads * kEach / 2));
}

TEST_F(WriteQueueTest, ABodyThatThrowsRollsBackAndThrowsToItsCaller) {
  Db db(file_);
  EXPECT_THROW((void)Transaction::run(db,
                                      [](Transaction& tx) -> bool {
                                        auto credit = tx.prepare(sql::kCreditUser);
                                        EXPECT_TRUE(credit && credit->run({std::int64_t{5},
                                                                           std::int64_t{1}}));
                                        throw std::runtime_error("body failed");
                                      }),
               std::runtime_error);
  EXPECT_EQ(points(), "0");
  // The queue serves the next caller.
  EXPECT_TRUE(Transaction::run(db, [](Transaction&) { return true; }));
}

// The caller that serves the queue returns once its own body has run, while
// a body queued after it is still running: its reply waits for no other
// client's write.
TEST_F(WriteQueueTest, ACallerReturnsWithoutRunningTheWritesQueuedAfterIt) {
  Db db(file_);
  std::latch firstRunning(1), releaseFirst(1), secondRunning(1), releaseSecond(1);
  auto first = std::async(std::launch::async, [&] {
    return Transaction::run(db, [&](Transaction&) {
             firstRunning.count_down();
             releaseFirst.wait();
             return true;
           }).has_value();
  });
  firstRunning.wait();
  auto second = std::async(std::launch::async, [&] {
    return Transaction::run(db, [&](Transaction&) {
             secondRunning.count_down();
             releaseSecond.wait();
             return true;
           }).has_value();
  });
  ASSERT_TRUE(awaitQueued(db, 2));
  releaseFirst.count_down();
  secondRunning.wait();
  const bool firstReturned = first.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  releaseSecond.count_down();
  EXPECT_TRUE(firstReturned) << "the first caller ran the second's body";
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
}

// While another connection holds the write lock, each queued write gives up
// when its own busy time-out, counted from its arrival, ends: the write
// behind another does not wait out the other's time-out and then its own.
TEST_F(WriteQueueTest, UnderAForeignLockEachWriteFailsWhenItsOwnTimeOutEnds) {
  constexpr auto kTimeout = std::chrono::milliseconds(2000);
  Db db(file_, kDefaultMaxIdle, kTimeout);
  sqlite3* foreign = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &foreign), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(foreign, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  const auto write = [&db] {
    const auto r = Transaction::run(db, [](Transaction& tx) {
      auto credit = tx.prepare(sql::kCreditUser);
      return credit && credit->run({std::int64_t{1}, std::int64_t{1}});
    });
    return r ? std::string("written") : r.error().text;
  };
  const auto start = std::chrono::steady_clock::now();
  auto first = std::async(std::launch::async, write);
  ASSERT_TRUE(awaitQueued(db, 1));
  auto second = std::async(std::launch::async, write);
  ASSERT_TRUE(awaitQueued(db, 2));
  EXPECT_EQ(first.get(), "database is locked");
  EXPECT_EQ(second.get(), "database is locked");
  // A deadline, not a speed: the second ends about one time-out after the
  // start, where waiting out the first's time-out and then its own took two.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeout * 7 / 4);

  sqlite3_exec(foreign, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(foreign);
  EXPECT_EQ(write(), "written");
  EXPECT_EQ(points(), "1");
}

}  // namespace
}  // namespace tally::data
