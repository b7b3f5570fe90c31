// Write transactions of the process queue: the caller that finds it unserved
// runs every body waiting, in groups of one transaction with a savepoint per
// body, until its own has run, so a body may run on another thread than its
// caller's; each caller gets its own outcome back once its group has
// committed.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "data/statements.h"
#include "data/transaction.h"
#include "data/write_queue.h"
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
  EXPECT_THROW((void)Transaction::run(
                   db,
                   [](Transaction& tx) -> bool {
                     auto credit = tx.prepare(sql::kCreditUser);
                     EXPECT_TRUE(credit && credit->run({std::int64_t{5}, std::int64_t{1}}));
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
    return Transaction::run(db,
                            [&](Transaction&) {
                              firstRunning.count_down();
                              releaseFirst.wait();
                              return true;
                            })
        .has_value();
  });
  firstRunning.wait();
  auto second = std::async(std::launch::async, [&] {
    return Transaction::run(db,
                            [&](Transaction&) {
                              secondRunning.count_down();
                              releaseSecond.wait();
                              return true;
                            })
        .has_value();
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

// Groups of queued writes, on a WAL file so that a connection of the test's
// own can read while a group runs.
class GroupTest : public WriteQueueTest {
 protected:
  void SetUp() override {
    WriteQueueTest::SetUp();
    ASSERT_EQ(execSql(file_, "PRAGMA journal_mode = WAL"), "");
  }
  using Body = std::function<bool(Transaction&)>;
  // Runs `bodies[i]` from caller i, queued in that order while a first write
  // holds the queue, so that they all wait for the groups that follow it;
  // the outcome of each (the error's text, or "written").
  std::vector<std::string> behindARunningWrite(Db& db, const std::vector<Body>& bodies,
                                               std::size_t bytes = 0) {
    std::latch running(1), release(1);
    auto first = std::async(std::launch::async, [&] {
      return Transaction::run(db,
                              [&](Transaction&) {
                                running.count_down();
                                release.wait();
                                return true;
                              })
          .has_value();
    });
    running.wait();
    std::vector<std::future<std::string>> outcomes;
    for (const Body& body : bodies) {
      // Each arrives once the one before it waits.
      EXPECT_TRUE(awaitQueued(db, outcomes.size() + 1));
      outcomes.push_back(std::async(std::launch::async, [&db, &body, bytes] {
        try {
          const auto r = Transaction::run(db, body, bytes);
          return r ? std::string("written") : r.error().text;
        } catch (const std::runtime_error& e) {
          return std::string("threw ") + e.what();
        }
      }));
    }
    EXPECT_TRUE(awaitQueued(db, bodies.size() + 1));
    release.count_down();
    EXPECT_TRUE(first.get());
    std::vector<std::string> texts;
    for (auto& o : outcomes) texts.push_back(o.get());
    return texts;
  }
  // A body that credits `points` to member 1 and adds a history row, then
  // keeps its changes or not.
  static Body credit(std::int64_t points, bool keep) {
    return [points, keep](Transaction& tx) {
      auto insert = tx.prepare(sql::kInsertHistory);
      auto add = tx.prepare(sql::kCreditUser);
      return insert && insert->run({std::int64_t{1}, std::int64_t{1}, "t", points}) && add &&
             add->run({points, std::int64_t{1}}) && keep;
    };
  }
  std::string historyRows() {
    return testing::queryText(
        file_, "SELECT count(*) || '/' || coalesce(sum(pointsGained), 0) FROM history");
  }
};

TEST_F(GroupTest, AFailingWriteRollsBackAloneAndTheOthersCommit) {
  Db db(file_);
  std::vector<Body> bodies = {credit(1, true), credit(10, false), credit(100, true),
                              [](Transaction& tx) -> bool {
                                auto add = tx.prepare(sql::kCreditUser);
                                EXPECT_TRUE(add && add->run({std::int64_t{1000}, std::int64_t{1}}));
                                throw std::runtime_error("body failed");
                              },
                              credit(10000, true)};
  const auto outcomes = behindARunningWrite(db, bodies);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"written", "transaction rolled back", "written",
                                                "threw body failed", "written"}));
  EXPECT_EQ(points(), "10101");
  EXPECT_EQ(historyRows(), "3/10101");
}

