// What a request may hold of the server, in-process with the limits lowered:
// a body must keep a minimum rate once its grace has passed; buffered request
// bytes have one budget, past which heads are refused with 503 while normal
// requests are still served; and a connection closed with request bytes
// unread drains them for a bounded while, so that its reply is not lost to a
// reset.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/http_server.h"
#include "support/captured_console.h"
#include "support/test_server.h"

namespace tally::server {
namespace {

using namespace frame;
using namespace std::chrono_literals;
using testing::RawClient;
using testing::Reply;

// A guard on every read, far beyond the limits under test.
constexpr int kGuardMs = 20000;

const std::string kHello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";

std::string postHead(const std::string& path, std::size_t length) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

class RequestAdmissionTest : public ::testing::Test {
 protected:
  RequestAdmissionTest() : engine_(RunMode::release, capture_.console()) {
    engine_.addRoute("GET", "/hello",
                     {"hello", [](Context& c) { (void)c.writer().write("hello"); }});
    // Answers without reading the body.
    engine_.addRoute("POST", "/hello",
                     {"hello", [](Context& c) { (void)c.writer().write("hello"); }});
    engine_.addRoute("POST", "/echo", {"echo", testing::echoBody});
  }

  std::unique_ptr<testing::TestServer> serverWith(ServerLimits limits) {
    return std::make_unique<testing::TestServer>(engine_,
                                                 [limits](HttpServer& s) { s.setLimits(limits); });
  }
  std::unique_ptr<RawClient> client(const testing::TestServer& server) {
    auto c = std::make_unique<RawClient>(server.port());
    c->setReceiveTimeout(kGuardMs);
    return c;
  }

