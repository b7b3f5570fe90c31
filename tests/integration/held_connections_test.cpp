// Fifty thousand idle keep-alive connections held open against the real
// binary: a normal client is answered all the while, and the service runs no
// more threads than with none held.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "fault_deployment.h"

namespace tally::testing {
namespace {

constexpr int kHeld = 50000;
// Loopback sources the connections come from: one address has fewer
// ephemeral ports than kHeld.
constexpr int kSources = 4;
// Descriptors each side needs: the service two per connection at its cap
// (a socket and a file it may send), and room for everything else.
constexpr rlim_t kFilesNeeded = 2 * kHeld + 4096;

// A connection from 127.0.0.`source` that has had one request answered, so
// that the service holds it idle.
int idleConnection(int source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(source));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kServicePort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(HeldConnectionsTest, FiftyThousandIdleConnectionsHoldNoThreadsAndLeaveRequestsAnswered) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max < kFilesNeeded) {
    std::printf("skipped: the hard limit of open files is %llu, %llu needed\n",
                static_cast<unsigned long long>(files.rlim_max),
                static_cast<unsigned long long>(kFilesNeeded));
    GTEST_SKIP() << "the hard limit of open files is too low for " << kHeld << " connections";
  }
  files.rlim_cur = kFilesNeeded;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  FaultDeployment deployment;
  TallyProcess tally(deployment.dir(), "release");
  ASSERT_TRUE(serving(tally));
  ASSERT_EQ(roundTrip(get("/getTasks")).status, 200);
  const long threadsBefore = procStatus(tally.pid(), "Threads");

  const std::string request = get("/frontend/app.js");
  std::vector<int> held;
  held.reserve(kHeld);
  while (held.size() < kHeld) {
    // A thousand at a time: each sends its request, then each reads its reply.
    std::vector<int> batch;
    for (int i = 0; i < 1000; ++i) {
      const int fd = idleConnection(1 + static_cast<int>(held.size() + batch.size()) % kSources);
      ASSERT_GE(fd, 0) << held.size() + batch.size() << " connections: " << std::strerror(errno);
      batch.push_back(fd);
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(request.size()));
    }
    for (const int fd : batch) {
      // The reply's head is enough: its body stays unread in the socket.
      char buf[256];
      const timeval guard{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
      ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0) << held.size();
      ASSERT_EQ(std::string_view(buf, 12), "HTTP/1.1 200");
      held.push_back(fd);
    }
    EXPECT_EQ(roundTrip(get("/getTasks")).status, 200) << held.size() << " held";
  }
  EXPECT_EQ(openConnections(tally.pid()), kHeld);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(roundTrip(get("/getTasks")).status, 200) << i;
    EXPECT_EQ(
        roundTrip(post("/completeTask", completionBody(1, 1, "c" + std::to_string(i), 1))).status,
        200)
        << i;
  }
  // Loops, the blocking pool and the password workers' watcher: nothing
  // that grows with the connections.
  EXPECT_EQ(procStatus(tally.pid(), "Threads"), threadsBefore);
  cpu_set_t cores;
  ASSERT_EQ(sched_getaffinity(0, sizeof cores, &cores), 0);
  EXPECT_LT(threadsBefore, 2 * CPU_COUNT(&cores) + 8);
  RecordProperty("threads", static_cast<int>(threadsBefore));
  RecordProperty("residentKiB", static_cast<int>(procStatus(tally.pid(), "VmRSS")));
  for (const int fd : held) ::close(fd);
  EXPECT_TRUE(waitFor([&] { return openConnections(tally.pid()) == 0; }))
      << openConnections(tally.pid());
  EXPECT_EQ(tally.err(), "");
}

}  // namespace
}  // namespace tally::testing
