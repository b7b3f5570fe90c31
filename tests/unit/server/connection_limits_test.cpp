// Silent and slow peers, with the server's time limits shortened: a head
// that does not arrive in time closes the connection without a reply, a body
// that stops ends as an early-ended body does, a reply nobody reads ends its
// connection; and the connection cap makes room by closing the longest-idle
// keep-alive connection, or holds new ones in the backlog when none is idle.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "server/http_server.h"
#include "support/captured_console.h"
#include "support/test_server.h"
#include "util/wake_word.h"

namespace tally::server {
namespace {

using namespace frame;

using namespace std::chrono_literals;
using testing::RawClient;
using testing::Reply;

constexpr auto kShort = 300ms;
// A guard on every read, far beyond the shortened limits: a connection the
// server forgot fails the test instead of hanging it.
constexpr int kGuardMs = 20000;

const std::string kHello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";

class ConnectionLimitsTest : public ::testing::Test {
 protected:
  ConnectionLimitsTest() : engine_(RunMode::release, capture_.console()) {
    engine_.addRoute("GET", "/hello",
                     {"hello", [](Context& c) { (void)c.writer().write("hello"); }});
    engine_.addRoute("POST", "/echo", {"echo", testing::echoBody});
    engine_.addRoute("GET", "/flood", {"flood", [this](Context& c) {
                                         const std::string piece(64 << 10, 'f');
                                         for (int i = 0; i < 4096; ++i) {
                                           if (auto r = c.writer().write(piece); !r) {
                                             writeFailure_.set_value(r.error().text);
                                             return;
                                           }
                                         }
                                         writeFailure_.set_value("every write succeeded");
                                       }});
  }

  std::unique_ptr<testing::TestServer> serverWith(ServerLimits limits) {
    return std::make_unique<testing::TestServer>(engine_,
                                                 [limits](HttpServer& s) { s.setLimits(limits); });
  }
  static ServerLimits shortLimits() {
    ServerLimits l;
    l.headTimeout = l.bodyTimeout = l.writeTimeout = kShort;
    return l;
  }

