// Write transactions of the process queue: one waiting caller's thread runs
// the queued bodies one after another, so a body may run on another thread
// than its caller's; each caller gets its own outcome back.

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace tally::data
