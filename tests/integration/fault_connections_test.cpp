// Connections that hold the service's resources: thousands of idle ones,
// clients that send their head a byte at a time, and clients that go away in
// the middle of a reply. Normal requests are answered all the while.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

#include "fault_deployment.h"

namespace tally::testing {
namespace {

constexpr int kIdle = 2000;
constexpr int kSlow = 200;

TEST(FaultConnectionsTest, IdleAndSlowConnectionsDoNotHoldUpOtherRequests) {
  ASSERT_GE(raiseOpenFileLimit(), static_cast<rlim_t>(kIdle + kSlow + 512))
      << "the hard limit of open files is too low for this test";
  FaultDeployment deployment;
  TallyProcess tally(deployment.dir(), "release");
  ASSERT_TRUE(serving(tally));

  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<RawClient>(kServicePort));
  // Every idle connection is accepted before the slow ones start.
  ASSERT_TRUE(waitFor([&] { return openConnections(tally.pid()) >= kIdle; }))
      << openConnections(tally.pid());

  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawClient>(kServicePort));
    slow.back()->setReceiveTimeout(30000);
  }
  const std::string slowHead = get("/getTasks");
  const std::size_t half = slowHead.size() / 2;
  // Half of every slow head, one byte per client in turn.
  for (std::size_t at = 0; at < half; ++at)
    for (auto& c : slow) c->send(slowHead.substr(at, 1));

  // Meanwhile ordinary requests, each on a connection of its own, are served.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(roundTrip(get("/getTasks")).status, 200) << i;
    EXPECT_EQ(
        roundTrip(post("/completeTask", completionBody(1, 1, "c" + std::to_string(i), 1))).status,
        200)
        << i;
    EXPECT_EQ(roundTrip(get("/frontend/app.js")).status, 200) << i;
  }
  RecordProperty("threads", static_cast<int>(procStatus(tally.pid(), "Threads")));
  RecordProperty("openFiles", openFiles(tally.pid()));

  for (std::size_t at = half; at < slowHead.size(); ++at)
    for (auto& c : slow) c->send(slowHead.substr(at, 1));
  for (auto& c : slow) EXPECT_EQ(c->readReply().status, 200);

  // The idle connections still work when they are finally used.
  for (int i = 0; i < kIdle; i += 97) {
    idle[i]->setReceiveTimeout(30000);
    idle[i]->send(get("/getUserPoints"));
    EXPECT_EQ(idle[i]->readReply().status, 200) << i;
  }
  idle.clear();
  slow.clear();
  // Their connections end once the peers have gone, and the threads never
  // grew with them.
  EXPECT_TRUE(waitFor([&] { return openConnections(tally.pid()) == 0; }))
      << openConnections(tally.pid());
  EXPECT_LT(procStatus(tally.pid(), "Threads"), 50);
  EXPECT_EQ(queryText(deployment.database(), "SELECT count(*) FROM history"), "20");
}

// A client that is gone leaves the connection that was writing to it with a
// failed write; the service goes on.
TEST(FaultConnectionsTest, ClientsThatLeaveInTheMiddleOfAReplyLeaveNothingBehind) {
  FaultDeployment deployment;
  TallyProcess tally(deployment.dir(), "release");
  ASSERT_TRUE(serving(tally));
  ASSERT_EQ(roundTrip(get("/getTasks")).status, 200);
  const int filesBefore = openFiles(tally.pid());

  constexpr int kLeavers = 100;
  for (int i = 0; i < kLeavers; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kServicePort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request =
        i % 3 == 0 ? get("/frontend/big.txt", "Range: bytes=0-10,100-2000000,3000000-\r\n")
                   : get("/frontend/big.txt");
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    char buf[1024];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // the reply has begun
    if (i % 2 == 0) {
      // Reset rather than close: the server's next write fails at once.
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(fd);
  }
  // Every writer has noticed and closed its connection.
  EXPECT_TRUE(waitFor([&] { return openFiles(tally.pid()) <= filesBefore; }))
      << openFiles(tally.pid()) << " open files, " << filesBefore << " before";
  const Reply after = roundTrip(get("/frontend/big.txt"));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body.size(), kBigFileBytes);
  EXPECT_EQ(roundTrip(post("/completeTask", completionBody(2, 2, "after", 5))).status, 200);
  EXPECT_EQ(tally.err(), "");
}

}  // namespace
}  // namespace tally::testing
