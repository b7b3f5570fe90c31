// The database file replaced by another (mv) while a write storm runs on a
// WAL file: the service leaves the file moved away, every completion sent
// afterwards and answered 200 is in the new file, and the new file is sound.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fault_deployment.h"
#include "support/tool_run.h"

namespace tally::testing {
namespace {

struct Sent {
  std::string stamp;
  int status;
  bool afterMove;  // sent once the new file was in place
};

TEST(ReplacedFileTest, AFileMovedInUnderAWriteStormIsTheOneWrittenAndStaysSound) {
  FaultDeployment deployment;
  ASSERT_EQ(execSql(deployment.database(), "PRAGMA journal_mode = WAL"), "");
  // The replacement: the same members and activities, no history.
  const std::filesystem::path other = deployment.dir() / "other.db";
  ASSERT_EQ(execSql(other, "ATTACH '" + deployment.database().string() +
                               "' AS old; PRAGMA journal_mode = WAL;"
                               "CREATE TABLE users AS SELECT * FROM old.users;"
                               "CREATE TABLE activities AS SELECT * FROM old.activities;"
                               "CREATE TABLE history AS SELECT * FROM old.history WHERE 0;"),
            "");
  TallyProcess tally(deployment.dir(), "release");
  ASSERT_TRUE(serving(tally));

  constexpr int kWriters = 6;
  constexpr int kEach = 120;
  constexpr int kMoveAfter = 40;  // completions of the first writer before the move
  std::atomic<bool> moved{false};
  std::promise<void> moveNow;
  std::vector<std::future<std::vector<Sent>>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::async(std::launch::async, [&, w] {
      std::vector<Sent> sent;
      for (int i = 0; i < kEach; ++i) {
        if (w == 0 && i == kMoveAfter) moveNow.set_value();
        // A time of its own for every completion, which `check` takes as one.
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "2026-01-01T%02d:%02d:%02dZ", w, i / 60, i % 60);
        const bool afterMove = moved.load();
        const int status =
            roundTrip(post("/completeTask", completionBody(1 + w % kMembers, 1, stamp, 1))).status;
        sent.push_back({stamp, status, afterMove});
      }
      return sent;
    }));
  }
  // Readers keep connections busy across the move.
  auto reader = std::async(std::launch::async, [&] {
    int ok = 0;
    for (int i = 0; i < 2 * kEach; ++i) ok += roundTrip(get("/getHistory")).status == 200;
    return ok;
  });
  moveNow.get_future().wait();
  std::filesystem::rename(other, deployment.database());
  moved = true;

  std::vector<Sent> all;
  for (auto& w : writers) {
    for (Sent& s : w.get()) all.push_back(std::move(s));
  }
  EXPECT_GT(reader.get(), 0);
  tally.kill();

  std::set<std::string> inNewFile;
  {
    const std::string times =
        queryText(deployment.database(), "SELECT group_concat(time, ' ') FROM history");
    std::istringstream words(times);
    for (std::string t; words >> t;) inNewFile.insert(t);
  }
  int after = 0;
  for (const Sent& s : all) {
    if (!s.afterMove) continue;
    ++after;
    EXPECT_EQ(s.status, 200) << s.stamp;
    if (s.status == 200) {
      EXPECT_TRUE(inNewFile.contains(s.stamp)) << s.stamp;
    }
  }
  EXPECT_GT(after, 0);
  const Result check = runTool(TALLY_ADMIN_BINARY, deployment.dir(), {"check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

}  // namespace
}  // namespace tally::testing
