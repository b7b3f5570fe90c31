/*
 * Checks completing activities and reading the history, through HTTP requests to the fixture's
 * server and direct access to its SQLite file. A completion has two effects, a history row and a
 * credit to the member's points, and the tests require both or neither: after bad input, overflow,
 * a lock held elsewhere or many requests at once. Every test starts from the two members and two
 * activities made in SetUp. The lock tests open their own connection to the same file and depend
 * on the order in which locks are taken and released. The listing tests mostly insert history rows
 * directly, so that they can hold values no completion would write.
 */
#include "api/completions.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "data/json_encoder.h"
#include "data/records.h"

namespace tally::api {
namespace {

class CompletionsTest : public ApiTest {
 protected:
  // The time-out has to go up through the constructors because the fixture builds its database
  // there, before SetUp runs.
  explicit CompletionsTest(std::chrono::milliseconds busyTimeout = data::kDefaultBusyTimeout)
      : ApiTest(busyTimeout) {}
  // Member ids 1 and 2 and activity ids 5 and 6 do not overlap, so a mix-up of uid and tid finds
  // no row. The starting points, 10 and 0, are what later sums build on.
  void SetUp() override {
    exec(testing::kPlainSchema);
    exec(
        "INSERT INTO users VALUES (1, 'ann', 'pw', 'user', 10), (2, 'bo', 'pw', 'user', 0);"
        "INSERT INTO activities VALUES (5, 'Dishes', 3), (6, 'Bins', 4)");
  }
  // All history rows as uid/taskid/time/pointsGained, joined by commas. With no rows group_concat
  // gives NULL, so an empty table reads as the text "NULL".
  std::string history() {
    return scalar(
        "SELECT group_concat(uid || '/' || taskid || '/' || time || '/' || pointsGained, ',') FROM "
        "history");
  }
};

TEST_F(CompletionsTest, CompletionAddsTheRowAndCreditsTheGivenPoints) {
  const std::string body =
      R"({"uid":1,"tid":5,"time":"2026-12-20T10:00:00+01:00","pointsGained":7})";
  const auto r = post("/completeTask", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), kJson);
  EXPECT_EQ(r.body,
            "{\n    \"uid\": 1,\n    \"tid\": 5,\n    \"time\": \"2026-12-20T10:00:00+01:00\",\n"
            "    \"pointsGained\": 7\n}");
  // Without a time the row stores an empty one, hence the double slash in 1/5//-2. The credits add
  // up to 10 + 7 - 2 = 15; the activity's own worth of 3 plays no part.
  EXPECT_EQ(post("/completeTask", R"({"uid":1,"tid":5,"pointsGained":-2})").status, 200);
  EXPECT_EQ(history(), "1/5/2026-12-20T10:00:00+01:00/7,1/5//-2");
  EXPECT_EQ(scalar("SELECT points FROM users WHERE uid=1"), "15");
}

TEST_F(CompletionsTest, RefusedCompletionsWriteNothing) {
  // The cases share one database and the renames are not undone, so a case that needs the users
  // table must come before the third.
  struct Case {
    const char* why;
    const char* setup;
    const char* body;
  } cases[] = {
      {"unknown member", "", R"({"uid":99,"tid":5,"time":"t","pointsGained":1})"},
      {"unknown activity", "", R"({"uid":1,"tid":99,"time":"t","pointsGained":1})"},
      {"no members table", "ALTER TABLE users RENAME TO gone",
       R"({"uid":1,"tid":5,"time":"t","pointsGained":1})"},
      {"no activities table", "ALTER TABLE activities RENAME TO gone2",
       R"({"uid":1,"tid":5,"time":"t","pointsGained":1})"},
  };
  for (const Case& c : cases) {
    if (*c.setup) exec(c.setup);
    const auto r = post("/completeTask", c.body);
    EXPECT_EQ(r.status, 304) << c.why;
    EXPECT_EQ(r.body, "") << c.why;
    EXPECT_FALSE(r.header("Content-Type")) << c.why;
    EXPECT_EQ(history(), "NULL") << c.why;
  }
  EXPECT_EQ(reports(), "");
}

// Adds gained to the stored points at both ends of the 64-bit range: a sum that still fits is
// written, one step further answers 304 and leaves the points and the history alone. For example,
// -1 plus the minimum is refused, while the maximum plus the minimum gives -1.
TEST_F(CompletionsTest, CreditsBeyondTheIntegerRangeWriteNothing) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    // Text, because it is pasted into the SQL and one case is a real.
    std::string points;  // stored before the completion
    std::int64_t gained;
    int status;
    std::string after;
  } cases[] = {
      // Points stored as a real are credited as SQLite adds them.
      {"5.5", 1, 200, "6.5"},
      {std::to_string(kMax - 1), 1, 200, std::to_string(kMax)},
      {std::to_string(kMax), 1, 304, std::to_string(kMax)},
      {std::to_string(kMax), kMax, 304, std::to_string(kMax)},
      {"0", kMax, 200, std::to_string(kMax)},
      {std::to_string(kMin + 1), -1, 200, std::to_string(kMin)},
      {std::to_string(kMin), -1, 304, std::to_string(kMin)},
      {std::to_string(kMin), kMin, 304, std::to_string(kMin)},
      {"-1", kMin, 304, "-1"},
      {"0", kMin, 200, std::to_string(kMin)},
      {std::to_string(kMax), kMin, 200, "-1"},
  };
  for (const Case& c : cases) {
    const std::string why = c.points + " + " + std::to_string(c.gained);
    // Starts each case with an empty history, so the count afterwards is 1 or 0 for this
    // completion alone.
    exec("DELETE FROM history; UPDATE users SET points = " + c.points + " WHERE uid = 1");
    const auto r = post("/completeTask", R"({"uid":1,"tid":5,"time":"t","pointsGained":)" +
                                             std::to_string(c.gained) + "}");
    EXPECT_EQ(r.status, c.status) << why;
    EXPECT_EQ(scalar("SELECT points FROM users WHERE uid=1"), c.after) << why;
    EXPECT_EQ(scalar("SELECT count(*) FROM history"), c.status == 200 ? "1" : "0") << why;
  }
  // The member stays readable: the points board and the sign-in still work.
  const auto board = get("/getUserPoints");
  EXPECT_EQ(board.status, 200);
  // The -1 is what the last case leaves for member 1, so a new last case changes this value too.
  EXPECT_NE(board.body.find("\"points\": -1"), std::string::npos) << board.body;
  EXPECT_EQ(post("/login", R"({"name":"bo","password":"pw"})").status, 200);
  EXPECT_EQ(reports(), "");
}

