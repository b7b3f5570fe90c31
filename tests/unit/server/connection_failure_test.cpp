// A failure that escapes the serving of one connection (a library that
// throws, memory that runs out, a fault of ours) ends that connection only:
// one line on standard error, the connection closed without a reply, and
// the same server goes on serving the next connection.

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "server/http_server.h"
#include "support/captured_console.h"
#include "support/test_server.h"

namespace tally::server {
namespace {

using namespace frame;

using testing::RawClient;

TEST(ConnectionFailureTest, AnEscapingExceptionEndsItsConnectionOnly) {
  testing::CapturedConsole capture(false);
  Engine engine(RunMode::release, capture.console());
  engine.addRoute("GET", "/hello", {"hello", [](Context& c) { (void)c.writer().write("hello"); }});
  testing::TestServer server(engine, [](HttpServer& s) {
    s.setRequestHook([](const Request& req) {
      if (req.path == "/throw") throw std::runtime_error("a fault of ours");
      if (req.path == "/oom") throw std::bad_alloc();
      if (req.path == "/int") throw 7;
    });
  });
  const struct {
    const char* path;
    const char* line;
  } cases[] = {
      {"/throw", "a fault of ours"},
      {"/oom", "std::bad_alloc"},
      {"/int", "unknown exception"},
  };
  for (const auto& c : cases) {
    const std::string before = capture.err();
    {
      RawClient failing(server.port());
      failing.setReceiveTimeout(20000);
      // A keep-alive request in front: the failure ends the whole connection.
      failing.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET " + std::string(c.path) +
                   " HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(failing.readReply().body, "hello") << c.path;
      EXPECT_TRUE(failing.closedByServer()) << c.path;
    }
    EXPECT_EQ(capture.err().substr(before.size()),
              std::string(kDebugTag) +
                  "[ERROR] connection ended by an unexpected failure: " + c.line + "\n");
    RawClient next(server.port());
    next.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(next.readReply().body, "hello") << c.path;
  }
}

}  // namespace
}  // namespace tally::server
