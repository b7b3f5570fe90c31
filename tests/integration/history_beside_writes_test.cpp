// Long history listings and completions at once on a rollback-journal file,
// where a listing's read lock holds back every commit until it ends: no
// completion fails for the lock, none is lost, and every listing is whole.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fault_deployment.h"

namespace tally::testing {
namespace {

TEST(HistoryBesideWritesTest, ListingsOfAThousandRowsStarveNoCompletion) {
  FaultDeployment deployment;
  constexpr int kRows = 1000;
  // One transaction for all the rows, so that filling the table costs a single commit. They carry
  // 0 points and the time 'old', which keeps them apart from the writers' rows in the checks at
  // the end.
  std::string rows = "BEGIN;";
  for (int i = 0; i < kRows; ++i)
    rows += "INSERT INTO history VALUES (" + std::to_string(i % kMembers + 1) + ", " +
            std::to_string(i % 2 + 1) + ", 'old', 0);";
  ASSERT_EQ(execSql(deployment.database(), rows + "COMMIT;"), "");
  // A precondition: on a WAL file readers do not hold back commits, and the test would show
  // nothing.
  ASSERT_EQ(queryText(deployment.database(), "PRAGMA journal_mode"), "delete");
  TallyProcess tally(deployment.dir(), "release");
  ASSERT_TRUE(serving(tally));

  constexpr int kReaders = 6;
  constexpr int kWriters = 6;
  constexpr int kEach = 40;          // completions per writer
  constexpr int kMaxListings = 400;  // per reader, should the writers never end
  // The readers go on until this reaches 0, so listings run beside the writes for as long as there
  // are any.
  std::atomic<int> writersLeft{kWriters};
  std::atomic<int> listings{0};
  // Each thread writes only to the element with its own number, and the elements are read after
  // the joins, so no mutex is needed.
  std::vector<std::vector<int>> writeStatuses(kWriters);
  std::vector<std::vector<std::string>> badListings(kReaders);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      try {
        RawClient client(kServicePort);
        client.setReceiveTimeout(30000);
        for (int i = 0; i < kMaxListings && writersLeft > 0; ++i) {
          client.send(get("/getHistory"));
          const Reply reply = client.readReply();
          ++listings;
          // A 200 without a single member's row counts as bad too, since the table held a thousand
          // rows from the start.
          if (reply.status != 200 || reply.body.find("\"user\": \"member") == std::string::npos)
            badListings[r].push_back(std::to_string(reply.status));
        }
      } catch (const std::runtime_error& e) {
        // An exception that left the thread's function would end the test program, so it is kept
        // as a bad listing.
        badListings[r].push_back(e.what());
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      try {
        RawClient client(kServicePort);
        client.setReceiveTimeout(30000);
        for (int i = 0; i < kEach; ++i) {
          const std::string stamp = "w" + std::to_string(w) + "-" + std::to_string(i);
          client.send(post("/completeTask", completionBody(w % kMembers + 1, 1, stamp, 1)));
          writeStatuses[w].push_back(client.readReply().status);
        }
      } catch (const std::runtime_error&) {
        // 0 is no HTTP status, so a broken connection fails the comparison with forty times 200.
        writeStatuses[w].push_back(0);
      }
      // Outside the try, so that a writer that failed is counted off as well; otherwise the
      // readers would run on to kMaxListings.
      --writersLeft;
    });
  }
  for (auto& t : threads) t.join();

  for (int w = 0; w < kWriters; ++w)
    EXPECT_EQ(writeStatuses[w], std::vector<int>(kEach, 200)) << "writer " << w;
  for (int r = 0; r < kReaders; ++r) EXPECT_TRUE(badListings[r].empty()) << "reader " << r;
  EXPECT_GT(listings.load(), 0);
  const auto db = deployment.database();
  EXPECT_EQ(queryText(db, "SELECT count(*) FROM history WHERE time <> 'old'"),
            std::to_string(kWriters * kEach));
  // Each completion is worth 1 point, so 6 writers with 40 each must give 240 rows and 240 points.
  EXPECT_EQ(queryText(db, "SELECT sum(points) FROM users"), std::to_string(kWriters * kEach));
  EXPECT_EQ(tally.err().find("database is locked"), std::string::npos) << tally.err();
}

}  // namespace
}  // namespace tally::testing
