#pragma once
// For the database tests: a temporary directory that is removed with all it
// holds, and a plain SQLite connection to set up files outside the handle.

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace tally::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tally-db-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs `sql` (any number of statements) on the file at `path`; "" on
// success, else SQLite's message.
inline std::string execSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string err;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    err = sqlite3_errmsg(db);
  } else {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) err = msg ? msg : "?";
    sqlite3_free(msg);
  }
  sqlite3_close(db);
  return err;
}

// The tables as the service uses them, without constraints, so that tests
// can store what a hand-made file might hold.
inline constexpr const char* kPlainSchema =
    "CREATE TABLE users (uid INTEGER PRIMARY KEY, name TEXT, password TEXT, role TEXT,"
    " points INTEGER);"
    "CREATE TABLE activities (taskId INTEGER PRIMARY KEY, name TEXT, points INTEGER);"
    "CREATE TABLE history (uid INTEGER, taskid INTEGER, time TEXT, pointsGained INTEGER);";

}  // namespace tally::testing
