// The real binary allowed one core, so that it runs one event loop and every
// connection shares it: a connection that waits for a lock, or for a slow
// reader to take a large reply, holds only itself up.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <fstream>
#include <memory>
#include <utility>
#include <vector>

#include "fault_deployment.h"

namespace tally::testing {
namespace {

constexpr int kOthers = 100;

// The service started with one core it may run on: the first of the test's.
std::unique_ptr<TallyProcess> startOnOneCore(const std::filesystem::path& dir) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) throw std::runtime_error("no affinity");
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  // The child inherits the spawning thread's affinity.
  sched_setaffinity(0, sizeof one, &one);
  auto tally = std::make_unique<TallyProcess>(dir, "release");
  sched_setaffinity(0, sizeof mine, &mine);
  return tally;
}

unsigned short localPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// The send and receive queues of the service's socket whose peer is
// `client`, or nothing when there is none.
std::optional<std::pair<long, long>> serviceQueues(const RawClient& client) {
  const unsigned short peer = localPort(client.fd());
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the column names
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (std::stoul(local.substr(local.size() - 4), nullptr, 16) != kServicePort ||
        std::stoul(remote.substr(remote.size() - 4), nullptr, 16) != peer)
      continue;
    const auto colon = queues.find(':');
    return std::pair(std::stol(queues.substr(0, colon), nullptr, 16),
                     std::stol(queues.substr(colon + 1), nullptr, 16));
  }
  return std::nullopt;
}

// Whether the service has read every byte `client` sent.
bool readByService(const RawClient& client) {
  int queued = 0;
  ::ioctl(client.fd(), TIOCOUTQ, &queued);
  const auto queues = serviceQueues(client);
  return queued == 0 && queues && queues->second == 0;
}

// Opens kOthers connections, sends `request` on each, and expects 200 on
// every one.
void othersAnswered(const std::string& request) {
  std::vector<std::unique_ptr<RawClient>> others;
  for (int i = 0; i < kOthers; ++i) {
    others.push_back(std::make_unique<RawClient>(kServicePort));
    others.back()->setReceiveTimeout(30000);
    others.back()->send(request);
  }
  for (int i = 0; i < kOthers; ++i) EXPECT_EQ(others[i]->readReply().status, 200) << i;
}

// A listing that waits out its 5 s busy time-out under a foreign exclusive
// lock; the others are answered before it ends.
TEST(SharedLoopTest, AConnectionInALockWaitDoesNotHoldUpTheOthersOnItsLoop) {
  FaultDeployment deployment;
  auto tally = startOnOneCore(deployment.dir());
  ASSERT_TRUE(serving(*tally));
  ASSERT_EQ(roundTrip(get("/getHistory")).status, 200);
  {
    const ForeignLock lock(deployment.database(), "BEGIN EXCLUSIVE");
    RawClient stuck(kServicePort);
    stuck.setReceiveTimeout(30000);
    stuck.send(get("/getHistory"));
    ASSERT_TRUE(waitFor([&] { return readByService(stuck); }));
    othersAnswered(get("/frontend/app.js"));
    EXPECT_FALSE(stuck.readableWithin(0)) << "the lock wait ended before the others were answered";
    EXPECT_EQ(stuck.readReply().status, 500);
  }
  EXPECT_EQ(roundTrip(get("/getHistory")).status, 200);
}

// A reader that takes nothing of a large reply: the others, listings among
// them, are answered while the service still has most of that reply to write.
TEST(SharedLoopTest, ASlowReaderOfALargeReplyDoesNotHoldUpTheOthersOnItsLoop) {
  FaultDeployment deployment;
  // About 190 MB of listing: each entry carries a 1,000-byte time text.
  ASSERT_EQ(execSql(deployment.database(),
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                    "180000) INSERT INTO history SELECT 1, 1, replace(hex(zeroblob(500)), '0', "
                    "'t'), 1 FROM n"),
            "");
  constexpr std::size_t kFileBytes = 64 << 20;
  std::ofstream(deployment.dir() / "frontend" / "huge.txt") << std::string(kFileBytes, 'h');
  auto tally = startOnOneCore(deployment.dir());
  ASSERT_TRUE(serving(*tally));
  const struct {
    const char* name;
    std::string request;
    std::size_t atLeast;  // bytes of the whole reply's body
  } cases[] = {
      {"a listing of 190 MB", get("/getHistory"), 180000 * 1000},
      {"a file of 64 MiB", get("/frontend/huge.txt"), kFileBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient slow(kServicePort);
    slow.setReceiveTimeout(60000);
    slow.send(c.request);
    ASSERT_TRUE(slow.readableWithin(60000)) << "the reply never began";
    othersAnswered(get("/getTasks"));
    // Still unfinished: what the reader has and what the service's socket
    // holds are far from the whole reply.
    int arrived = 0;
    ::ioctl(slow.fd(), FIONREAD, &arrived);
    const auto queues = serviceQueues(slow);
    ASSERT_TRUE(queues);
    EXPECT_LT(static_cast<std::size_t>(arrived + queues->first), c.atLeast / 2);
    const Reply whole = slow.readReply();
    EXPECT_EQ(whole.status, 200);
    EXPECT_GE(whole.body.size(), c.atLeast);
  }
  EXPECT_EQ(tally->err(), "");
}

}  // namespace
}  // namespace tally::testing
