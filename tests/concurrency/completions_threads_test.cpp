// Concurrent completions for one member through the whole service chain
// (server threads, access log, recovery, handlers, pool), with readers of
// the history and the points board at the same time. Every completion that
// was answered 200 is stored and credited; none is credited twice.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "data/db.h"
#include "frame/access_log.h"
#include "frame/client_ip.h"
#include "frame/engine.h"
#include "frame/recovery.h"
#include "routes/route_table.h"
#include "support/captured_console.h"
#include "support/test_server.h"
#include "unit/data/db_temp_dir.h"

namespace tally::api {
namespace {

// One member and one activity in the plain tables.
const std::string kSeeded = std::string(testing::kPlainSchema) +
                            "INSERT INTO users VALUES (1, 'ann', 'pw', 'user', 0);"
                            "INSERT INTO activities VALUES (1, 'run', 3);";

// Reads one number over a connection of its own, apart from the service's pool. It gives -1 when
// the query cannot be prepared or has no row; a NULL, such as the sum over no rows, reads as 0.
std::int64_t scalar(const std::string& file, const char* sql) {
  sqlite3* conn = nullptr;
  sqlite3_open(file.c_str(), &conn);
  sqlite3_stmt* stmt = nullptr;
  std::int64_t v = -1;
  if (sqlite3_prepare_v2(conn, sql, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    v = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return v;
}

// Six writers each post twelve completions while one reader polls, and the totals in the database
// are then compared with what the clients saw answered 200.
TEST(CompletionsThreadsTest, ConcurrentCompletionsForOneMemberAreAllCreditedOnce) {
  // Declared first and so destroyed last, after the database and server that use its file.
  testing::TempDir dir;
  const std::string file = dir.path() + "/data.db";
  ASSERT_EQ(testing::execSql(file, kSeeded), "");
  testing::CapturedConsole capture(false);
  data::Db db(file);
  frame::Engine engine(frame::RunMode::release, capture.console());
  const auto trusted = frame::TrustedProxies::parse(frame::defaultTrustedProxySetting());
  ASSERT_TRUE(trusted);
  engine.use(frame::accessLogHandler(capture.console(), false, *trusted));
  engine.use(frame::recoveryHandler(capture.console(), frame::RunMode::release));
  routes::registerJsonRoutes(engine, db);
  // Declared after the engine and the database, so it is destroyed before them.
  testing::TestServer server(engine);

  constexpr int kWriters = 6;
  constexpr int kEach = 12;
  std::atomic<std::int64_t> answeredPoints{0};
  std::atomic<int> answered{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      testing::RawClient client(server.port());  // one keep-alive connection each
      for (int i = 0; i < kEach; ++i) {
        // Gives each request its own value: writer 0 sends 1 to 12, writer 5 sends 61 to 72. With
        // all 72 answered the total is 72 * 73 / 2 = 2628, and a single lost or doubled credit
        // shifts it.
        const int points = t * kEach + i + 1;
        const std::string body = R"({"uid":1,"tid":1,"time":"t)" + std::to_string(points) +
                                 R"(","pointsGained":)" + std::to_string(points) + "}";
        client.send("POST /completeTask HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
        if (client.readReply().status == 200) {
          ++answered;
          answeredPoints += points;
        }
      }
    });
  }
  std::atomic<int> badReads{0};
  threads.emplace_back([&] {
    testing::RawClient client(server.port());
    while (writing) {
      for (const char* path : {"/getHistory", "/getUserPoints"}) {
        client.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
        if (client.readReply().status != 200) ++badReads;
      }
    }
  });
  // The reader is the last thread in the vector. It is told to stop only after the writers have
  // been joined, so it keeps polling until their last reply.
  for (int t = 0; t < kWriters; ++t) threads[t].join();
  writing = false;
  threads.back().join();

  // Needed beside the sums, which would also agree if no request had succeeded.
  EXPECT_EQ(answered, kWriters * kEach);
  EXPECT_EQ(badReads, 0);
  EXPECT_EQ(scalar(file, "SELECT count(*) FROM history"), answered.load());
  EXPECT_EQ(scalar(file, "SELECT sum(pointsGained) FROM history"), answeredPoints.load());
  // The history rows and the member's balance are stored separately, so both are held against the
  // same total.
  EXPECT_EQ(scalar(file, "SELECT points FROM users WHERE uid=1"), answeredPoints.load());
  EXPECT_EQ(capture.err(), "");
}

}  // namespace
}  // namespace tally::api
