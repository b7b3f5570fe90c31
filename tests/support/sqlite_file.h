#pragma once
// Setting up and reading database files in tests, through plain SQLite
// connections outside the service's handle.

#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace tally::testing {

// The tables as the service uses them, without constraints, so that tests
// can store the rows a hand-made file might hold (NULL cells, two members
// of one name).
inline constexpr const char* kPlainSchema =
    "CREATE TABLE users (uid INTEGER PRIMARY KEY, name TEXT, password TEXT, role TEXT,"
    " points INTEGER);"
    "CREATE TABLE activities (taskId INTEGER PRIMARY KEY, name TEXT, points INTEGER);"
    "CREATE TABLE history (uid INTEGER, taskid INTEGER, time TEXT, pointsGained INTEGER);";

// Runs `sql` (any number of statements) on the file, with a connection of
// the test's own; "" on success, else SQLite's message.
inline std::string execSql(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string err;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    err = sqlite3_errmsg(db);
  } else {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) err = msg ? msg : "?";
    sqlite3_free(msg);
  }
  sqlite3_close(db);
  return err;
}

// The first column of the first row of `sql` as text, with `arg` bound to
// its one parameter if given; "NULL" for NULL, "<no row>" for none.
inline std::string queryText(const std::filesystem::path& file, const std::string& sql,
                             const std::string* arg = nullptr) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);  // rolls back a hot journal
  sqlite3_stmt* stmt = nullptr;
  std::string out = "<error>";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    if (arg)
      sqlite3_bind_text(stmt, 1, arg->data(), static_cast<int>(arg->size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      out = text ? reinterpret_cast<const char*>(text) : "NULL";
    } else if (rc == SQLITE_DONE) {
      out = "<no row>";
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

}  // namespace tally::testing
