// The database directory removed while the service runs and then restored:
// requests that need the database fail while it is gone, the rest are
// served, and from the restore on everything works again without a restart.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "fault_deployment.h"

namespace tally::testing {
namespace {

namespace fs = std::filesystem;

struct Statuses {
  int tasks, points, history, completion, login, page, file;
};

Statuses askEverything(const std::string& stamp) {
  return {roundTrip(get("/getTasks")).status,
          roundTrip(get("/getUserPoints")).status,
          roundTrip(get("/getHistory")).status,
          roundTrip(post("/completeTask", completionBody(1, 1, stamp, 2))).status,
          roundTrip(post("/login", R"({"name":"member2","password":"pw2"})")).status,
          roundTrip(get("/")).status,
          roundTrip(get("/frontend/app.js")).status};
}

// Several requests at once, so that the pool holds several idle connections
// to the file that is about to go.
void warmUp() {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([] {
      for (int k = 0; k < 5; ++k) (void)roundTrip(get("/getHistory"));
    });
  for (auto& t : threads) t.join();
}

TEST(FaultDatabaseDirTest, RemovedAndRestoredDirectoryIsServedAgainWithoutARestart) {
  FaultDeployment deployment;
  TallyProcess tally(deployment.dir(), "release");
  ASSERT_TRUE(serving(tally));

  const Statuses before = askEverything("before");
  EXPECT_EQ(before.tasks, 200);
  EXPECT_EQ(before.completion, 200);
  EXPECT_EQ(before.login, 200);
  warmUp();

  const fs::path dbDir = deployment.dir() / "database";
  const fs::path backup = deployment.dir() / "backup";
  fs::copy(dbDir, backup);
  fs::remove_all(dbDir);

  for (int round = 0; round < 3; ++round) {
    const Statuses gone = askEverything("gone" + std::to_string(round));
    EXPECT_EQ(gone.tasks, 500) << round;
    EXPECT_EQ(gone.points, 500) << round;
    EXPECT_EQ(gone.history, 500) << round;
    EXPECT_EQ(gone.completion, 304) << round;
    EXPECT_EQ(gone.login, 500) << round;
    // What needs no database is still served.
    EXPECT_EQ(gone.page, 200) << round;
    EXPECT_EQ(gone.file, 200) << round;
  }
  EXPECT_NE(tally.err().find("unable to open database file: no such file or directory"),
            std::string::npos);

  fs::rename(backup, dbDir);
  for (int round = 0; round < 3; ++round) {
    const std::string stamp = "after" + std::to_string(round);
    const Statuses after = askEverything(stamp);
    EXPECT_EQ(after.tasks, 200) << round;
    EXPECT_EQ(after.points, 200) << round;
    EXPECT_EQ(after.history, 200) << round;
    EXPECT_EQ(after.completion, 200) << round;
    EXPECT_EQ(after.login, 200) << round;
    EXPECT_EQ(
        queryText(deployment.database(), "SELECT count(*) FROM history WHERE time = ?", &stamp),
        "1");
  }
  const std::string gone = "gone0";
  EXPECT_EQ(queryText(deployment.database(), "SELECT count(*) FROM history WHERE time = ?", &gone),
            "0");
  EXPECT_TRUE(canConnect(kServicePort));
}

}  // namespace
}  // namespace tally::testing
