// The service killed with SIGKILL in the middle of a write load: the file is
// intact, every completion that was answered 200 is in it, and each member's
// points are the sum of their history.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "fault_deployment.h"

namespace tally::testing {
namespace {

TEST(FaultKillTest, KillDuringWritesLosesNoAnsweredCompletion) {
  FaultDeployment deployment;
  TallyProcess tally(deployment.dir(), "release");
  ASSERT_TRUE(serving(tally));

  constexpr int kWriters = 6;
  constexpr int kAnsweredBeforeKill = 240;
  constexpr int kMaxEach = 2000;  // bounds the load if the kill never comes
  std::mutex mu;
  std::condition_variable enough;
  int answered = 0;
  int writing = kWriters;
  std::vector<std::vector<std::string>> confirmed(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      try {
        RawClient client(kServicePort);
        client.setReceiveTimeout(30000);
        for (int i = 0; i < kMaxEach; ++i) {
          const std::string stamp = "w" + std::to_string(w) + "-" + std::to_string(i);
          client.send(post("/completeTask",
                           completionBody(w % kMembers + 1, i % 2 + 1, stamp, i % 7 + 1)));
          if (client.readReply().status != 200) continue;
          confirmed[w].push_back(stamp);
          std::lock_guard lock(mu);
          if (++answered == kAnsweredBeforeKill) enough.notify_all();
        }
      } catch (const std::runtime_error&) {
        // The service is gone: this writer is done.
      }
      std::lock_guard lock(mu);
      if (--writing == 0) enough.notify_all();
    });
  }
  bool loaded;
  {
    std::unique_lock lock(mu);
    enough.wait_for(lock, std::chrono::seconds(120),
                    [&] { return answered >= kAnsweredBeforeKill || writing == 0; });
    loaded = answered >= kAnsweredBeforeKill;
  }
  tally.kill();
  for (auto& t : writers) t.join();
  ASSERT_TRUE(loaded) << "only " << answered << " completions answered before the kill\n"
                      << tally.err();

  const auto db = deployment.database();
  EXPECT_EQ(queryText(db, "PRAGMA integrity_check"), "ok");
  std::size_t total = 0;
  for (const auto& stamps : confirmed) {
    total += stamps.size();
    for (const std::string& stamp : stamps)
      EXPECT_EQ(queryText(db, "SELECT count(*) FROM history WHERE time = ?", &stamp), "1")
          << stamp;
  }
  EXPECT_GE(total, static_cast<std::size_t>(kAnsweredBeforeKill));
  for (int m = 1; m <= kMembers; ++m) {
    const std::string uid = std::to_string(m);
    EXPECT_EQ(queryText(db, "SELECT points FROM users WHERE uid = ?", &uid),
              queryText(db, "SELECT coalesce(sum(pointsGained), 0) FROM history WHERE uid = ?",
                        &uid))
        << "member " << m;
  }
  RecordProperty("answered", static_cast<int>(total));
  RecordProperty("stored", queryText(db, "SELECT count(*) FROM history"));
}

}  // namespace
}  // namespace tally::testing
