// The pool's bookkeeping, seen through Db::probe(): which connections stay
// open and what stays compiled on them after each path of an operation.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <vector>

#include "data/db.h"
#include "data/records.h"
#include "data/statements.h"
#include "db_temp_dir.h"

namespace tally::data {
namespace {

using testing::execSql;
using testing::TempDir;

class DbPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(execSql(file_, testing::kPlainSchema), "");
    ASSERT_EQ(execSql(file_,
                      "INSERT INTO users VALUES (1, 'ann', 'pw', 'user', 3);"
                      "INSERT INTO users VALUES (2, NULL, 'pw', 'user', 4);"
                      "INSERT INTO activities VALUES (1, 'run', 5), (2, 'swim', 7);"),
              "");
  }

  TempDir dir_;
  std::string file_ = dir_.path() + "/data.db";
};

std::string probeText(const Db& db) {
  const Db::Probe p = db.probe();
  return "open " + std::to_string(p.open) + ", idle " + std::to_string(p.idle) + ", compiled " +
         std::to_string(p.idleStatements);
}

// Every commit on a WAL file is synced (FULL); a rollback-journal file keeps
// NORMAL, which syncs every commit already.
TEST_F(DbPoolTest, AConnectionSyncsEveryCommitWhateverTheJournalMode) {
  const struct {
    const char* mode;
    const char* synchronous;  // 1 NORMAL, 2 FULL
  } cases[] = {{"DELETE", "1"}, {"WAL", "2"}, {"DELETE", "1"}};
  for (const auto& c : cases) {
    ASSERT_EQ(execSql(file_, std::string("PRAGMA journal_mode = ") + c.mode), "");
    Db db(file_);
    auto rows = db.query("PRAGMA synchronous");
    std::string level;
    const Member m = &level;
    ASSERT_TRUE(rows && rows->next() && rows->readMembers({&m, 1})) << c.mode;
    rows->close();
    EXPECT_EQ(level, c.synchronous) << c.mode;
  }
}

TEST_F(DbPoolTest, PreparedStatementStaysCompiledUntilReleased) {
  Db db(file_);
  {
    auto stmt = db.prepare(sql::kUserById);
    ASSERT_TRUE(stmt);
    EXPECT_EQ(probeText(db), "open 1, idle 1, compiled 1");
    stmt->release();
    EXPECT_EQ(probeText(db), "open 1, idle 1, compiled 0");
    stmt->release();  // twice is harmless
    userData u;
    EXPECT_FALSE(stmt->lookup({1}, u));
  }
  {
    auto stmt = db.prepare(sql::kUserById);
    ASSERT_TRUE(stmt);
  }  // released by its destructor
  EXPECT_EQ(probeText(db), "open 1, idle 1, compiled 0");
}

