// Peers that hold connections without sending a request, or stop part-way
// through a body or a reply, against the real binary and its built-in time
// limits, in one wait of about a minute: thousands of silent connections and
// one that sends its head a byte a second are all closed at the head
// deadline, without a reply and without a console line; a body or a reply
// that stalls for half its limit goes on, a body that stalls past it ends;
// normal requests are answered throughout.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fault_deployment.h"

namespace tally::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSilent = 2000;
// The built-in limits on a head and on a body's next byte; a reply's
// progress has one of 60 s too.
constexpr auto kHeadDeadline = std::chrono::seconds(60);
constexpr auto kBodyTimeout = std::chrono::seconds(60);
// Half of them: a peer that stalls this long is still served.
constexpr auto kStall = std::chrono::seconds(30);
// Far past the deadline: a peer still open by then was never timed out.
constexpr auto kGiveUp = std::chrono::seconds(120);
// A file whose reply outlasts the socket buffers many times over (a
// sending socket takes 4 MiB at most by default), so that the paused reader
// holds its writer. A reader that shrank its receive buffer instead would
// not do: the kernel then moves a few bytes into it now and then.
constexpr std::size_t kStalledReplyBytes = 32 << 20;

TEST(SilentPeersTest, SilentAndSlowPeersAreClosedAtTheirDeadlineWhileOthersAreServed) {
  ASSERT_GE(raiseOpenFileLimit(), static_cast<rlim_t>(2 * kSilent + 512))
      << "the hard limit of open files is too low for this test";
  FaultDeployment deployment;
  {
    std::ofstream(deployment.dir() / "frontend" / "stalled.txt", std::ios::binary)
        << std::string(kStalledReplyBytes, 's');
  }
  TallyProcess tally(deployment.dir(), "release");
  ASSERT_TRUE(serving(tally));
  const auto started = Clock::now();

  // Before the silent heads, so that their limits pass before the loop below
  // ends at the head deadline.
  const std::string paused =
      post("/addTask", R"({"name":"paused","points":4})", "Connection: close\r\n");
  const std::string silent = post("/addTask", R"({"name":"silent","points":4})");
  RawClient pausedBody(kServicePort);
  pausedBody.setReceiveTimeout(30000);
  pausedBody.send(paused.substr(0, paused.size() - 5));
  RawClient silentBody(kServicePort);
  silentBody.setReceiveTimeout(30000);
  silentBody.send(silent.substr(0, silent.size() - 5));
  const auto silentBodySent = Clock::now();
  RawClient pausedReader(kServicePort);
  pausedReader.setReceiveTimeout(30000);
  pausedReader.send(get("/frontend/stalled.txt", "Connection: close\r\n"));

  std::vector<std::unique_ptr<RawClient>> silentHeads;
  for (int i = 0; i < kSilent; ++i)
    silentHeads.push_back(std::make_unique<RawClient>(kServicePort));
  RawClient slow(kServicePort);
  const std::string slowHead = get("/getTasks", "X-Slow: " + std::string(200, 's') + "\r\n");
  ASSERT_TRUE(waitFor([&] { return openConnections(tally.pid()) > kSilent; }))
      << openConnections(tally.pid());
  RecordProperty("rssHeldKiB", static_cast<int>(procStatus(tally.pid(), "VmRSS")));

  // A byte a second (the wait ends early once the server closes), and a
  // normal request each time. Half-way through the limits the paused body
  // and reader go on.
  std::size_t sent = 0;
  int served = 0;
  bool resumed = false;
  std::optional<Reply> pausedBodyReply;
  std::optional<Reply> pausedReaderReply;
  std::optional<Clock::duration> silentBodyAnswered;
  while (Clock::now() - started < kGiveUp &&
         (!slow.readableWithin(1000) || openConnections(tally.pid()) > 50)) {
    if (sent < slowHead.size() && !slow.readableWithin(0)) slow.send(slowHead.substr(sent++, 1));
    EXPECT_EQ(roundTrip(get("/getTasks")).status, 200);
    ++served;
    if (!silentBodyAnswered && silentBody.readableWithin(0))
      silentBodyAnswered = Clock::now() - silentBodySent;
    if (!resumed && Clock::now() - started >= kStall) {
      resumed = true;
      try {
        pausedBody.send(paused.substr(paused.size() - 5));
        pausedBodyReply = pausedBody.readReply();
        pausedReaderReply = pausedReader.readReply();
      } catch (const std::runtime_error& e) {
        ADD_FAILURE() << "a peer that stalled for half a limit was not served: " << e.what();
      }
    }
  }
  const auto took = Clock::now() - started;
  // The silent body's limit ends about when the heads' do: its reply may
  // come just after the loop's last look.
  if (!silentBodyAnswered && silentBody.readableWithin(10000))
    silentBodyAnswered = Clock::now() - silentBodySent;
  RecordProperty("rssAfterKiB", static_cast<int>(procStatus(tally.pid(), "VmRSS")));
  EXPECT_LT(sent, slowHead.size());
  EXPECT_TRUE(slow.closedByServer());
  EXPECT_LT(took, kGiveUp);
  // They were held until the deadline, not dropped at once.
  EXPECT_GE(took, kHeadDeadline);
  for (auto& c : silentHeads) EXPECT_TRUE(c->closedByServer());
  EXPECT_GT(served, 30);
  EXPECT_EQ(roundTrip(get("/getTasks")).status, 200);

  ASSERT_TRUE(pausedBodyReply && pausedReaderReply);
  EXPECT_EQ(pausedBodyReply->status, 200);
  EXPECT_EQ(pausedReaderReply->status, 200);
  EXPECT_EQ(pausedReaderReply->body.size(), kStalledReplyBytes);
  // The silent body ends as a body that ends too early does, at its limit.
  ASSERT_TRUE(silentBodyAnswered) << "no reply to a body silent for "
                                  << std::chrono::duration_cast<std::chrono::seconds>(took).count()
                                  << " s";
  EXPECT_GE(*silentBodyAnswered, kBodyTimeout);
  const Reply refused = silentBody.readReply();
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.header("Connection"), "close");
  EXPECT_TRUE(silentBody.closedByServer());
  EXPECT_EQ(queryText(deployment.database(), "SELECT name FROM activities WHERE taskId > 2"),
            "paused");
  // A peer that never sent a request leaves no access-log line or report.
  EXPECT_EQ(tally.err(), "");
  const std::string out = tally.out();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), served + 4) << out.substr(0, 400);
}

}  // namespace
}  // namespace tally::testing