  testing::CapturedConsole capture_{false};
  Engine engine_;
};

// The rate is lowered to 100 bytes a second after 300 ms; the per-byte
// time-out is far longer, so that only the rate can end a body.
TEST_F(RequestAdmissionTest, ABodyUnderTheMinimumRateEndsOnceItsGraceHasPassed) {
  ServerLimits limits;
  limits.bodyTimeout = 20s;
  limits.bodyRateGrace = 300ms;
  limits.minBodyBytesPerSecond = 100;
  auto server = serverWith(limits);
  const struct {
    const char* name;
    std::size_t first;  // sent with the head
    std::size_t chunk;  // then this many bytes at a time
    int paceMs;         // every this many milliseconds
    std::size_t body;
    int status;
    std::chrono::milliseconds endsAfter;  // no earlier than this, for a 400
  } cases[] = {
      {"a byte every 50 ms, a fifth of the rate", 0, 1, 50, 100, 400, 300ms},
      {"ten bytes every 50 ms, twice the rate", 0, 10, 50, 200, 200, 0ms},
      // 60 bytes are worth 600 ms at the rate: the body may pause that long.
      {"ahead of the rate, the rest within its time", 60, 40, 400, 100, 200, 0ms},
      {"ahead of the rate, the rest past its time", 60, 40, 900, 100, 400, 600ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = client(*server);
    const std::string body(c.body, 'b');
    const auto started = std::chrono::steady_clock::now();
    peer->send(postHead("/echo", c.body) + body.substr(0, c.first));
    for (std::size_t sent = c.first; sent < c.body && !peer->readableWithin(c.paceMs);
         sent += c.chunk)
      peer->send(body.substr(sent, c.chunk));
    const Reply r = peer->readReply();
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, body);
      continue;
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, c.endsAfter);
    EXPECT_EQ(r.body, "read failed: i/o timeout");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(peer->streamEnd(), 0);
  }
}

// The server's sockets on `port`, each by its peer's port, with the bytes
// it has not yet read.
std::map<unsigned, long> unreadByServer(unsigned short port) {
  std::map<unsigned, long> unread;
  std::ifstream tcp("/proc/net/tcp");
  for (std::string line; std::getline(tcp, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (state != "01" || local.size() < 5 ||
        std::stoul(local.substr(local.size() - 4), nullptr, 16) != port)
      continue;
    unread[std::stoul(remote.substr(remote.size() - 4), nullptr, 16)] =
        std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return unread;
}

unsigned localPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Waits until the server has answered `peer`, or has read every byte it
// sent (none left in the peer's queue or the server's).
bool answeredOrRead(RawClient& peer, unsigned short serverPort) {
  const unsigned port = localPort(peer.fd());
  for (int round = 0; round < 4000; ++round) {
    if (peer.readableWithin(5)) return true;
    int queued = 0;
    ::ioctl(peer.fd(), TIOCOUTQ, &queued);
    const auto unread = unreadByServer(serverPort);
    if (const auto it = unread.find(port); queued == 0 && it != unread.end() && it->second == 0)
      return true;
  }
  return false;
}

long residentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Connections each sending half a megabyte of a head that never ends: with
// the budget at 16 MiB at most 32 of them fit and the rest are answered 503;
// a normal client is served all the while. 1,000 of them: the test's process
// holds both ends of every connection, and what matters is that the budget
// is passed many times over.
TEST_F(RequestAdmissionTest, HeadsPastTheMemoryBudgetAre503AndNormalRequestsAreServed) {
  constexpr std::size_t kBudget = 16 << 20;
  constexpr std::size_t kHeadBytes = 500000;
  constexpr int kPeers = 1000;
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 2 * kPeers + 256) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2 * kPeers + 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  if (files.rlim_cur < 2 * kPeers + 256) GTEST_SKIP() << "too few descriptors for the test";
  ServerLimits limits;
  limits.requestMemory = kBudget;
  auto server = serverWith(limits);
  const std::string head =
      "GET /hello HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(kHeadBytes, 'f');  // never ends
  const long residentBefore = residentKiB();

  std::vector<std::unique_ptr<RawClient>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(client(*server));
    try {
      peers.back()->send(head);
    } catch (const std::runtime_error&) {
      // Refused and closed before the whole head went through.
    }
    if (i % 100 == 99) {
      auto normal = client(*server);
      normal->send(kHello);
      EXPECT_EQ(normal->readReply().status, 200) << "after " << i + 1 << " peers";
    }
  }
  int refused = 0;
  int held = 0;
  for (auto& peer : peers) {
    ASSERT_TRUE(answeredOrRead(*peer, server->port()));
    if (!peer->readableWithin(0)) {
      ++held;
      continue;
    }
    EXPECT_EQ(peer->readReply().status, 503);
    ++refused;
  }
  const long residentAfter = residentKiB();
  EXPECT_LE(held * kHeadBytes, kBudget);
  EXPECT_EQ(refused + held, kPeers);
  RecordProperty("held", held);
  RecordProperty("refused", refused);
  RecordProperty("residentGrowthKiB", static_cast<int>(residentAfter - residentBefore));
  auto normal = client(*server);
  normal->send(kHello);
  EXPECT_EQ(normal->readReply().status, 200);
}

// Whether the server resets the connection to `peer` within `ms`: it closed
// its socket with bytes of the peer's unread, or the peer sent to a socket
// already closed.
bool resetWithin(RawClient& peer, int ms) {
  pollfd p{peer.fd(), 0, 0};  // errors and hang-ups only
  return ::poll(&p, 1, ms) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

// After a reply that closes the connection with request bytes unread, the
// server shuts its writing side, then reads and drops at most kLingerBytes
// for at most kLingerTime before it closes. A peer still sending meets a
// reset only past them.
TEST_F(RequestAdmissionTest, ALingeringCloseDrainsWithinItsBytesAndItsTime) {
  auto server = serverWith(ServerLimits{});
  const struct {
    const char* name;
    std::chrono::milliseconds pause;  // after the reply, before sending more
    std::size_t more;
    bool reset;  // whether those bytes are met with a reset
  } cases[] = {
      {"at the byte limit", 0ms, kLingerBytes, false},
      {"past the byte limit", 0ms, kLingerBytes + 2, true},
      {"within the time", kLingerTime / 2, 1000, false},
      {"past the time", kLingerTime + 500ms, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = client(*server);
    // The declared body is far past what the server drops to keep a
    // connection: it answers without reading it, and closes.
    peer->send(postHead("/hello", 100 << 20));
    const Reply r = peer->readReply();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Connection"), "close");
    // The peer's pace, not a wait for the server.
    std::this_thread::sleep_for(c.pause);
    peer->send(std::string(c.more, 'm'));
    EXPECT_EQ(resetWithin(*peer, c.reset ? kGuardMs : 500), c.reset);
  }
}

// Refusals that leave request bytes behind: the whole reply arrives, and the
// stream ends cleanly after it once the peer has sent what it had.
TEST_F(RequestAdmissionTest, RefusalsWithRequestBytesLeftReachThePeerWhole) {
  auto server = serverWith(ServerLimits{});
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"a body past the discard limit, partly sent",
       postHead("/hello", 1 << 20) + std::string(200 << 10, 'b'), 200},
      {"a head past its limit",
       "GET /hello HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(kMaxHeadBytes + 40000, 'f') +
           "\r\n\r\n",
       431},
      {"a malformed chunk",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" +
           std::string(100 << 10, 'j'),
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = client(*server);
    peer->send(c.request);
    peer->shutdownWrite();
    const Reply r = peer->readReply();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(peer->streamEnd(), 0);
  }
}

}  // namespace
}  // namespace tally::server