// Every path through a query or a lookup gives the connection back with
// nothing left compiled or open on it.
TEST_F(DbPoolTest, EveryPathClosesItsResultSet) {
  const struct {
    const char* name;
    std::function<void(Db&)> path;
  } cases[] = {
      {"rows read to their end",
       [](Db& db) {
         auto rows = db.query(sql::kAllActivities);
         ASSERT_TRUE(rows);
         while (rows->next()) {
         }
       }},
      {"rows closed midway, twice",
       [](Db& db) {
         auto rows = db.query(sql::kAllActivities);
         ASSERT_TRUE(rows && rows->next());
         rows->close();
         rows->close();
         EXPECT_FALSE(rows->next());
       }},
      {"rows dropped midway",
       [](Db& db) {
         auto rows = db.query(sql::kAllActivities);
         ASSERT_TRUE(rows && rows->next());
       }},
      {"rows moved, then dropped",
       [](Db& db) {
         auto rows = db.query(sql::kAllActivities);
         ASSERT_TRUE(rows && rows->next());
         ResultSet moved = std::move(*rows);
         ASSERT_TRUE(moved.next());
       }},
      {"a row that does not convert",
       [](Db& db) {
         auto rows = db.query("SELECT * FROM users");
         ASSERT_TRUE(rows && rows->next() && rows->next());
         userData u;
         EXPECT_FALSE(rows->read(u));
       }},
      {"rows ended by a step error",
       [](Db& db) {
         auto rows = db.query("SELECT abs(-9223372036854775807 - 1)");
         ASSERT_TRUE(rows);
         EXPECT_FALSE(rows->next());
       }},
      {"a query that does not compile",
       [](Db& db) { EXPECT_FALSE(db.query("SELECT * FROM nope")); }},
      {"a preparation that does not compile",
       [](Db& db) { EXPECT_FALSE(db.prepare("SELECT * FROM nope")); }},
      {"lookups: found, not found, not converted, wrong count, step error, bad binding",
       [](Db& db) {
         auto byId = db.prepare(sql::kUserById);
         ASSERT_TRUE(byId);
         userData u;
         task t;
         EXPECT_TRUE(byId->lookup({1}, u));
         EXPECT_FALSE(byId->lookup({9}, u));
         EXPECT_FALSE(byId->lookup({2}, u));
         EXPECT_FALSE(byId->lookup({1}, t));
         EXPECT_FALSE(byId->lookup({1, 2}, u));
         auto overflow = db.prepare("SELECT abs(? - 1)");
         ASSERT_TRUE(overflow);
         std::int64_t v;
         const Member m = &v;
         EXPECT_FALSE(overflow->lookupMembers({INT64_MIN + 1}, {&m, 1}));
       }},
      {"runs: done, stopped on a row, failed",
       [](Db& db) {
         auto insert = db.prepare(sql::kInsertActivity);
         ASSERT_TRUE(insert);
         EXPECT_TRUE(insert->run({"walk", 2}));
         auto select = db.prepare(sql::kAllActivities);
         ASSERT_TRUE(select);
         EXPECT_TRUE(select->run());
         auto dup = db.prepare("INSERT INTO activities VALUES (1, 'x', 1)");
         ASSERT_TRUE(dup);
         EXPECT_FALSE(dup->run());
       }},
      {"a prepared query's rows, dropped midway",
       [](Db& db) {
         auto stmt = db.prepare(sql::kAllActivities);
         ASSERT_TRUE(stmt);
         auto rows = stmt->query();
         ASSERT_TRUE(rows && rows->next());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Db db(file_);
    c.path(db);
    const Db::Probe p = db.probe();
    EXPECT_EQ(p.open, p.idle);
    EXPECT_EQ(p.idleStatements, 0u);
    // Nothing is left holding a lock: a write goes through at once.
    EXPECT_EQ(execSql(file_, "UPDATE users SET points = points WHERE uid = 1"), "");
  }
}

// A statement runs on whichever connection the pool hands out; releasing it
// discards it at once where the connection is idle, and on a busy one when
// that connection comes back.
TEST_F(DbPoolTest, ReleaseReachesIdleAndBusyConnections) {
  Db db(file_);
  auto onA = db.query(sql::kAllActivities);  // holds connection A
  ASSERT_TRUE(onA && onA->next());
  auto stmt = db.prepare(sql::kUserById);  // opens B, compiled there, B idle
  ASSERT_TRUE(stmt);
  auto onB = stmt->query({1});  // holds B
  ASSERT_TRUE(onB && onB->next());
  userData u;
  ASSERT_TRUE(stmt->lookup({1}, u));  // opens C and compiles there
  EXPECT_EQ(probeText(db), "open 3, idle 1, compiled 1");

  stmt->release();
  EXPECT_EQ(probeText(db), "open 3, idle 1, compiled 0");
  ASSERT_TRUE(onB->read(u));  // the open result set still reads its row
  EXPECT_EQ(u.Name, "ann");

  onB->close();  // B comes back idle, without the released statement
  EXPECT_EQ(probeText(db), "open 3, idle 2, compiled 0");
  onA->close();  // a third idle connection is one too many: A closes
  EXPECT_EQ(probeText(db), "open 2, idle 2, compiled 0");
}

TEST_F(DbPoolTest, OpensWithoutLimitAndKeepsAtMostTheIdleLimit) {
  for (std::size_t maxIdle : {std::size_t{0}, std::size_t{2}, std::size_t{5}}) {
    SCOPED_TRACE(maxIdle);
    Db db(file_, maxIdle);
    std::vector<ResultSet> held;
    for (int i = 0; i < 6; ++i) {
      auto rows = db.query(sql::kAllActivities);
      ASSERT_TRUE(rows && rows->next());
      held.push_back(std::move(*rows));
    }
    EXPECT_EQ(db.probe().open, 6u);
    held.clear();
    EXPECT_EQ(db.probe().open, maxIdle);
    EXPECT_EQ(db.probe().idle, maxIdle);
  }
}

TEST_F(DbPoolTest, IdleConnectionsAreReusedMostRecentFirst) {
  Db db(file_);
  auto stmt = db.prepare(sql::kUserById);
  ASSERT_TRUE(stmt);
  userData u;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(stmt->lookup({1}, u));
  EXPECT_EQ(probeText(db), "open 1, idle 1, compiled 1");
}

}  // namespace
}  // namespace tally::data
