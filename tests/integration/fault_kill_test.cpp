// The service killed with SIGKILL at a random moment of a write load that
// runs in groups: the file is intact, every completion that was answered 200
// is in it, none that was answered otherwise is, and each member's points
// are the sum of their history. On a rollback-journal file and on WAL.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "fault_deployment.h"

namespace tally::testing {
namespace {

class FaultKillTest : public ::testing::TestWithParam<const char*> {};

TEST_P(FaultKillTest, KillDuringWritesLosesNoAnsweredCompletion) {
  FaultDeployment deployment;
  ASSERT_EQ(execSql(deployment.database(), std::string("PRAGMA journal_mode = ") + GetParam()), "");
  TallyProcess tally(deployment.dir(), "release");
  ASSERT_TRUE(serving(tally));

  // Enough writers at once for the queue to run them in groups; every fifth
  // completion names an activity that does not exist and is refused.
  constexpr int kWriters = 16;
  constexpr int kMaxEach = 2000;  // bounds the load if the kill never comes
  std::random_device seed;
  const int answeredBeforeKill = std::uniform_int_distribution<int>(100, 400)(seed);
  RecordProperty("kill_after", answeredBeforeKill);
  std::mutex mu;
  std::condition_variable enough;
  int answered = 0;
  int writing = kWriters;
  std::vector<std::vector<std::string>> confirmed(kWriters);
  std::vector<std::vector<std::string>> refused(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      try {
        RawClient client(kServicePort);
        client.setReceiveTimeout(30000);
        for (int i = 0; i < kMaxEach; ++i) {
          const std::string stamp = "w" + std::to_string(w) + "-" + std::to_string(i);
          const int tid = i % 5 == 4 ? 99 : i % 2 + 1;
          client.send(
              post("/completeTask", completionBody(w % kMembers + 1, tid, stamp, i % 7 + 1)));
          if (client.readReply().status != 200) {
            refused[w].push_back(stamp);
            continue;
          }
          confirmed[w].push_back(stamp);
          std::lock_guard lock(mu);
          if (++answered == answeredBeforeKill) enough.notify_all();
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
                    [&] { return answered >= answeredBeforeKill || writing == 0; });
    loaded = answered >= answeredBeforeKill;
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
      EXPECT_EQ(queryText(db, "SELECT count(*) FROM history WHERE time = ?", &stamp), "1") << stamp;
  }
  EXPECT_GE(total, static_cast<std::size_t>(answeredBeforeKill));
  for (const auto& stamps : refused) {
    for (const std::string& stamp : stamps)
      EXPECT_EQ(queryText(db, "SELECT count(*) FROM history WHERE time = ?", &stamp), "0") << stamp;
  }
  for (int m = 1; m <= kMembers; ++m) {
    const std::string uid = std::to_string(m);
    EXPECT_EQ(
        queryText(db, "SELECT points FROM users WHERE uid = ?", &uid),
        queryText(db, "SELECT coalesce(sum(pointsGained), 0) FROM history WHERE uid = ?", &uid))
        << "member " << m;
  }
  RecordProperty("answered", static_cast<int>(total));
  RecordProperty("stored", queryText(db, "SELECT count(*) FROM history"));
}

INSTANTIATE_TEST_SUITE_P(JournalModes, FaultKillTest, ::testing::Values("DELETE", "WAL"));

}  // namespace
}  // namespace tally::testing
