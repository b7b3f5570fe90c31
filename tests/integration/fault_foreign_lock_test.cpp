// Another process holding the database's locks, as the sqlite3 shell or a
// backup job does, while the service runs: listings that cannot read answer
// 500 with a failure report, as a failed query does, never an empty 200; each
// completion gives up when its own busy time-out ends, with nothing written.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <string>
#include <vector>

#include "fault_deployment.h"

namespace tally::testing {
namespace {

std::vector<Reply> allAtOnce(const std::vector<std::string>& requests) {
  std::vector<std::future<Reply>> pending;
  // The async policy gives every request a thread of its own; the default one could put off the
  // calls until get() and run them one after another.
  for (const std::string& r : requests)
    pending.push_back(std::async(std::launch::async, [r] { return roundTrip(r); }));
  std::vector<Reply> replies;
  // Collected in the order of launching, so replies[i] answers requests[i] whichever finished
  // first. An exception from roundTrip is rethrown here.
  for (auto& p : pending) replies.push_back(p.get());
  return replies;
}

TEST(FaultForeignLockTest, ListingsUnderAnExclusiveLockAnswer500AndReportTheError) {
  FaultDeployment deployment;
  TallyProcess tally(deployment.dir(), "release");
  ASSERT_TRUE(serving(tally));
  const std::vector<std::string> paths = {"/getTasks", "/getHistory", "/getUserPoints"};
  std::vector<std::string> requests;
  for (const std::string& p : paths) requests.push_back(get(p));
  // Served once, so that pooled connections know the statements already and
  // the first read of the file is the step of the listing itself.
  for (const Reply& r : allAtOnce(requests)) EXPECT_EQ(r.status, 200);
  std::vector<Reply> locked;
  {
    // On a rollback-journal file EXCLUSIVE keeps readers out too; under IMMEDIATE the listings
    // could still read and would answer 200.
    const ForeignLock lock(deployment.database(), "BEGIN EXCLUSIVE");
    locked = allAtOnce(requests);
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(locked[i].status, 500) << paths[i];
    EXPECT_EQ(locked[i].body, "") << paths[i];
  }
  const std::string log = tally.out();
  std::size_t lines500 = 0;
  // Counts the log lines with this status, moving on one character after each match. Three
  // listings failed under the lock, so exactly three are expected; the rounds before and after it
  // add none.
  for (std::size_t at = log.find("| 500 |"); at != std::string::npos;
       at = log.find("| 500 |", at + 1))
    ++lines500;
  EXPECT_EQ(lines500, paths.size()) << log;
  const std::string reports = tally.err();
  std::size_t reported = 0;
  // The line break at both ends of the message makes the match exact: a report that wraps the
  // error in other words is not counted.
  for (std::size_t at = reports.find("panic recovered:\ndatabase is locked\n");
       at != std::string::npos; at = reports.find("panic recovered:\ndatabase is locked\n", at + 1))
    ++reported;
  EXPECT_EQ(reported, paths.size()) << reports;
  // With the lock gone the same process must list again, which shows that the failed reads left no
  // pooled connection unusable.
  for (const Reply& r : allAtOnce(requests)) EXPECT_EQ(r.status, 200);
}

TEST(FaultForeignLockTest, CompletionsUnderAForeignWriteLockAnswer304AndWriteNothing) {
  FaultDeployment deployment;
  TallyProcess tally(deployment.dir(), "release");
  ASSERT_TRUE(serving(tally));
  std::vector<std::string> requests;
  // The four bodies differ only in their time, "locked0" to "locked3", and would each credit
  // member 1 with 3 points.
  for (int i = 0; i < 4; ++i)
    requests.push_back(
        post("/completeTask", completionBody(1, 1, "locked" + std::to_string(i), 3)));
  std::vector<Reply> replies;
  {
    // IMMEDIATE shuts out other writers but not readers. The block ends only when all four replies
    // are in, so no completion can outlast the lock and succeed late.
    const ForeignLock lock(deployment.database(), "BEGIN IMMEDIATE");
    replies = allAtOnce(requests);
  }
  for (const Reply& r : replies) {
    EXPECT_EQ(r.status, 304);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(queryText(deployment.database(), "SELECT count(*) FROM history"), "0");
  EXPECT_EQ(queryText(deployment.database(), "SELECT points FROM users WHERE uid = 1"), "0");
  EXPECT_EQ(roundTrip(post("/completeTask", completionBody(1, 1, "free", 3))).status, 200);
  // Exactly 3: had one of the four refused completions been applied after all, the sum would be 6
  // or more.
  EXPECT_EQ(queryText(deployment.database(), "SELECT points FROM users WHERE uid = 1"), "3");
}

TEST(FaultForeignLockTest, CreditsBeyondTheIntegerRangeAnswer304AndLeaveTheMemberReadable) {
  FaultDeployment deployment;
  TallyProcess tally(deployment.dir(), "release");
  ASSERT_TRUE(serving(tally));
  // Takes the points as text and puts them into the JSON unquoted, so that the digits reach the
  // service exactly as written in the table.
  const auto credit = [](int uid, const std::string& points) {
    return roundTrip(post("/completeTask", R"({"uid":)" + std::to_string(uid) +
                                               R"(,"tid":1,"time":"t","pointsGained":)" + points +
                                               "}"))
        .status;
  };
  struct Case {
    int uid;
    std::string points;
    std::string stored;
  } cases[] = {
      {1, "9223372036854775807", "9223372036854775807"},
      {2, "-9223372036854775808", "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(credit(c.uid, c.points), 200) << c.points;
    // The first credit takes the member from 0 to the end of the 64-bit range; the same again
    // would pass it, so it must be refused.
    EXPECT_EQ(credit(c.uid, c.points), 304) << c.points;
    const std::string uid = std::to_string(c.uid);
    // Compared as text: SQLite turns an integer sum that overflows into a floating-point value,
    // which would not read back as these digits.
    EXPECT_EQ(queryText(deployment.database(), "SELECT points FROM users WHERE uid = ?", &uid),
              c.stored);
    EXPECT_EQ(queryText(deployment.database(), "SELECT count(*) FROM history WHERE uid = ?", &uid),
              "1");
  }
  EXPECT_EQ(roundTrip(post("/login", R"({"name":"member1","password":"pw1"})")).status, 200);
  EXPECT_EQ(roundTrip(get("/getUserPoints")).status, 200);
  EXPECT_EQ(roundTrip(get("/getHistory")).status, 200);
  EXPECT_EQ(tally.err(), "");
}

}  // namespace
}  // namespace tally::testing