// Writes that wait for a lock at most 300 ms.
class CompletionsBesideReadersTest : public CompletionsTest {
 protected:
  CompletionsBesideReadersTest() : CompletionsTest(std::chrono::milliseconds(300)) {}
};

// On a rollback-journal file the COMMIT waits for every reader to finish: a
// reader that stays past the write's time-out makes the COMMIT fail, and
// the completion is answered as not written, with nothing written.
TEST_F(CompletionsBesideReadersTest, ACommitThatFailsAnswers304AndWritesNothing) {
  // The test rests on this mode: in WAL mode a reader does not hold back a commit.
  ASSERT_EQ(scalar("PRAGMA journal_mode"), "delete");
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath_.c_str(), &reader), SQLITE_OK);
  // BEGIN alone takes no lock; the SELECT takes the shared lock, and the open transaction keeps
  // it.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM users", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The post returns before the reader lets go, so the commit's wait has to run out.
  const auto r = post("/completeTask", R"({"uid":1,"tid":5,"time":"t","pointsGained":7})");
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(scalar("SELECT points FROM users WHERE uid=1"), "10");
  EXPECT_EQ(scalar("SELECT count(*) FROM history"), "0");
  // The same completion now goes through, 10 + 7 = 17, which shows that the failed one left no
  // lock or open transaction behind.
  EXPECT_EQ(post("/completeTask", R"({"uid":1,"tid":5,"time":"t","pointsGained":7})").status, 200);
  EXPECT_EQ(scalar("SELECT points FROM users WHERE uid=1"), "17");
}

// Another connection holds the lock (an exclusive one on a rollback-journal
// file, which holds back even the reading of the schema) and lets it go
// after some completions' time-outs have ended: each of those is answered
// 304, whatever step its write was at, and none of them is written; the
// file holds exactly the completions answered 200. Cold: no pooled
// connection yet, so setting one up waits as well.
struct LateCase {
  // False keeps the rollback journal.
  bool wal;
  // True sends one completion before the lock is taken, so a pooled connection is there.
  bool warm;
};

class LateCompletionsTest : public CompletionsTest, public ::testing::WithParamInterface<LateCase> {
 protected:
  static constexpr auto kTimeout = std::chrono::milliseconds(1000);
  LateCompletionsTest() : CompletionsTest(kTimeout) {}
};

