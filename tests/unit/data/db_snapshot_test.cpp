/*
 * Checks that statements run through a Snapshot go on reading the file as it was while other
 * connections commit to it, and that the one connection it holds goes back to the pool at its end.
 * Each test starts from a fresh WAL file with a single user and opens its own Db on it. The view
 * test reads once before the outside writes, so that the view is already taken when they commit,
 * then repeats the same reads inside and after the snapshot.
 */
#include "data/snapshot.h"

#include <gtest/gtest.h>

#include "data/records.h"
#include "data/statements.h"
#include "db_temp_dir.h"

namespace tally::data {
namespace {

using testing::execSql;
using testing::TempDir;

template <class T>
std::string errorOf(const std::expected<T, util::Error>& r) {
  return r ? "" : r.error().text;
}

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // WAL, so that a writer can commit while the snapshot reads.
    ASSERT_EQ(execSql(file_, std::string("PRAGMA journal_mode = WAL;") + testing::kPlainSchema +
                                 "INSERT INTO users VALUES (1, 'ann', 'pw', 'user', 10);"),
              "");
  }
  // Gives the error's text in place of the name, so a failed lookup shows its reason in the
  // comparison.
  std::string nameOf(Statement& lookup) {
    userData member;
    const auto found = lookup.lookup({std::int64_t{1}}, member);
    return found ? member.Name : found.error().text;
  }
  // Takes the rows by value, so they are destroyed with the call and do not stay open. A failed
  // query counts as 0.
  std::int64_t rowsOf(std::expected<ResultSet, util::Error> rows) {
    std::int64_t n = 0;
    while (rows && rows->next()) ++n;
    return n;
  }

  TempDir dir_;
  // Must stay below dir_: members are initialised in declaration order, and this one reads the
  // directory's path.
  std::string file_ = dir_.path() + "/data.db";
};

TEST_F(SnapshotTest, EveryStatementSeesTheFileAsAtItsFirstRead) {
  Db db(file_);
  auto snapshot = Snapshot::begin(db);
  ASSERT_TRUE(snapshot) << snapshot.error().text;
  auto lookup = snapshot->prepare(sql::kUserById);
  ASSERT_TRUE(lookup) << lookup.error().text;
  EXPECT_EQ(nameOf(*lookup), "ann");
  // Changes committed meanwhile through the handle and by another process.
  auto rename = db.prepare("UPDATE users SET name = 'bo' WHERE uid = 1");
  ASSERT_TRUE(rename && rename->run());
  ASSERT_EQ(execSql(file_, "INSERT INTO users VALUES (2, 'cy', 'pw', 'user', 0)"), "");
  // Both commits are in the file by now, yet a new run of the same statement still finds 'ann',
  // and the count stays 1 rather than 2.
  EXPECT_EQ(nameOf(*lookup), "ann");
  EXPECT_EQ(rowsOf(snapshot->query("SELECT * FROM users")), 1);
  lookup->release();
  snapshot->end();

  auto later = Snapshot::begin(db);
  ASSERT_TRUE(later);
  auto again = later->prepare(sql::kUserById);
  ASSERT_TRUE(again);
  EXPECT_EQ(nameOf(*again), "bo");
  EXPECT_EQ(rowsOf(later->query("SELECT * FROM users")), 2);
}

TEST_F(SnapshotTest, HoldsOneConnectionAndGivesItBackWhenEnded) {
  Db db(file_);
  {
    auto snapshot = Snapshot::begin(db);
    ASSERT_TRUE(snapshot);
    auto lookup = snapshot->prepare(sql::kUserById);
    ASSERT_TRUE(lookup);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(nameOf(*lookup), "ann");
    EXPECT_EQ(db.probe().open, 1u);
    EXPECT_EQ(db.probe().idle, 0u);
  }  // ended by its destructor
  EXPECT_EQ(db.probe().open, 1u);
  EXPECT_EQ(db.probe().idle, 1u);
  EXPECT_EQ(db.probe().idleStatements, 0u);
  // The connection is out of the read transaction: a write from it commits.
  auto write = db.prepare("UPDATE users SET points = 11");
  ASSERT_TRUE(write);
  EXPECT_EQ(errorOf(write->run()), "");
}

TEST_F(SnapshotTest, AfterItsEndNothingRunsInIt) {
  Db db(file_);
  auto snapshot = Snapshot::begin(db);
  ASSERT_TRUE(snapshot);
  auto lookup = snapshot->prepare(sql::kUserById);
  ASSERT_TRUE(lookup);
  snapshot->end();
  snapshot->end();
  // A statement prepared earlier outlives the snapshot but refuses to run, with a text of its own.
  // The second end() above has no effect.
  EXPECT_EQ(nameOf(*lookup), "transaction has ended");
  EXPECT_EQ(errorOf(snapshot->query("SELECT * FROM users")), "snapshot has ended");
  EXPECT_EQ(errorOf(snapshot->prepare(sql::kUserById)), "snapshot has ended");
}

TEST_F(SnapshotTest, FailuresAreTheOperationsOwn) {
  Db missing(dir_.path() + "/absent/data.db");
  EXPECT_EQ(errorOf(Snapshot::begin(missing)),
            "unable to open database file: no such file or directory");
  Db db(file_);
  auto snapshot = Snapshot::begin(db);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(errorOf(snapshot->query("SELECT * FROM nowhere")), "no such table: nowhere");
  EXPECT_EQ(errorOf(snapshot->prepare("SELECT * FROM nowhere")), "no such table: nowhere");
  // A failed compile leaves the snapshot usable.
  auto lookup = snapshot->prepare(sql::kUserById);
  ASSERT_TRUE(lookup);
  EXPECT_EQ(nameOf(*lookup), "ann");
}

}  // namespace
}  // namespace tally::data
