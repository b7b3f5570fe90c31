// The database file taken away and put back while the handle is in use:
// idle connections to the old file are not handed out again, so operations
// fail while the file is gone and reach the file that is there afterwards.

#include <gtest/gtest.h>

#include <filesystem>

#include "data/db.h"
#include "data/records.h"
#include "data/statements.h"
#include "data/transaction.h"
#include "db_temp_dir.h"

namespace tally::data {
namespace {

using testing::execSql;
namespace fs = std::filesystem;

class DbMovedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dbDir_);
    ASSERT_EQ(makeFile(file_, "ann"), "");
  }
  static std::string makeFile(const std::string& path, const std::string& name) {
    return execSql(path, std::string(testing::kPlainSchema) + "INSERT INTO users VALUES (1, '" +
                             name + "', 'pw', 'user', 0);");
  }
  // The name of member 1 as the handle reads it, or the error's text.
  static std::string memberName(Db& db) {
    auto lookup = db.prepare(sql::kUserById);
    if (!lookup) return lookup.error().text;
    userData member;
    if (auto r = lookup->lookup({std::int64_t{1}}, member); !r) return r.error().text;
    return member.Name;
  }
  static std::string credit(Db& db) {
    auto insert = db.prepare(sql::kInsertHistory);
    if (!insert) return insert.error().text;
    if (auto r = insert->run({std::int64_t{1}, std::int64_t{1}, "t", std::int64_t{2}}); !r)
      return r.error().text;
    return "ok";
  }
  static std::int64_t historyRows(const std::string& path) {
    Db fresh(path);
    auto rows = fresh.query("SELECT count(*) FROM history");
    std::int64_t n = -1;
    const Member m = &n;
    if (rows && rows->next()) (void)rows->readMembers({&m, 1});
    return n;
  }

  testing::TempDir dir_;
  std::string dbDir_ = dir_.path() + "/database";
  std::string file_ = dbDir_ + "/data.db";
};

TEST_F(DbMovedFileTest, ReplacedFileIsReadAndWrittenFromTheNextOperation) {
  Db db(file_);
  ASSERT_EQ(memberName(db), "ann");  // leaves idle connections to the first file
  ASSERT_EQ(makeFile(dir_.path() + "/other.db", "bob"), "");
  fs::rename(dir_.path() + "/other.db", file_);
  EXPECT_EQ(memberName(db), "bob");
  EXPECT_EQ(credit(db), "ok");
  EXPECT_EQ(historyRows(file_), 1);
}

// On a WAL file too, and for the queued writes: the write after the move
// reaches the new file, and both files stay sound.
TEST_F(DbMovedFileTest, AReplacedWalFileIsWrittenFromTheNextWrite) {
  ASSERT_EQ(execSql(file_, "PRAGMA journal_mode = WAL"), "");
  const std::string other = dir_.path() + "/other.db";
  ASSERT_EQ(makeFile(other, "bob"), "");
  ASSERT_EQ(execSql(other, "PRAGMA journal_mode = WAL"), "");
  const std::string away = dir_.path() + "/away.db";
  Db db(file_);
  const auto write = [&db](const char* stamp) {
    const auto r = Transaction::run(db, [stamp](Transaction& tx) {
      auto insert = tx.prepare(sql::kInsertHistory);
      return insert && insert->run({std::int64_t{1}, std::int64_t{1}, stamp, std::int64_t{2}});
    });
    return r ? std::string("ok") : r.error().text;
  };
  ASSERT_EQ(write("before"), "ok");
  ASSERT_EQ(memberName(db), "ann");
  fs::create_hard_link(file_, away);  // keeps the first file to look at
  fs::rename(other, file_);
  EXPECT_EQ(write("after"), "ok");
  EXPECT_EQ(memberName(db), "bob");
  EXPECT_EQ(testing::queryText(file_, "SELECT group_concat(time) FROM history"), "after");
  EXPECT_EQ(testing::queryText(file_, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(testing::queryText(away, "SELECT group_concat(time) FROM history"), "before");
}

TEST_F(DbMovedFileTest, RemovedDirectoryFailsUntilItIsBack) {
  Db db(file_);
  ASSERT_EQ(memberName(db), "ann");
  const std::string away = dir_.path() + "/away";
  fs::rename(dbDir_, away);
  EXPECT_EQ(memberName(db), "unable to open database file: no such file or directory");
  EXPECT_EQ(credit(db), "unable to open database file: no such file or directory");
  fs::rename(away, dbDir_);
  EXPECT_EQ(memberName(db), "ann");
  EXPECT_EQ(credit(db), "ok");
  EXPECT_EQ(historyRows(file_), 1);
  const Db::Probe p = db.probe();
  EXPECT_EQ(p.open, p.idle);
}

}  // namespace
}  // namespace tally::data
