/*
 * Runs transactions on a database file in a temporary directory and checks what is left in the
 * file and in the connection pool afterwards. The fixture seeds one member with 10 points and one
 * activity, and state() condenses the outcome into a string such as "0/10", so one comparison
 * shows the effect of a commit, a rollback or a dropped transaction. Releasing statements matters,
 * since one still held stays compiled on its connection.
 */
#include "data/transaction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "data/records.h"
#include "data/statements.h"
#include "db_temp_dir.h"

namespace tally::data {
namespace {

using testing::execSql;
using testing::TempDir;

// Success maps to the empty string, so comparing with "" prints the error's text when the call
// failed.
template <class T>
std::string errorOf(const std::expected<T, util::Error>& r) {
  return r ? "" : r.error().text;
}

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(execSql(file_, testing::kPlainSchema), "");
    ASSERT_EQ(execSql(file_,
                      "INSERT INTO users VALUES (1, 'ann', 'pw', 'user', 10);"
                      "INSERT INTO activities VALUES (4, 'run', 5);"),
              "");
  }
  // History rows and the member's points, as "rows/points".
  std::string state(Db& db) {
    auto rows = db.query("SELECT (SELECT count(*) FROM history) || '/' || points FROM users");
    if (!rows || !rows->next()) return "unreadable";
    std::string s;
    const Member m = &s;
    return rows->readMembers({&m, 1}) ? s : "unreadable";
  }
  // A completion in one transaction: the history row, the credit, and a
  // check that the activity exists; any failure rolls everything back.
  std::expected<void, util::Error> complete(Db& db, const newHistoryData& h) {
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    auto insert = tx->prepare(sql::kInsertHistory);
    if (!insert) return std::unexpected(insert.error());
    if (auto r = insert->run({h.UID, h.TID, h.Time, h.PointsGained}); !r) {
      return std::unexpected(r.error());
    }
    auto credit = tx->prepare(sql::kCreditUser);
    if (!credit) return std::unexpected(credit.error());
    if (auto r = credit->run({h.PointsGained, h.UID}); !r) return std::unexpected(r.error());
    // Both writes have already run here, so an unknown TID returns with tx still open and leaves
    // the undoing to its destructor. The statements are declared after tx and are therefore
    // destroyed before it.
    auto activity = tx->prepare(sql::kActivityById);
    if (!activity) return std::unexpected(activity.error());
    task t;
    if (auto r = activity->lookup({h.TID}, t); !r) return std::unexpected(r.error());
    // Released before the commit, so that the connection goes back without compiled statements;
    // the idleStatements check relies on it.
    insert->release();
    credit->release();
    activity->release();
    return tx->commit();
  }

  TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  std::string file_ = dir_.path() + "/data.db";
};

TEST_F(TransactionTest, CompletionCommitsBothOrNeither) {
  Db db(file_);
  EXPECT_EQ(errorOf(complete(db, {1, 4, "t", 5})), "");
  EXPECT_EQ(state(db), "1/15");
  // No activity 99 is seeded. Had the writes stayed, the state would read "2/20".
  EXPECT_EQ(errorOf(complete(db, {1, 99, "t", 5})), "sql: no rows in result set");
  EXPECT_EQ(state(db), "1/15");
  const Db::Probe p = db.probe();
  EXPECT_EQ(p.open, p.idle);
  EXPECT_EQ(p.idleStatements, 0u);
}

// The credit adds 5 points, so a change that survived would read "0/15". The first block just lets
// the transaction go out of scope, the second calls rollback().
TEST_F(TransactionTest, DroppedOpenRollsBack) {
  Db db(file_);
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    auto credit = tx->prepare(sql::kCreditUser);
    ASSERT_TRUE(credit && credit->run({5, 1}));
  }
  EXPECT_EQ(state(db), "0/10");
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    auto credit = tx->prepare(sql::kCreditUser);
    ASSERT_TRUE(credit && credit->run({5, 1}));
    credit->release();
    EXPECT_EQ(errorOf(tx->rollback()), "");
  }
  EXPECT_EQ(state(db), "0/10");
}

TEST_F(TransactionTest, EndedTransactionRefusesFurtherWork) {
  Db db(file_);
  auto tx = Transaction::begin(db);
  ASSERT_TRUE(tx);
  auto credit = tx->prepare(sql::kCreditUser);
  ASSERT_TRUE(credit);
  // credit is still held when the commit gives the connection back, so its next run has to be
  // refused instead of reaching a connection that is idle again.
  ASSERT_EQ(errorOf(tx->commit()), "");
  EXPECT_EQ(errorOf(credit->run({5, 1})), "transaction has ended");
  EXPECT_EQ(errorOf(tx->commit()), "transaction has ended");
  EXPECT_EQ(errorOf(tx->prepare(sql::kCreditUser)), "transaction has ended");
  EXPECT_EQ(db.probe().idleStatements, 1u);  // still compiled on the returned connection
  credit->release();
  EXPECT_EQ(db.probe().idleStatements, 0u);
}

TEST_F(TransactionTest, BeginFailsWithTheOpeningError) {
  Db db(dir_.path() + "/missing/data.db");
  EXPECT_EQ(errorOf(Transaction::begin(db)),
            "unable to open database file: no such file or directory");
  EXPECT_EQ(db.probe().open, 0u);
}

// A COMMIT that fails leaves SQLite's transaction open; it is rolled back so
// that the connection's next user does not inherit it.
TEST_F(TransactionTest, FailedCommitRollsBack) {
  ASSERT_EQ(execSql(file_,
                    "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                    "CREATE TABLE child (pid INTEGER REFERENCES parent(id)"
                    " DEFERRABLE INITIALLY DEFERRED);"),
            "");
  Db db(file_, 1);  // one idle connection, so the transaction gets the one set up below
  auto fk = db.prepare("PRAGMA foreign_keys = ON");
  ASSERT_TRUE(fk && fk->run());
  fk->release();

  auto tx = Transaction::begin(db);
  ASSERT_TRUE(tx);
  // The deferred constraint lets this insert succeed although parent is empty; the check comes at
  // COMMIT.
  auto orphan = tx->prepare("INSERT INTO child VALUES (7)");
  ASSERT_TRUE(orphan && orphan->run());
  orphan->release();
  EXPECT_EQ(errorOf(tx->commit()), "FOREIGN KEY constraint failed");

  auto count = db.prepare("SELECT count(*) FROM child");
  ASSERT_TRUE(count);
  // Starts at -1 so that a 0 must come from the query. A transaction left open on this connection
  // would still see its own row and give 1.
  std::int64_t n = -1;
  const Member m = &n;
  ASSERT_TRUE(count->lookupMembers({}, {&m, 1}));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(execSql(file_, "INSERT INTO parent VALUES (1)"), "");  // no lock left behind
}

}  // namespace
}  // namespace tally::data
