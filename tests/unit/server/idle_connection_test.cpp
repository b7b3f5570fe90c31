// A keep-alive connection that sits idle gives back the stack pages its last
// request used; the requests after the pause must find every live frame of
// the connection as it was.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "frame/engine.h"
#include "support/captured_console.h"
#include "support/test_server.h"

namespace tally::server {
namespace {

using namespace frame;

TEST(IdleConnectionTest, ServesRequestAfterRequestAcrossIdlePauses) {
  testing::CapturedConsole capture(false);
  Engine engine(RunMode::release, capture.console());
  engine.addRoute("GET", "/echo", {"echo", [](Context& c) {
                                     // Deep enough to use stack pages that the pause releases.
                                     char scratch[16 << 10];
                                     for (std::size_t i = 0; i < sizeof scratch; ++i)
                                       scratch[i] = static_cast<char>('a' + i % 26);
                                     std::string body(scratch, 3000);
                                     (void)c.writer().write(c.request().rawQuery + body);
                                   }});
  testing::TestServer server(engine);
  testing::RawClient client(server.port());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string query = "round=" + std::to_string(round);
    client.send("GET /echo?" + query + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const testing::Reply reply = client.readReply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.substr(0, query.size() + 3), query + "abc");
    EXPECT_EQ(reply.body.size(), query.size() + 3000);
    // Longer than the server waits before it counts the connection idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
}

}  // namespace
}  // namespace tally::server
