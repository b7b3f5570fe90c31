/*
 * Runs a Db against real SQLite files and pins down the values, error texts and pool state that
 * come back. The fixture creates only the temporary directory, so each test decides whether a
 * database, a broken file or nothing is there before the handle's first operation. From there a
 * test either queries directly or prepares a statement and runs or looks up with it, reading cells
 * into records or single members. Failures arrive as values, which errorOf and scalar flatten to
 * text for comparison. The check that nothing is held is valid only once result sets are closed
 * and prepared statements are gone.
 */
#include "data/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "data/records.h"
#include "data/statements.h"
#include "data/transaction.h"
#include "db_temp_dir.h"
#include "support/without_file_override.h"

namespace tally::data {
namespace {

using testing::execSql;
using testing::kPlainSchema;
using testing::TempDir;

// "" for success, else the error's text.
template <class T>
std::string errorOf(const std::expected<T, util::Error>& r) {
  return r ? "" : r.error().text;
}

// A deployment directory with "database/data.db" inside, made on demand.
class DbTest : public ::testing::Test {
 protected:
  std::string databaseDir() const { return dir_.path() + "/database"; }
  std::string file() const { return databaseDir() + "/data.db"; }
  // Call it once per test at most, since mkdir fails on a directory that exists. It returns void
  // because the ASSERT macros need that.
  void makeDatabase(const std::string& sql = kPlainSchema) {
    ASSERT_EQ(::mkdir(databaseDir().c_str(), 0755), 0);
    ASSERT_EQ(execSql(file(), sql), "");
  }
  // One text cell of `sql`, read through the handle.
  std::string scalar(Db& db, std::string_view sql) {
    // The prefixes tell which step failed, so an unexpected error cannot pass for a cell's value.
    // The rows are destroyed on return, which gives the connection back.
    auto rows = db.query(sql);
    if (!rows) return "query: " + rows.error().text;
    if (!rows->next()) return "no row";
    std::string s;
    const Member m = &s;
    // One destination is passed, so the query must yield exactly one column; any other number
    // fails the read.
    if (auto r = rows->readMembers({&m, 1}); !r) return "read: " + r.error().text;
    return s;
  }
  // The pool holds no busy connection and nothing compiled on its idle ones.
  static void expectNothingHeld(const Db& db) {
    const Db::Probe p = db.probe();
    EXPECT_EQ(p.open, p.idle);
    EXPECT_EQ(p.idleStatements, 0u);
  }

