// Several threads on one handle: SQLite's locks and the busy time-out order
// the writers, and the pool gives each operation a connection of its own.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "data/db.h"
#include "data/records.h"
#include "data/statements.h"
#include "data/transaction.h"
#include "db_temp_dir.h"

namespace tally::data {
namespace {

using testing::execSql;
using testing::TempDir;

// Whether thread `tid` of this process is asleep in the kernel (state "S"),
// as a thread blocked on a lock or in a timed wait is.
bool sleepsInTheKernel(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The state follows the command name, which is in parentheses and may hold any byte.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

class DbConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(execSql(file_, testing::kPlainSchema), "");
    ASSERT_EQ(execSql(file_, "INSERT INTO users VALUES (1, 'ann', 'pw', 'user', 0);"), "");
  }
  std::int64_t scalar(Db& db, std::string_view sql) {
    auto stmt = db.prepare(sql);
    std::int64_t v = -1;
    const Member m = &v;
    if (stmt) (void)stmt->lookupMembers({}, {&m, 1});
    return v;
  }

  TempDir dir_;
  std::string file_ = dir_.path() + "/data.db";
};

TEST_F(DbConcurrencyTest, SecondWriterWaitsForTheFirst) {
  Db db(file_);
  auto first = Transaction::begin(db);  // holds the write lock
  ASSERT_TRUE(first);
  {
    auto insert = first->prepare(sql::kInsertHistory);
    ASSERT_TRUE(insert && insert->run({1, 1, "first", 1}));
  }

  std::latch started(1);
  std::atomic<bool> finished = false;
  std::atomic<pid_t> secondTid = 0;
  std::string secondError = "not run";
  std::thread second([&] {
    auto insert = db.prepare(sql::kInsertHistory);
    secondTid = ::gettid();
    started.count_down();
    if (!insert) {
      secondError = insert.error().text;
    } else if (auto r = insert->run({1, 2, "second", 2}); !r) {
      secondError = r.error().text;
    } else {
      secondError.clear();
    }
    finished = true;
  });
  started.wait();
  // Waiting for the lock gives no event of its own: wait until the writer
  // has finished or sleeps in the kernel, as it does once it waits there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (!finished && !sleepsInTheKernel(secondTid)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the second writer never waited";
    std::this_thread::yield();
  }
  EXPECT_FALSE(finished);  // it cannot write while the first holds the lock
  ASSERT_TRUE(first->commit());
  second.join();
  EXPECT_EQ(secondError, "");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM history"), 2);
}

TEST_F(DbConcurrencyTest, ConcurrentCreditsAreAllCounted) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  Db db(file_);
  auto shared = db.prepare(sql::kCreditUser);  // one statement run on many connections at once
  ASSERT_TRUE(shared);
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        auto own = db.prepare(sql::kCreditUser);  // as each request does
        if (!own || !own->run({1, 1})) ++failures;
        if (!shared->run({2, 1})) ++failures;
        userData u;
        auto byId = db.prepare(sql::kUserById);
        if (!byId || !byId->lookup({1}, u)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(scalar(db, "SELECT points FROM users WHERE uid=1"), kThreads * kRounds * 3);
  shared->release();
  const Db::Probe p = db.probe();
  EXPECT_EQ(p.open, p.idle);
  EXPECT_LE(p.idle, kDefaultMaxIdle);
  EXPECT_EQ(p.idleStatements, 0u);
}

}  // namespace
}  // namespace tally::data