TEST_P(LateCompletionsTest, NoCompletionIsWrittenAfterItsTimeOutEnded) {
  using namespace std::chrono;
  // Completion i is sent at i * 200 ms and its time-out ends 1000 ms later. The lock goes at 1000
  // + 200 * 5 / 2 = 1500 ms, after the ends at 1000, 1200 and 1400 and before those from 1600 on.
  // Grouping 5 / 2 first would give 1400 and meet the third one exactly.
  constexpr auto kApart = milliseconds(200);
  constexpr int kSent = 6;
  // Let go after the first three completions' time-outs, before the last two's.
  constexpr auto kLockFor = kTimeout + kApart * 5 / 2;
  const LateCase& c = GetParam();
  // Must come before the lock. The mode is stored in the file, so the service's connections use it
  // as well.
  if (c.wal) exec("PRAGMA journal_mode = WAL");
  if (c.warm) {
    ASSERT_EQ(post("/completeTask", R"({"uid":1,"tid":5,"time":"warm","pointsGained":1})").status,
              200);
  }
  sqlite3* foreign = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath_.c_str(), &foreign), SQLITE_OK);
  // In WAL mode the lock holds back writers only; the exclusive one stops readers too.
  ASSERT_EQ(sqlite3_exec(foreign, c.wal ? "BEGIN IMMEDIATE" : "BEGIN EXCLUSIVE", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  const auto start = steady_clock::now();
  std::vector<std::future<int>> statuses;
  for (int i = 0; i < kSent; ++i) {
    // Waits for a fixed point rather than a span, so delays in starting threads do not add up.
    std::this_thread::sleep_until(start + kApart * i);
    // The async policy matters: a deferred call would run only at get(), after the lock is gone.
    // The index is copied because the loop moves on.
    statuses.push_back(std::async(std::launch::async, [this, i] {
      return post("/completeTask",
                  R"({"uid":1,"tid":5,"time":"late)" + std::to_string(i) + R"(","pointsGained":1})")
          .status;
    }));
  }
  std::this_thread::sleep_until(start + kLockFor);
  sqlite3_exec(foreign, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(foreign);
  std::string written;
  for (int i = 0; i < kSent; ++i) {
    // get() waits for the reply, so every completion has been answered before the table is read.
    const int status = statuses[i].get();
    // Only the first three are bound to 304. The later ones may end either way, as long as the
    // table agrees with their answers.
    if (kApart * i + kTimeout < kLockFor) {
      EXPECT_EQ(status, 304) << "completion " << i;
    }
    if (status == 200) written += "late" + std::to_string(i);
  }
  // The LIKE leaves out the warm-up row, and coalesce turns the NULL of no matching rows into the
  // empty text that written then has.
  EXPECT_EQ(scalar("SELECT coalesce(group_concat(time, ''), '') FROM history"
                   " WHERE time LIKE 'late%'"),
            written);
}

INSTANTIATE_TEST_SUITE_P(ColdAndWarm, LateCompletionsTest,
                         ::testing::Values(LateCase{false, false}, LateCase{false, true},
                                           LateCase{true, false}, LateCase{true, true}),
                         [](const auto& info) {
                           // Gives names such as WalCold; GoogleTest needs them unique and without
                           // spaces or punctuation.
                           return std::string(info.param.wal ? "Wal" : "RollbackJournal") +
                                  (info.param.warm ? "Warm" : "Cold");
                         });

TEST_F(CompletionsTest, BodiesThatDoNotBindAnswer400WithWhatWasFilled) {
  // The tid is a string and stays 0, but the time after it is still filled.
  const auto r = post("/completeTask", R"({"uid":1,"tid":"5","time":"x"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(
      r.body,
      "{\n    \"uid\": 1,\n    \"tid\": 0,\n    \"time\": \"x\",\n    \"pointsGained\": 0\n}");
  EXPECT_EQ(history(), "NULL");
}

// Eight threads send 15 completions of one point each to a member who starts at 0, so points and
// history rows must both reach 120. A credit lost between reading and writing the points would
// leave them below the row count.
TEST_F(CompletionsTest, ConcurrentCompletionsForOneMemberLoseNoCredit) {
  constexpr int kThreads = 8;
  constexpr int kEach = 15;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        if (post("/completeTask", R"({"uid":2,"tid":6,"time":"t","pointsGained":1})").status == 200)
          ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kThreads * kEach);
  EXPECT_EQ(scalar("SELECT points FROM users WHERE uid=2"), std::to_string(kThreads * kEach));
  EXPECT_EQ(scalar("SELECT count(*) FROM history"), std::to_string(kThreads * kEach));
}

// The listing cases an empty or missing table and an unreadable row meet are
// in listing_test.cpp.
// An entry shows the points its completion credited, whatever the activity
// is worth now; the names are those the members and activities have now.
TEST_F(CompletionsTest, HistoryNamesMembersAndActivitiesWithThePointsEachCompletionCredited) {
  // The credited 30 and -5 differ from the activities' worth of 3 and 4, so a listing that took
  // the wrong column would show.
  exec("INSERT INTO history VALUES (1, 5, 'mon', 30), (2, 6, 'tue', -5)");
  exec("UPDATE activities SET points = 100 WHERE taskId = 5");
  exec("UPDATE activities SET name = 'Bins out' WHERE taskId = 6");
  const auto r = get("/getHistory");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\n    \"history\": [\n"
            "        {\n            \"user\": \"ann\",\n            \"task\": \"Dishes\",\n"
            "            \"time\": \"mon\",\n            \"pointsGained\": 30\n        },\n"
            "        {\n            \"user\": \"bo\",\n            \"task\": \"Bins out\",\n"
            "            \"time\": \"tue\",\n            \"pointsGained\": -5\n        }\n"
            "    ]\n}");
}