  TempDir dir_;
};

// ---- Opening ----

TEST_F(DbTest, MissingDirectoryFailsUntilItIsCreated) {
  Db db(file());
  EXPECT_EQ(db.probe().open, 0u);  // creating the handle opened nothing
  const std::string noFile = "unable to open database file: no such file or directory";
  EXPECT_EQ(errorOf(db.query(sql::kAllActivities)), noFile);
  EXPECT_EQ(errorOf(db.prepare(sql::kInsertActivity)), noFile);
  EXPECT_EQ(db.probe().open, 0u);  // a failed open keeps nothing

  ASSERT_EQ(::mkdir(databaseDir().c_str(), 0755), 0);
  // The same handle recovers without being made anew. The error moves from opening the file to the
  // missing table, because SQLite creates an absent file once its directory exists.
  EXPECT_EQ(errorOf(db.query(sql::kAllActivities)), "no such table: activities");
  EXPECT_EQ(::access(file().c_str(), F_OK), 0);  // created empty
}

TEST_F(DbTest, FileThatIsNoDatabase) {
  ASSERT_EQ(::mkdir(databaseDir().c_str(), 0755), 0);
  // The file must have wrong content, not be empty: SQLite takes an empty file for an empty
  // database, and the error would then be a missing table.
  std::ofstream(file()) << std::string(4096, 'x');
  Db db(file());
  EXPECT_EQ(errorOf(db.query(sql::kAllActivities)), "file is not a database");
  EXPECT_EQ(errorOf(db.prepare(sql::kUserByName)), "file is not a database");
}

TEST_F(DbTest, PathThatIsADirectory) {
  ASSERT_EQ(::mkdir(databaseDir().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(file().c_str(), 0755), 0);
  Db db(file());
  EXPECT_EQ(errorOf(db.prepare(sql::kUserByName)), "unable to open database file: is a directory");
}

TEST_F(DbTest, FilesWithoutPermission) {
  makeDatabase();
  // One line per step, each the error of its last operation; the steps run
  // where file permissions bind even when the test runs as root.
  const auto seen = testing::runWithoutFileOverride([this] {
    // Failed chmod and unlink calls add their own text here, so a step whose setup went wrong
    // breaks the comparison at the end.
    std::string out;
    const auto mode = [](const std::string& path, mode_t m) {
      return ::chmod(path.c_str(), m) == 0 ? std::string()
                                           : "chmod " + path + ": " + std::strerror(errno);
    };
    {  // the file cannot be read
      out += mode(file(), 0);
      Db db(file());
      out += errorOf(db.prepare(sql::kUserByName)) + "\n";
    }
    {  // neither the file nor the directory can be written
      out += mode(file(), 0444) + mode(databaseDir(), 0555);
      Db db(file());
      auto insert = db.prepare(sql::kInsertActivity);
      // Reading is still allowed, so the statement compiles and the refusal comes from its run.
      // The "prepare: " prefix would reveal a failure that came too early.
      out += (insert ? errorOf(insert->run({"a", 1})) : "prepare: " + insert.error().text) + "\n";
    }
    {  // the file is missing and the directory cannot be written
      // Deleting a file needs write permission on its directory, not on the file, so the directory
      // is opened up for the unlink and then closed again to keep SQLite from creating a new file.
      out += mode(databaseDir(), 0755);
      if (::unlink(file().c_str()) != 0) out += "unlink: " + std::string(std::strerror(errno));
      out += mode(databaseDir(), 0555);
      Db db(file());
      out += errorOf(db.prepare(sql::kUserByName)) + "\n";
      out += mode(databaseDir(), 0755);
    }
    return out;
  });
  ASSERT_TRUE(seen) << seen.error();
  // The last line reports the missing file, not the directory's refusal to have one created.
  EXPECT_EQ(*seen,
            "unable to open database file: permission denied\n"
            "attempt to write a readonly database\n"
            "unable to open database file: no such file or directory\n");
}

// Root ignores file permissions, so a read-only open stands in for a file
// that cannot be written: the error comes from SQLite alike.
TEST_F(DbTest, ReadOnlyDatabaseRefusesWrites) {
  makeDatabase();
  // This is a SQLite URI filename; mode=ro opens the existing file for reading only. The insert
  // therefore compiles, and only running it fails.
  Db db("file:" + file() + "?mode=ro");
  auto insert = db.prepare(sql::kInsertActivity);
  ASSERT_TRUE(insert) << insert.error().text;
  EXPECT_EQ(errorOf(insert->run({"a", 1})), "attempt to write a readonly database");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM activities"), "0");
}

// ---- Statements that do not fit the file ----

TEST_F(DbTest, MissingTablesAndColumns) {
  makeDatabase();
  Db db(file());
  const struct {
    const char* sql;
    const char* error;
  } cases[] = {
      {"SELECT * FROM nope", "no such table: nope"},
      {"SELECT nope FROM users", "no such column: nope"},
      {"SELECT * FROM users WHERE nope=?", "no such column: nope"},
      {"UPDATE users SET nope = 1 WHERE uid=?", "no such column: nope"},
      {"UPDATE users SET points = points + ? WHERE nope=?", "no such column: nope"},
      {"INSERT INTO activities (name, nope) VALUES (?,?)",
       "table activities has no column named nope"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(db.prepare(c.sql)), c.error) << c.sql;
    // Some of these texts have placeholders for which no values are given here. Compilation fails
    // first, so the name error is the one reported.
    EXPECT_EQ(errorOf(db.query(c.sql)), c.error) << c.sql;
  }
  expectNothingHeld(db);
}

// ---- Reading rows ----

TEST_F(DbTest, ListingReadsEveryRowInOrder) {
  makeDatabase();
  ASSERT_EQ(execSql(file(),
                    "INSERT INTO activities (name, points) VALUES ('run', 5), ('swim', 7), "
                    "('walk', 2);"),
            "");
  Db db(file());
  auto rows = db.query(sql::kAllActivities);
  ASSERT_TRUE(rows) << rows.error().text;
  std::string seen;
  while (rows->next()) {
    task t;
    ASSERT_TRUE(rows->read(t));
    seen += std::to_string(t.TID) + ":" + t.Name + ":" + std::to_string(t.Points) + " ";
  }
  EXPECT_EQ(seen, "1:run:5 2:swim:7 3:walk:2 ");
  // next() returns false both at the end and on a failure; an empty err() is what marks a complete
  // listing.
  EXPECT_FALSE(rows->err());
  EXPECT_FALSE(rows->next());  // closed at its end
  expectNothingHeld(db);
}

TEST_F(DbTest, SixthColumnFailsEveryRead) {
  makeDatabase(
      "CREATE TABLE users (uid INTEGER PRIMARY KEY, name TEXT, password TEXT, role TEXT,"
      " points INTEGER, extra TEXT);"
      "INSERT INTO users VALUES (1, 'ann', 'pw', 'user', 3, 'x');");
  Db db(file());
  // The extra column makes the select yield six cells while userData offers five destinations.
  // Preparation still succeeds, and the mismatch shows only when a row is read, through a lookup
  // and a result set alike.
  const std::string want = "sql: expected 6 destination arguments in Scan, not 5";
  auto lookup = db.prepare(sql::kUserByName);
  ASSERT_TRUE(lookup);
  userData u;
  EXPECT_EQ(errorOf(lookup->lookup({"ann"}, u)), want);
  EXPECT_EQ(u.UID, 0);  // nothing converted before the count check
  auto rows = db.query("SELECT * FROM users");
  ASSERT_TRUE(rows && rows->next());
  EXPECT_EQ(errorOf(rows->read(u)), want);
}

TEST_F(DbTest, CellThatDoesNotConvertNamesItsColumn) {
  makeDatabase();
  ASSERT_EQ(execSql(file(),
                    "INSERT INTO users VALUES (1, NULL, 'pw', 'user', 3);"
                    "INSERT INTO activities VALUES (4, 'run', 'ten');"),
            "");
  Db db(file());
  auto byId = db.prepare(sql::kUserById);
  ASSERT_TRUE(byId);
  userData u;
  EXPECT_EQ(errorOf(byId->lookup({1}, u)),
            "sql: Scan error on column index 1, name \"name\": converting NULL to string is "
            "unsupported");
  EXPECT_EQ(u.UID, 1);  // read before the failing column

  auto rows = db.query(sql::kAllActivities);
  ASSERT_TRUE(rows && rows->next());
  task t;
  EXPECT_EQ(errorOf(rows->read(t)),
            "sql: Scan error on column index 2, name \"points\": converting driver.Value type "
            "string (\"ten\") to a int: invalid syntax");
  // Cells convert from left to right and stop at the first failure, so a failed read leaves the
  // record partly filled: the columns at index 0 and 1 are set, the one at index 2 is not.
  EXPECT_EQ(t.TID, 4);
  EXPECT_EQ(t.Name, "run");
}

TEST_F(DbTest, LookupUsesTheFirstOfSeveralRows) {
  makeDatabase();
  ASSERT_EQ(execSql(file(),
                    "INSERT INTO users VALUES (1, 'ann', 'a', 'user', 3);"
                    "INSERT INTO users VALUES (2, 'ann', 'b', 'admin', 4);"),
            "");
  Db db(file());
  auto byName = db.prepare(sql::kUserByName);
  ASSERT_TRUE(byName);
  userData u;
  // Both rows match, and the second is neither an error nor read. Although this run stops before
  // the end of its rows, the statement can be looked up again with another name below.
  ASSERT_EQ(errorOf(byName->lookup({"ann"}, u)), "");
  EXPECT_EQ(u.UID, 1);
  EXPECT_EQ(u.Password, "a");
  EXPECT_EQ(u.Role, "user");
  EXPECT_EQ(u.Points, 3);
  EXPECT_EQ(errorOf(byName->lookup({"bob"}, u)), "sql: no rows in result set");
}

TEST_F(DbTest, StepFailureEndsTheRowsWithItsError) {
  makeDatabase();
  Db db(file());
  // The inner expression is the smallest 64-bit integer, whose absolute value does not fit. The
  // statement compiles, so the query succeeds and the error appears at the first step.
  auto rows = db.query("SELECT abs(-9223372036854775807 - 1)");
  ASSERT_TRUE(rows);
  EXPECT_FALSE(rows->next());
  ASSERT_TRUE(rows->err());
  EXPECT_EQ(rows->err()->text, "integer overflow");
  expectNothingHeld(db);  // the error closed the rows

  auto stmt = db.prepare("SELECT abs(? - 1)");
  ASSERT_TRUE(stmt);
  std::int64_t v = 0;
  const Member m = &v;
  // The bound value less 1 is INT64_MIN, so abs overflows again. The next lookup binds 5 on the
  // same statement and gets abs(5 - 1) = 4, which shows that the failure did not stick.
  EXPECT_EQ(errorOf(stmt->lookupMembers({INT64_MIN + 1}, {&m, 1})), "integer overflow");
  EXPECT_EQ(errorOf(stmt->lookupMembers({5}, {&m, 1})), "");  // reset, ready again
  EXPECT_EQ(v, 4);
}

// ---- Binding and running ----

TEST_F(DbTest, RunBindsTextsExactlyAndReportsRowIdAndChanges) {
  makeDatabase();
  Db db(file());
  auto insert = db.prepare(sql::kInsertActivity);
  ASSERT_TRUE(insert);
  auto first = insert->run({"", 3});
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->lastInsertId, 1);
  EXPECT_EQ(first->changes, 1);
  // The explicit length keeps the zero byte and the 'b'; a plain literal would end at the 'a'. The
  // next run binds a view whose data pointer is null, which must be stored as empty text and not
  // as NULL.
  ASSERT_TRUE(insert->run({std::string("a\0b", 3), 4}));
  ASSERT_TRUE(insert->run({std::string_view(), 5}));

  // The cast to BLOB makes length count bytes. On text it stops at the first zero byte and would
  // give 1 for the second name instead of 3.
  EXPECT_EQ(scalar(db,
                   "SELECT group_concat(typeof(name) || '/' || length(CAST(name AS BLOB)), ' ')"
                   " FROM activities"),
            "text/0 text/3 text/0");
  auto byId = db.prepare(sql::kActivityById);
  ASSERT_TRUE(byId);
  task t;
  ASSERT_EQ(errorOf(byId->lookup({1}, t)), "");  // an empty name reads back as such
  EXPECT_EQ(t.Name, "");
  ASSERT_EQ(errorOf(byId->lookup({2}, t)), "");
  EXPECT_EQ(t.Name, std::string("a\0b", 3));

  auto credit = db.prepare(sql::kCreditUser);
  ASSERT_TRUE(credit);
  auto none = credit->run({5, 99});
  ASSERT_TRUE(none);
  // An update that matches no row is a success, so only the change count tells that user 99 does
  // not exist.
  EXPECT_EQ(none->changes, 0);
}

// A run that stops on a row must not keep the read lock that would hold
// back every writer.
TEST_F(DbTest, RunOfAQueryHoldsNoLock) {
  makeDatabase();
  ASSERT_EQ(execSql(file(), "INSERT INTO activities (name, points) VALUES ('run', 5);"), "");
  Db db(file());
  auto select = db.prepare(sql::kAllActivities);
  ASSERT_TRUE(select);
  ASSERT_TRUE(select->run());
  // The select statement is still alive here, so the lock has to be gone when run() returns, not
  // when the statement is destroyed.
  EXPECT_EQ(execSql(file(), "DELETE FROM activities"), "");
}

TEST_F(DbTest, TextOfDigitsIsStoredByTheColumnsAffinity) {
  makeDatabase();
  Db db(file());
  auto insert = db.prepare(sql::kInsertHistory);
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->run({1, 2, "2024-03-05 13:04:05", 7}));
  auto raw = db.prepare("INSERT INTO history VALUES (?, ?, ?, ?)");
  ASSERT_TRUE(raw);
  // Each value is bound with its own type and the column converts it where it can: "12" and "8"
  // become integers, 30 becomes text, and "x" stays text in an integer column because it is no
  // number.
  ASSERT_TRUE(raw->run({"12", "x", 30, "8"}));
  EXPECT_EQ(scalar(db,
                   "SELECT group_concat(typeof(uid) || typeof(taskid) || typeof(time) || "
                   "typeof(pointsGained), ' ') FROM history"),
            "integerintegertextinteger integertexttextinteger");
}

TEST_F(DbTest, FailedRunChangesNothingAndTheStatementRunsAgain) {
  makeDatabase();
  Db db(file());
  auto insert = db.prepare("INSERT INTO users (uid, name) VALUES (?, ?)");
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->run({1, "ann"}));
  EXPECT_EQ(errorOf(insert->run({1, "bob"})), "UNIQUE constraint failed: users.uid");
  // The third value has no placeholder to go to, so the run fails instead of dropping it. The
  // statement must come out of both failures ready for the insert of 'cid'.
  EXPECT_EQ(errorOf(insert->run({1, "bob", 3})), "column index out of range");
  ASSERT_EQ(errorOf(insert->run({2, "cid"})), "");
  EXPECT_EQ(scalar(db, "SELECT group_concat(name, ',') FROM users"), "ann,cid");
}

TEST_F(DbTest, CreditOfNullPointsStaysNull) {
  makeDatabase();
  ASSERT_EQ(execSql(file(), "INSERT INTO users VALUES (1, 'ann', 'pw', 'user', NULL);"), "");
  Db db(file());
  auto credit = db.prepare(sql::kCreditUser);
  ASSERT_TRUE(credit);
  // In SQL, NULL + 5 is NULL. The run therefore succeeds without giving any points, and the user
  // cannot be read afterwards, because the cell at index 4 has no int value.
  ASSERT_TRUE(credit->run({5, 1}));
  auto byId = db.prepare(sql::kUserById);
  ASSERT_TRUE(byId);
  userData u;
  EXPECT_EQ(errorOf(byId->lookup({1}, u)),
            "sql: Scan error on column index 4, name \"points\": converting NULL to int is "
            "unsupported");
}

}  // namespace
}  // namespace tally::data
