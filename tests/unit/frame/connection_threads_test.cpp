// Connections whose thread cannot be started: the connection is closed
// without a reply, accepting goes on, the refusals are reported at most once
// a second, and the server still stops cleanly.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "frame/http_server.h"
#include "support/captured_console.h"
#include "support/test_server.h"

namespace tally::frame {
namespace {

using testing::RawClient;

// Fails every other start, beginning with the first.
std::atomic<int> starts{0};

int failEveryOther(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*),
                   void* arg) noexcept {
  if (starts.fetch_add(1) % 2 == 0) return EAGAIN;
  return pthread_create(thread, attr, fn, arg);
}

TEST(ConnectionThreadsTest, FailedThreadStartClosesThatConnectionOnly) {
  testing::CapturedConsole capture(false);
  Engine engine(RunMode::release, capture.console());
  std::atomic<int> handled{0};
  engine.addRoute("GET", "/hello", {"hello", [&](Context& c) {
                                      ++handled;
                                      (void)c.writer().write("hello");
                                    }});
  const auto started = std::chrono::steady_clock::now();
  {
    HttpServer server(engine);
    server.setThreadStart(failEveryOther);
    ASSERT_TRUE(server.listen("127.0.0.1:0"));
    std::thread serving([&] { server.serve(); });
    constexpr int kConnections = 20;
    for (int i = 0; i < kConnections; ++i) {
      RawClient client(server.port());
      client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
      if (i % 2 == 0) {
        // Closed (or reset) without a byte of reply.
        EXPECT_EQ(client.readToEnd(), "") << i;
      } else {
        const auto reply = client.readReply();
        EXPECT_EQ(reply.status, 200) << i;
        EXPECT_EQ(reply.body, "hello") << i;
      }
    }
    EXPECT_EQ(handled, kConnections / 2);
    server.stop();
    serving.join();
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count();
  const std::string err = capture.err();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = err.find('\n', at)) != std::string::npos; ++at) ++lines;
  EXPECT_GE(lines, 1u) << err;
  EXPECT_LE(lines, static_cast<std::size_t>(1 + seconds)) << err;
  EXPECT_NE(err.find(" http: cannot start a thread for a connection: resource temporarily "
                     "unavailable; closing it\n"),
            std::string::npos)
      << err;
  // A refused thread is not an accept error.
  EXPECT_EQ(err.find("Accept error"), std::string::npos) << err;
}

}  // namespace
}  // namespace tally::frame
