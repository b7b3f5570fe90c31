#pragma once
// End-to-end fixture for the JSON operations: a real database file in a temp
// directory, the engine with the failure recovery and the six routes, served
// in-process on a free port, and a raw client.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "api/routes.h"
#include "data/db.h"
#include "frame/engine.h"
#include "frame/recovery.h"
#include "support/captured_console.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace tally::api {

// Tables without constraints, so tests can store the rows that break listings.
inline constexpr const char* kLooseSchema =
    "CREATE TABLE users (uid INTEGER PRIMARY KEY, name TEXT, password TEXT, role TEXT, points INTEGER);"
    "CREATE TABLE activities (taskId INTEGER PRIMARY KEY, name TEXT, points INTEGER);"
    "CREATE TABLE history (uid INTEGER, taskid INTEGER, time TEXT, pointsGained INTEGER);";

class ApiTest : public ::testing::Test {
 protected:
  ApiTest()
      : dbPath_((dir_.path() / "data.db").string()),
        db_(dbPath_),
        engine_(frame::RunMode::release, capture_.console()) {
    engine_.use(frame::recoveryHandler(capture_.console(), frame::RunMode::release));
    registerJsonRoutes(engine_, db_);
    server_ = std::make_unique<testing::TestServer>(engine_);
  }

  // Runs `sql` on a connection of the test's own.
  void exec(const std::string& sql) {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath_.c_str(), &conn), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err);
    const std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(conn);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }

  // The first column of the first row of `sql`, as text ("NULL" for NULL).
  std::string scalar(const std::string& sql) {
    sqlite3* conn = nullptr;
    sqlite3_open(dbPath_.c_str(), &conn);
    sqlite3_stmt* stmt = nullptr;
    std::string out = "<error>";
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      out = text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
    return out;
  }

  testing::Reply get(const std::string& path) {
    testing::RawClient client(server_->port());
    client.send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    return client.readReply();
  }

  testing::Reply post(const std::string& path, const std::string& body) {
    testing::RawClient client(server_->port());
    client.send("POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return client.readReply();
  }

  // The failure reports written so far.
  std::string reports() const { return capture_.err(); }

  testing::TempDir dir_;
  std::string dbPath_;
  data::Db db_;
  testing::CapturedConsole capture_{false};
  frame::Engine engine_;
  std::unique_ptr<testing::TestServer> server_;
};

inline constexpr const char* kJson = "application/json; charset=utf-8";

}  // namespace tally::api
