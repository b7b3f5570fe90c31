#pragma once
// Running the real tally-admin binary in a temporary working directory, with
// standard input from a file (never a terminal), and reading the database
// file it leaves behind.

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/sqlite_rows.h"
#include "support/tool_run.h"

namespace tally::admin {

namespace fs = std::filesystem;
using testing::query;
using testing::Result;
using testing::Rows;
using testing::runTool;
using testing::slurp;

// The rows of `sql` in one line: cells joined by "|", rows by "; ".
inline std::string flat(const fs::path& db, const std::string& sql) {
  std::string out;
  for (const auto& row : query(db, sql)) {
    if (!out.empty()) out += "; ";
    for (std::size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row[i];
  }
  return out;
}

// The members whose points differ from the sum of their history rows'
// points gained, as "name points sum"; empty when the invariant holds.
inline Rows pointsOffHistory(const fs::path& db) {
  return query(db,
               "SELECT u.name, u.points, (SELECT coalesce(sum(h.pointsGained), 0) FROM history AS h"
               " WHERE h.uid=u.uid) AS s FROM users AS u WHERE u.points IS NOT s");
}

// A fresh temporary working directory for the tool, removed at the end.
class AdminTest : public ::testing::Test {
 protected:
  AdminTest() {
    std::string pattern = (fs::temp_directory_path() / "tally-admin-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  ~AdminTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Result admin(const std::vector<std::string>& args, const std::string& input = "") {
    return runTool(TALLY_ADMIN_BINARY, dir_, args, input);
  }

  // A database made by init in the working directory.
  void init() { ASSERT_EQ(admin({"init"}).status, 0); }

  fs::path db() const { return dir_ / "database" / "data.db"; }

  // Entries of the working directory, the tool's own capture files aside.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (!e.path().filename().string().starts_with(".std")) {
        names.push_back(fs::relative(e.path(), dir_).string());
      }
    }
    return names;
  }

  fs::path dir_;
};

// One case of a command's table: the arguments, the exit status, a text the
// output (standard output, or standard error on failure) must hold, and what
// a query of the table's own gives afterwards.
struct CommandCase {
  std::vector<std::string> args;
  int status;
  std::string message;
  std::string after;
};

// A database made by init and filled without the tool, so that each case of
// a table starts from the same file: members alice (user, 15 points, two
// history rows), bob (admin, 0) and " carol " (a name from before the rules,
// user, 7 points, one row); activities Dishes (10), Rubbish (5) and Windows
// (8, no history).
class SeededAdminTest : public AdminTest {
 protected:
  static constexpr const char* kSeed =
      "INSERT INTO users VALUES (1, 'alice', 'x', 'user', 15), (2, 'bob', 'x', 'admin', 0),"
      " (3, ' carol ', 'x', 'user', 7);"
      "INSERT INTO activities VALUES (1, 'Dishes', 10), (2, 'Rubbish', 5), (3, 'Windows', 8);"
      "INSERT INTO history (rowid, uid, taskid, time, pointsGained) VALUES"
      " (1, 1, 1, '2024-05-01T10:00:00Z', 10), (2, 1, 2, '2024-05-02T10:00:00Z', 5),"
      " (3, 3, 2, '2024-05-03T10:00:00+02:00', 7);";

  void SetUp() override {
    init();
    ASSERT_EQ(execute(kSeed), "");
    fs::copy_file(db(), seed_);
  }

  // Puts the seeded file back in place of whatever the last case left.
  void reseed() {
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(db().string() + suffix);
    fs::copy_file(seed_, db(), fs::copy_options::overwrite_existing);
  }

  std::string execute(const std::string& sql) {
    sqlite3* conn = nullptr;
    std::string err;
    if (sqlite3_open_v2(db().c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      err = sqlite3_errmsg(conn);
    } else {
      char* msg = nullptr;
      if (sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) err = msg;
      sqlite3_free(msg);
    }
    sqlite3_close_v2(conn);
    return err;
  }

  std::string state(const std::string& sql) { return flat(db(), sql); }

  // Runs each case on a freshly seeded file; `sql` gives the state that each
  // case's `after` describes. Every case must keep the points invariant.
  void runTable(const std::vector<CommandCase>& cases, const std::string& sql,
                const std::string& input = "") {
    for (const auto& c : cases) {
      std::string line;
      for (const auto& arg : c.args) line += "[" + arg + "] ";
      SCOPED_TRACE(line);
      reseed();
      const Result run = admin(c.args, input);
      EXPECT_EQ(run.status, c.status) << run.out << run.err;
      EXPECT_THAT(c.status == 0 ? run.out : run.err, ::testing::HasSubstr(c.message));
      EXPECT_EQ(state(sql), c.after);
      EXPECT_THAT(pointsOffHistory(db()), ::testing::IsEmpty());
    }
  }

  fs::path seed_ = dir_ / "seed.db";
};

}  // namespace tally::admin
