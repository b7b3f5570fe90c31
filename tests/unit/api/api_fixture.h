#pragma once
// End-to-end fixture for the JSON operations: a real database file in a temp
// directory, the engine with the failure recovery and the six routes, served
// in-process on a free port, and a raw client.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "data/db.h"
#include "frame/engine.h"
#include "frame/recovery.h"
#include "routes/route_table.h"
#include "support/captured_console.h"
#include "support/sqlite_file.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace tally::api {

class ApiTest : public ::testing::Test {
 protected:
  // `busyTimeout`: how long the service's writes wait for a lock held elsewhere.
  explicit ApiTest(std::chrono::milliseconds busyTimeout = data::kDefaultBusyTimeout)
      : dbPath_((dir_.path() / "data.db").string()),
        db_(dbPath_, data::kDefaultMaxIdle, busyTimeout),
        engine_(frame::RunMode::release, capture_.console()) {
    engine_.use(frame::recoveryHandler(capture_.console(), frame::RunMode::release));
    routes::registerJsonRoutes(engine_, db_);
    server_ = std::make_unique<testing::TestServer>(engine_);
  }

  void exec(const std::string& sql) { ASSERT_EQ(testing::execSql(dbPath_, sql), ""); }

  // The first column of the first row of `sql`, as text ("NULL" for NULL).
  std::string scalar(const std::string& sql) { return testing::queryText(dbPath_, sql); }

  testing::Reply get(const std::string& path) {
    testing::RawClient client(server_->port());
    client.send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    return client.readReply();
  }

  testing::Reply post(const std::string& path, const std::string& body) {
    testing::RawClient client(server_->port());
    client.send("POST " + path +
                " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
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
