// Compiled forms kept on a connection for the next compilation of the same
// text must never let a preparation succeed where compiling the text anew
// on that connection would fail, nor hide a change of the file's schema.

#include <gtest/gtest.h>

#include <string>

#include "data/db.h"
#include "data/records.h"
#include "data/statements.h"
#include "db_temp_dir.h"

namespace tally::data {
namespace {

using testing::execSql;
using testing::TempDir;

class DbKeptStatementsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(execSql(file_, testing::kPlainSchema), "");
    ASSERT_EQ(execSql(file_,
                      "INSERT INTO users VALUES (1, 'ann', 'pw', 'user', 3);"
                      "INSERT INTO activities VALUES (1, 'run', 5);"),
              "");
  }

  // Prepares and releases the lookup once, so that its compiled form is kept.
  void warm(Db& db, std::string_view sql) {
    auto stmt = db.prepare(sql);
    ASSERT_TRUE(stmt);
    userData u;
    ASSERT_TRUE(stmt->lookup({1}, u));
  }

  TempDir dir_;
  std::string file_ = dir_.path() + "/data.db";
};

TEST_F(DbKeptStatementsTest, AKeptFormIsReusedAndRunsLikeANewOne) {
  Db db(file_, 1);
  warm(db, sql::kUserById);
  auto stmt = db.prepare(sql::kUserById);
  ASSERT_TRUE(stmt);
  userData u;
  // The binding of the earlier statement's run is gone: nothing is bound.
  EXPECT_EQ(stmt->lookup({}, u).error().text, "sql: no rows in result set");
  ASSERT_TRUE(stmt->lookup({1}, u));
  EXPECT_EQ(u.Name, "ann");
  EXPECT_EQ(db.probe().idleStatements, 1u);
}

// Another connection drops the table. The first run on the pooled
// connection notices it (as an uncached statement prepared there before
// would); from then on the preparation itself fails, as a fresh one does.
TEST_F(DbKeptStatementsTest, AfterATableIsDroppedPreparationFailsAgain) {
  Db db(file_, 1);
  warm(db, sql::kUserById);
  ASSERT_EQ(execSql(file_, "DROP TABLE users"), "");
  {
    auto stmt = db.prepare(sql::kUserById);
    ASSERT_TRUE(stmt);
    userData u;
    EXPECT_EQ(stmt->lookup({1}, u).error().text, "no such table: users");
  }
  for (int i = 0; i < 2; ++i) {
    const auto again = db.prepare(sql::kUserById);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "no such table: users");
  }
}

// The change is noticed by another statement on the connection: the kept
// form of the first one must not survive it.
TEST_F(DbKeptStatementsTest, ASchemaChangeNoticedElsewhereForgetsTheKeptForms) {
  Db db(file_, 1);
  warm(db, sql::kUserById);
  ASSERT_EQ(execSql(file_, "ALTER TABLE users RENAME TO members"), "");
  {
    auto rows = db.query(sql::kAllActivities);  // the same connection; recompiled by SQLite
    ASSERT_TRUE(rows && rows->next());
  }
  const auto after = db.prepare(sql::kUserById);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text, "no such table: users");
}

// A direct query's compiled form is kept as well, and a query that fails
// leaves nothing behind that a later one could reuse.
TEST_F(DbKeptStatementsTest, DirectQueriesKeepTheirFormOnlyWhenTheyDidNotFail) {
  Db db(file_, 1);
  for (int i = 0; i < 3; ++i) {
    auto rows = db.query(sql::kAllActivities);
    ASSERT_TRUE(rows && rows->next());
    task t;
    ASSERT_TRUE(rows->read(t));
    EXPECT_EQ(t.Name, "run");
  }
  ASSERT_EQ(execSql(file_, "ALTER TABLE activities ADD COLUMN extra TEXT"), "");
  auto rows = db.query(sql::kAllActivities);
  ASSERT_TRUE(rows && rows->next());
  task t;
  EXPECT_EQ(rows->read(t).error().text, "sql: expected 4 destination arguments in Scan, not 3");
}

}  // namespace
}  // namespace tally::data
