// The pool under many threads: one statement run from every thread at once,
// statements prepared and released while other threads hold connections,
// direct queries and writes side by side. Built under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "data/db.h"
#include "data/records.h"
#include "data/statements.h"
#include "unit/data/db_temp_dir.h"

namespace tally::data {
namespace {

// One member and one activity in the plain tables.
const std::string kSeeded = std::string(testing::kPlainSchema) +
                            "INSERT INTO users VALUES (1, 'ann', 'pw', 'user', 0);"
                            "INSERT INTO activities VALUES (1, 'run', 3);";

TEST(PoolThreadsTest, EveryOperationGetsAConnectionOfItsOwn) {
  testing::TempDir dir;
  const std::string file = dir.path() + "/data.db";
  ASSERT_EQ(testing::execSql(file, kSeeded), "");
  Db db(file);

  constexpr int kThreads = 12;
  constexpr int kRounds = 15;
  auto shared = db.prepare(sql::kUserById);  // run by every thread at once
  ASSERT_TRUE(shared);
  std::atomic<int> failures{0};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        userData member;
        if (!shared->lookup({std::int64_t{1}}, member) || member.Name != "ann") ++failures;
        {
          // Released while other threads hold connections it is compiled on.
          auto insert = db.prepare(sql::kInsertHistory);
          if (!insert || !insert->run({std::int64_t{t}, std::int64_t{1}, "t", std::int64_t{1}}))
            ++failures;
        }
        auto rows = db.query(sql::kAllActivities);
        if (!rows) {
          ++failures;
          continue;
        }
        int count = 0;
        for (task row; rows->next(); ++count)
          if (!rows->read(row)) ++failures;
        if (count != 1) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);

  // Operations that overlap hold connections that differ: with every thread
  // inside an open result set at the same moment, that many are busy.
  std::latch holding(kThreads + 1);
  std::latch release(1);
  std::vector<std::thread> holders;
  for (int t = 0; t < kThreads; ++t) {
    holders.emplace_back([&] {
      auto rows = db.query(sql::kAllActivities);
      if (!rows || !rows->next()) ++failures;
      holding.arrive_and_wait();
      release.wait();
    });
  }
  holding.arrive_and_wait();
  const Db::Probe held = db.probe();
  release.count_down();
  for (auto& th : holders) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(held.open - held.idle, static_cast<std::size_t>(kThreads));

  auto history = db.query("SELECT count(*), count(DISTINCT uid) FROM history");
  ASSERT_TRUE(history);
  ASSERT_TRUE(history->next());
  std::int64_t rows = 0, members = 0;
  const Member cells[] = {&rows, &members};
  ASSERT_TRUE(history->readMembers(cells));
  EXPECT_EQ(rows, kThreads * kRounds);
  EXPECT_EQ(members, kThreads);
  history->close();

  shared->release();
  const Db::Probe p = db.probe();
  EXPECT_EQ(p.open, p.idle);  // every connection came back
  EXPECT_LE(p.idle, kDefaultMaxIdle);
  EXPECT_EQ(p.idleStatements, 0u);  // nothing compiled outlives its statement
}

}  // namespace
}  // namespace tally::data
