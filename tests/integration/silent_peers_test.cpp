// Peers that hold connections without sending a request, against the real
// binary and its real head deadline: thousands of silent connections and one
// that sends its head a byte a second are all closed at the deadline, without
// a reply and without a console line, while normal requests are answered
// throughout.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "fault_deployment.h"

namespace tally::testing {
namespace {

constexpr int kSilent = 2000;
constexpr auto kHeadDeadline = std::chrono::seconds(60);
// Far past the deadline: a peer still open by then was never timed out.
constexpr auto kGiveUp = std::chrono::seconds(120);

TEST(SilentPeersTest, SilentAndSlowHeadsAreClosedAtTheirDeadlineWhileOthersAreServed) {
  ASSERT_GE(raiseOpenFileLimit(), static_cast<rlim_t>(2 * kSilent + 512))
      << "the hard limit of open files is too low for this test";
  FaultDeployment deployment;
  TallyProcess tally(deployment.dir(), "release");
  ASSERT_TRUE(serving(tally));
  const auto started = std::chrono::steady_clock::now();

  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < kSilent; ++i) silent.push_back(std::make_unique<RawClient>(kServicePort));
  RawClient slow(kServicePort);
  const std::string slowHead = get("/getTasks", "X-Slow: " + std::string(200, 's') + "\r\n");
  ASSERT_TRUE(waitFor([&] { return openConnections(tally.pid()) > kSilent; }))
      << openConnections(tally.pid());
  RecordProperty("rssHeldKiB", static_cast<int>(procStatus(tally.pid(), "VmRSS")));

  // A byte a second (the wait ends early once the server closes), and a
  // normal request each time.
  std::size_t sent = 0;
  int served = 0;
  while (std::chrono::steady_clock::now() - started < kGiveUp &&
         (!slow.readableWithin(1000) || openConnections(tally.pid()) > 50)) {
    if (sent < slowHead.size() && !slow.readableWithin(0)) slow.send(slowHead.substr(sent++, 1));
    EXPECT_EQ(roundTrip(get("/getTasks")).status, 200);
    ++served;
  }
  const auto took = std::chrono::steady_clock::now() - started;
  RecordProperty("rssAfterKiB", static_cast<int>(procStatus(tally.pid(), "VmRSS")));
  EXPECT_LT(sent, slowHead.size());
  EXPECT_TRUE(slow.closedByServer());
  EXPECT_LT(took, kGiveUp);
  // They were held until the deadline, not dropped at once.
  EXPECT_GE(took, kHeadDeadline);
  for (auto& c : silent) EXPECT_TRUE(c->closedByServer());
  EXPECT_GT(served, 30);
  EXPECT_EQ(roundTrip(get("/getTasks")).status, 200);
  // A peer that never sent a request leaves no access-log line or report.
  EXPECT_EQ(tally.err(), "");
  const std::string out = tally.out();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), served + 1) << out.substr(0, 400);
}

}  // namespace
}  // namespace tally::testing