// A step that ends the whole transaction (as a full disk or an I/O error
// can) takes the changes of the bodies before it along: they run again, in
// a later group, and only the body that failed is refused.
TEST_F(GroupTest, AFailureThatEndsTheTransactionRefusesOnlyItsOwnWrite) {
  Db db(file_);
  std::atomic<int> firstRuns{0};
  const Body first = [&firstRuns](Transaction& tx) {
    ++firstRuns;
    return credit(1, true)(tx);
  };
  const Body ender = [](Transaction& tx) {
    auto end = tx.prepare("ROLLBACK");
    return end && end->run() && true;
  };
  const auto outcomes = behindARunningWrite(db, {first, ender, credit(100, true)});
  EXPECT_EQ(outcomes, (std::vector<std::string>{"written", "transaction rolled back", "written"}));
  EXPECT_EQ(firstRuns, 2);
  EXPECT_EQ(points(), "101");
  EXPECT_EQ(historyRows(), "2/101");
}

// Each body reads, through a connection of its own, the history rows
// committed so far: the bodies of one group all see the same count.
TEST_F(GroupTest, AGroupHoldsAtMostItsBoundOfWritesAndBytes) {
  struct Case {
    const char* what;
    std::size_t writes;
    std::size_t bytes;
    std::vector<std::size_t> groups;  // sizes, in order
  } cases[] = {
      {"one more than the writes", kMaxGroupWrites + 1, 0, {kMaxGroupWrites, 1}},
      {"bytes of two at the bound", 5, kMaxGroupBytes / 2, {2, 2, 1}},
      {"bytes of two past the bound", 3, kMaxGroupBytes / 2 + 1, {1, 1, 1}},
      {"one larger than the bound", 2, kMaxGroupBytes + 1, {1, 1}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(execSql(file_, "DELETE FROM history"), "");
    Db db(file_);
    sqlite3* outside = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &outside), SQLITE_OK);
    std::mutex mu;
    std::map<std::string, std::size_t> seen;  // committed count -> bodies that saw it
    const Body body = [&](Transaction& tx) {
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(outside, "SELECT count(*) FROM history", -1, &stmt, nullptr);
      sqlite3_step(stmt);
      const std::string committed = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      sqlite3_finalize(stmt);
      {
        std::lock_guard lock(mu);
        ++seen[committed];
      }
      auto insert = tx.prepare(sql::kInsertHistory);
      return insert && insert->run({std::int64_t{1}, std::int64_t{1}, "t", std::int64_t{0}});
    };
    const auto outcomes = behindARunningWrite(db, std::vector<Body>(c.writes, body), c.bytes);
    sqlite3_close(outside);
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "written"), static_cast<long>(c.writes))
        << c.what;
    std::vector<std::size_t> groups;
    std::size_t committedBefore = 0;
    for (std::size_t size : c.groups) {
      const auto it = seen.find(std::to_string(committedBefore));
      groups.push_back(it == seen.end() ? 0 : it->second);
      committedBefore += size;
    }
    EXPECT_EQ(groups, c.groups) << c.what;
  }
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

// A write waiting behind a body that is still running gives up when its own
// time-out ends, not when the body lets the queue go.
TEST_F(WriteQueueTest, AWriteBehindARunningBodyFailsWhenItsOwnTimeOutEnds) {
  Db db(file_, kDefaultMaxIdle, std::chrono::milliseconds(300));
  std::latch running(1), release(1);
  auto first = std::async(std::launch::async, [&] {
    return Transaction::run(db, [&](Transaction&) {
      running.count_down();
      release.wait();
      return true;
    });
  });
  running.wait();
  auto second = std::async(std::launch::async, [&db] {
    const auto r = Transaction::run(db, [](Transaction&) { return true; });
    return r ? std::string("written") : r.error().text;
  });
  const bool answered = second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.count_down();
  EXPECT_TRUE(answered) << "the second write waited for the first body's end";
  EXPECT_EQ(second.get(), "database is locked");
  // The first body ran past its own time-out: it is not committed either.
  EXPECT_FALSE(first.get());
}

}  // namespace
}  // namespace tally::data