// A long listing, written as it is made, is byte for byte the JSON text of
// the whole list built first.
TEST_F(CompletionsTest, ALongListingIsTheJsonOfTheWholeList) {
  // Makes 5000 rows, i from 0 to 4999: even ones are ann with Dishes, odd ones bo with Bins, and
  // the points run from -2500 to 2499. The <&> in each time makes the encoder escape in every
  // entry.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999)"
      " INSERT INTO history SELECT 1 + i % 2, 5 + i % 2, 'day ' || i || '<&>', i - 2500 FROM n");
  exec("UPDATE activities SET points = 1000");
  data::historyArray expected{data::List<data::historyData>(std::in_place)};
  for (int i = 0; i < 5000; ++i)
    expected.History->push_back({i % 2 ? "bo" : "ann", i % 2 ? "Bins" : "Dishes",
                                 "day " + std::to_string(i) + "<&>", i - 2500});
  const auto r = get("/getHistory");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, data::toJson(expected));
}

TEST_F(CompletionsTest, UnreadableHistoryRowReleasesTheTable) {
  exec("INSERT INTO history VALUES (1, 5, 'mon', 3), (2, 6, NULL, 4)");
  EXPECT_EQ(get("/getHistory").status, 404);
  // The delete needs the write lock, so it fails if the listing still holds its read. It leaves
  // only the row with the NULL time, ahead of which there is no entry to list.
  exec("DELETE FROM history WHERE uid = 1");
  EXPECT_EQ(get("/getHistory").body, "null");
}

TEST_F(CompletionsTest, FailedLookupAbortsTheWholeListing) {
  // Member 42 does not exist. The first row is good, yet the reply must be empty, so nothing of it
  // may be sent before the second fails.
  exec("INSERT INTO history VALUES (1, 5, 'mon', 3), (42, 6, 'tue', 4)");
  const auto r = get("/getHistory");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_NE(reports().find("sql: no rows in result set\n"), std::string::npos);
}

TEST_F(CompletionsTest, EveryEntryOfARepeatedMemberOrActivityIsNamed) {
  // The last row repeats both the member and the activity of the first, and the rows between
  // repeat one of them.
  exec("INSERT INTO history VALUES (1, 5, 'a', 0), (2, 5, 'b', 0), (1, 6, 'c', 0), (1, 5, 'd', 0)");
  const auto r = get("/getHistory");
  EXPECT_EQ(r.status, 200);
  std::string entries;
  // Cuts user, task and time out of each entry. Each marker is 9 characters long, and a value runs
  // to the next quote, which holds because no value here contains one. Task and time are searched
  // from the user onwards, so they must follow it within the entry.
  for (std::size_t at = 0; (at = r.body.find("\"user\": \"", at)) != std::string::npos;) {
    at += 9;
    const std::size_t task = r.body.find("\"task\": \"", at) + 9;
    const std::size_t time = r.body.find("\"time\": \"", at) + 9;
    entries += r.body.substr(at, r.body.find('"', at) - at) + "/" +
               r.body.substr(task, r.body.find('"', task) - task) + "/" +
               r.body.substr(time, r.body.find('"', time) - time) + ",";
  }
  EXPECT_EQ(entries, "ann/Dishes/a,bo/Dishes/b,ann/Bins/c,ann/Dishes/d,");
}

TEST_F(CompletionsTest, ALookupThatFailsAfterTheSameIdsFoundRowsStillAborts) {
  // Member 1 and activity 5 are found first; the unknown activity of a
  // later entry still aborts the whole listing.
  exec("INSERT INTO history VALUES (1, 5, 'a', 0), (1, 5, 'b', 0), (1, 42, 'c', 0)");
  const auto r = get("/getHistory");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_NE(reports().find("sql: no rows in result set\n"), std::string::npos);
}

}  // namespace
}  // namespace tally::api