  testing::CapturedConsole capture_{false};
  Engine engine_;
  std::promise<std::string> writeFailure_;
};

TEST_F(ConnectionLimitsTest, HeadsThatDoNotArriveInTimeAreClosedWithoutAReply) {
  auto server = serverWith(shortLimits());
  const struct {
    const char* name;
    std::string sent;
  } cases[] = {
      {"nothing at all", ""},
      {"half a request line", "GET /hel"},
      {"a head without its end", "GET /hello HTTP/1.1\r\nHost: x\r\n"},
  };
  for (const auto& c : cases) {
    RawClient client(server->port());
    client.setReceiveTimeout(kGuardMs);
    client.send(c.sent);
    EXPECT_EQ(client.readToEnd(), "") << c.name;
  }
  // It never became a request: nothing is logged.
  EXPECT_EQ(capture_.out(), "");
  EXPECT_EQ(capture_.err(), "");
}

// The deadline holds for the whole head: a peer that keeps sending a byte
// now and then is closed all the same.
TEST_F(ConnectionLimitsTest, AHeadSentAByteAtATimeIsClosedAtItsDeadline) {
  auto server = serverWith(shortLimits());
  // Before the connect: the deadline counts from the accept, which follows it.
  const auto started = std::chrono::steady_clock::now();
  RawClient client(server->port());
  client.setReceiveTimeout(kGuardMs);
  const std::string head =
      "GET /hello HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 's') + "\r\n\r\n";
  std::size_t sent = 0;
  while (sent < head.size() && !client.readableWithin(20)) {
    try {
      client.send(head.substr(sent++, 1));
    } catch (const std::runtime_error&) {
      break;
    }
  }
  EXPECT_LT(sent, head.size()) << "the whole head went through";
  EXPECT_EQ(client.readToEnd(), "");
  EXPECT_GE(std::chrono::steady_clock::now() - started, kShort);
}

TEST_F(ConnectionLimitsTest, KeepAliveConnectionsAreServedAndThenTimedOutAfterTheirLastReply) {
  auto server = serverWith(shortLimits());
  RawClient client(server->port());
  client.setReceiveTimeout(kGuardMs);
  // Pipelined and back-to-back requests are served as ever.
  client.send(kHello + kHello);
  EXPECT_EQ(client.readReply().body, "hello");
  EXPECT_EQ(client.readReply().body, "hello");
  client.send(kHello);
  EXPECT_EQ(client.readReply().body, "hello");
  // The deadline counts from the end of that reply.
  EXPECT_EQ(client.readToEnd(), "");
}

// Each request has the whole head deadline from the end of the reply before
// it: a connection that keeps sending is never cut off, however long it lives.
TEST_F(ConnectionLimitsTest, EachRequestOnAKeptConnectionHasADeadlineOfItsOwn) {
  auto server = serverWith(shortLimits());
  RawClient client(server->port());
  client.setReceiveTimeout(kGuardMs);
  // A third of a deadline apart, so that the last ones come well past one
  // deadline after the accept, and each well within its own even over a
  // link with latency.
  for (int i = 0; i < 6; ++i) {
    if (i > 0) std::this_thread::sleep_for(kShort / 3);
    client.send(kHello);
    Reply r;
    try {
      r = client.readReply();
    } catch (const std::runtime_error& e) {
      FAIL() << "request " << i + 1 << ": " << e.what();
    }
    EXPECT_EQ(r.body, "hello") << "request " << i + 1;
  }
}

TEST_F(ConnectionLimitsTest, ABodyThatStopsEndsAsAnEarlyEndedBodyAndClosesTheConnection) {
  auto server = serverWith(shortLimits());
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"length body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
      {"chunked body, inside a chunk",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
      {"chunked body, between chunks",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n"},
  };
  for (const auto& c : cases) {
    RawClient client(server->port());
    client.setReceiveTimeout(kGuardMs);
    client.send(c.request);
    const Reply r = client.readReply();
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, "read failed: i/o timeout") << c.name;
    EXPECT_EQ(r.header("Connection"), "close") << c.name;
    EXPECT_TRUE(client.closedByServer()) << c.name;
  }
}

TEST_F(ConnectionLimitsTest, AReplyNobodyReadsEndsItsConnection) {
  auto server = serverWith(shortLimits());
  RawClient client(server->port());
  client.send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");
  auto failure = writeFailure_.get_future();
  ASSERT_EQ(failure.wait_for(std::chrono::milliseconds(kGuardMs)), std::future_status::ready);
  EXPECT_TRUE(failure.get().ends_with(": write: i/o timeout"));
}

TEST_F(ConnectionLimitsTest, AtTheCapTheLongestIdleConnectionMakesRoom) {
  ServerLimits limits;
  limits.maxConnections = 2;
  auto server = serverWith(limits);
  RawClient older(server->port());
  older.setReceiveTimeout(kGuardMs);
  older.send(kHello);
  EXPECT_EQ(older.readReply().body, "hello");
  RawClient newer(server->port());
  newer.setReceiveTimeout(kGuardMs);
  newer.send(kHello);
  EXPECT_EQ(newer.readReply().body, "hello");

  RawClient third(server->port());
  third.setReceiveTimeout(kGuardMs);
  third.send(kHello);
  EXPECT_EQ(third.readReply().body, "hello");
  EXPECT_TRUE(older.closedByServer());
  newer.send(kHello);
  EXPECT_EQ(newer.readReply().body, "hello");
}

TEST_F(ConnectionLimitsTest, AtTheCapWithNoneIdleTheLongestWaitingForAHeadMakesRoom) {
  ServerLimits limits;
  limits.maxConnections = 2;
  auto server = serverWith(limits);
  RawClient first(server->port());
  first.setReceiveTimeout(kGuardMs);
  first.send("GET /hello HTTP/1.1\r\n");
  RawClient second(server->port());
  second.setReceiveTimeout(kGuardMs);
  second.send("GET /hello HTTP/1.1\r\n");
  RawClient third(server->port());
  third.setReceiveTimeout(kGuardMs);
  third.send(kHello);
  EXPECT_EQ(third.readReply().body, "hello");
  EXPECT_TRUE(first.closedByServer());
  second.send("Host: x\r\n\r\n");
  EXPECT_EQ(second.readReply().body, "hello");
}

TEST_F(ConnectionLimitsTest, AtTheCapWithAllBusyNewConnectionsWaitInTheBacklog) {
  std::atomic<int> released{0};
  std::atomic<int> holding{0};
  std::atomic<int> hellos{0};
  engine_.addRoute("GET", "/hold", {"hold", [&](Context& c) {
                                      holding.fetch_add(1);
                                      util::wakeOne(&holding);
                                      (void)util::sleepWhile(released, 0, std::nullopt);
                                      (void)c.writer().write("held");
                                    }});
  engine_.addRoute("GET", "/count", {"count", [&](Context& c) {
                                       hellos.fetch_add(1);
                                       (void)c.writer().write("counted");
                                     }});
  ServerLimits limits;
  limits.maxConnections = 2;
  auto server = serverWith(limits);
  RawClient first(server->port());
  RawClient second(server->port());
  first.setReceiveTimeout(kGuardMs);
  second.setReceiveTimeout(kGuardMs);
  first.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  second.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int seen = holding.load(); seen < 2; seen = holding.load())
    (void)util::sleepWhile(holding, seen, std::nullopt);

  RawClient waiting(server->port());
  waiting.setReceiveTimeout(kGuardMs);
  waiting.send("GET /count HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_FALSE(waiting.readableWithin(200)) << "served above the cap";
  EXPECT_EQ(hellos.load(), 0) << "served above the cap";
  released.store(1);
  util::wakeOne(&released);
  util::wakeOne(&released);
  EXPECT_EQ(first.readReply().body, "held");
  EXPECT_EQ(second.readReply().body, "held");
  EXPECT_EQ(waiting.readReply().body, "counted");
}

TEST(ConnectionCapTest, FitsTheProcessLimitsAndNeverFallsToZero) {
  EXPECT_GE(fittedConnectionCap(1, 64), 1u);
  EXPECT_GE(fittedConnectionCap(kMaxConnections, std::size_t{1} << 40), 1u);
  EXPECT_LE(fittedConnectionCap(kMaxConnections, 64), kMaxConnections);
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur != RLIM_INFINITY) {
    EXPECT_LE(fittedConnectionCap(kMaxConnections, 64) * kDescriptorsPerConnection + 64,
              files.rlim_cur);
  }
}

}  // namespace
}  // namespace tally::server
