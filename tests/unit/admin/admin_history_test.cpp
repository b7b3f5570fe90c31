// The history commands: record-completion, undo-completion, adjust-points and
// history, and credits at both ends of the 64-bit range.

#include <string>

#include "admin_fixture.h"

namespace tally::admin {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Yields two rows, labelled 'points' and 'history', which flat() turns into one "points|...;
// history|..." line that a case can compare whole. The inner ORDER BY clauses fix the order in
// which group_concat meets the rows, and rowid is selected by name because * leaves it out. A
// history item reads rowid:uid:taskid:gain. The time is left out, so cases that let the tool
// choose the time still have a fixed result.
constexpr const char* kPointsAndHistory =
    "SELECT 'points', group_concat(name || '=' || points, ', ') FROM (SELECT * FROM users ORDER "
    "BY uid) UNION ALL SELECT 'history', group_concat(rowid || ':' || uid || ':' || taskid || ':' "
    "|| pointsGained, ', ') FROM (SELECT rowid, * FROM history ORDER BY rowid)";

// What kPointsAndHistory gives straight after reseed(); a refused command must leave exactly this.
// The blanks around carol belong to the stored name. Item 3:3:2:7 gained 7 although activity 2 is
// worth 5, so a row's gain and its activity's worth can be told apart.
constexpr const char* kSeeded =
    "points|alice=15, bob=0,  carol =7; history|1:1:1:10, 2:1:2:5, 3:3:2:7";

// The ends of the signed 64-bit range, kept as text because they are spliced into arguments and
// SQL and compared with printed results.
constexpr const char* kMax = "9223372036854775807";
constexpr const char* kMin = "-9223372036854775808";

using AdminHistoryTest = SeededAdminTest;

// Status 1 marks a well-formed request that the database cannot meet, and status 2 an argument
// that cannot be read. A success must change both the total and the history: carol goes from 7 to
// 7+10=17 and gains row 4. Names match exactly, so "Bob" does not find bob.
TEST_F(AdminHistoryTest, RecordCompletion) {
  // clang-format off
  runTable(
      {
          {{"record-completion", "bob", "3", "2024-06-01T08:00:00Z"}, 0,
           "recorded: bob completed activity 3 (Windows) at 2024-06-01T08:00:00Z, 8 points",
           "points|alice=15, bob=8,  carol =7; history|1:1:1:10, 2:1:2:5, 3:3:2:7, 4:2:3:8"},
          {{"record-completion", " carol ", "1"}, 0, "10 points",
           "points|alice=15, bob=0,  carol =17; history|1:1:1:10, 2:1:2:5, 3:3:2:7, 4:3:1:10"},
          {{"record-completion", "bob", "4"}, 1, "no activity with tid 4", kSeeded},
          {{"record-completion", "Bob", "1"}, 1, "no member named \"Bob\"", kSeeded},
          {{"record-completion", "bob", "1", "2024-06-01 08:00"}, 2, "must be an RFC 3339 time",
           kSeeded},
      },
      kPointsAndHistory);
  // clang-format on
}

// Undo takes back the gain stored in the row, not what the activity is worth now: row 3 names an
// activity worth 5 but gained 7, so carol drops from 7 to 0. An ID of 0 is a readable number that
// matches no row, hence status 1, while "two" is status 2.
TEST_F(AdminHistoryTest, UndoCompletion) {
  // clang-format off
  runTable(
      {
          {{"undo-completion", "2"}, 0, "undid history row 2: took 5 points back from alice",
           "points|alice=10, bob=0,  carol =7; history|1:1:1:10, 3:3:2:7"},
          {{"undo-completion", "3"}, 0, "took 7 points back from \" carol \"",
           "points|alice=15, bob=0,  carol =0; history|1:1:1:10, 2:1:2:5"},
          {{"undo-completion", "4"}, 1, "no history row has the id 4", kSeeded},
          {{"undo-completion", "0"}, 1, "no history row has the id 0", kSeeded},
          {{"undo-completion", "two"}, 2, "ID must be a whole number in base 10, not \"two\"",
           kSeeded},
          {{"undo-completion"}, 2, "missing ID", kSeeded},
      },
      kPointsAndHistory);
  // clang-format on

  // A row whose member is gone is deleted without touching anybody's points.
  reseed();
  // No seeded member has uid 42, so this row counts towards nobody's total and the points
  // invariant still holds before the undo.
  ASSERT_EQ(execute("INSERT INTO history (rowid, uid, taskid, time, pointsGained) VALUES "
                    "(9, 42, 1, '2024-01-01T00:00:00Z', 10)"),
            "");
  const Result run = admin({"undo-completion", "9"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("no member has uid 42, so no points were taken back"));
  // Equality with the seeded text shows both that row 9 is gone and that all three totals are
  // unchanged.
  EXPECT_EQ(state(kPointsAndHistory), kSeeded);
}

// An adjustment is stored as a history row naming activity 4, which the first adjustment creates
// after the three seeded ones. That keeps each total equal to the sum of its rows: alice's 15-5=10
// is matched by 4:1:4:-5.
TEST_F(AdminHistoryTest, AdjustPointsRecordsTheChangeInTheHistory) {
  // Seeded activities have ids 1 to 3, so this shows just what adjusting added, and a second
  // adjustment activity would appear as an extra row.
  const std::string adjustment = "SELECT taskId, name, points FROM activities WHERE taskId>3";
  // clang-format off
  runTable(
      {
          {{"adjust-points", "alice", "-5", "2024-06-01T08:00:00Z"}, 0,
           "adjusted the points of alice by -5 (history row 4)",
           "points|alice=10, bob=0,  carol =7; history|1:1:1:10, 2:1:2:5, 3:3:2:7, 4:1:4:-5"},
          {{"adjust-points", "bob", "+20"}, 0, "by 20",
           "points|alice=15, bob=20,  carol =7; history|1:1:1:10, 2:1:2:5, 3:3:2:7, 4:2:4:20"},
          {{"adjust-points", "mallory", "5"}, 1, "no member named \"mallory\"", kSeeded},
          {{"adjust-points", "alice", "0"}, 2, "DELTA must not be 0", kSeeded},
      },
      kPointsAndHistory);
  // clang-format on

  // Later adjustments use the same activity, worth 0 points, which the other
  // commands leave alone; undo takes an adjustment back like a completion.
  reseed();
  // The order fixes the row ids used below: alice's change becomes row 4 and bob's row 5.
  ASSERT_EQ(admin({"adjust-points", "alice", "3"}).status, 0);
  ASSERT_EQ(admin({"adjust-points", "bob", "-4"}).status, 0);
  EXPECT_EQ(state(adjustment), "4|Points adjustment|0");
  EXPECT_EQ(state(kPointsAndHistory),
            "points|alice=18, bob=-4,  carol =7; history|1:1:1:10, 2:1:2:5, 3:3:2:7, 4:1:4:3, "
            "5:2:4:-4");
  // These run one after another without a reseed, which works because each is refused. The count
  // of 2 in the last message is the two adjustments just made.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"edit-activity", "4", "--points", "5"}, "activity 4 records point adjustments"},
      {{"edit-activity", "4", "--name", "Bonus"}, "activity 4 records point adjustments"},
      {{"record-completion", "alice", "4"}, "use 'tally-admin adjust-points'"},
      {{"remove-activity", "4"}, "is named by 2 history rows"},
  };
  for (const auto& [args, message] : refused) {
    const Result run = admin(args);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_THAT(run.err, HasSubstr(message));
  }
  // Row 5 holds -4, so taking it back gives bob -4-(-4)=0.
  ASSERT_EQ(admin({"undo-completion", "5"}).status, 0);
  EXPECT_EQ(state("SELECT points FROM users WHERE name='bob'"), "0");
  EXPECT_THAT(pointsOffHistory(db()), IsEmpty());

  // An activity of that name that is worth points is not taken over.
  reseed();
  ASSERT_EQ(execute("INSERT INTO activities VALUES (7, 'Points adjustment', 10)"), "");
  const Result taken = admin({"adjust-points", "alice", "3"});
  EXPECT_EQ(taken.status, 1);
  EXPECT_THAT(taken.err,
              HasSubstr("activity 7 is named \"Points adjustment\" but is worth points"));
  // This query does not read activities, so the one inserted above does not disturb the
  // comparison.
  EXPECT_EQ(state(kPointsAndHistory), kSeeded);
}

// Each case sets alice's points and history (kept consistent), then runs a
// command; a credit whose result leaves the 64-bit range writes nothing.
TEST_F(AdminHistoryTest, CreditsThatLeaveThe64BitRangeAreRefusedAtBothEnds) {
  // The `history` text must separate gains with a comma and one blank, as the splitting loop below
  // expects.
  struct Case {
    std::string history;  // alice's history rows' points gained, in order
    std::vector<std::string> args;
    bool done;
    std::string points;  // alice's afterwards
  };
  // Five away from each end, so a change of 5 lands exactly on the limit and 6 steps over it.
  const std::string maxLess5 = "9223372036854775802";
  const std::string minPlus5 = "-9223372036854775803";
  // Undoing a negative gain adds, so it can overflow upwards: with 10, -10 and the maximum,
  // removing -10 would give the maximum plus 10. Undoing the minimum from a total of 0 would need
  // 2^63, one more than fits. The order of the gains matters too, since SQLite's sum() fails if a
  // running total overflows: 10 and -10 cancel before the maximum is added.
  const Case cases[] = {
      // Activity 1 is worth 10 and activity 2 worth 5.
      {maxLess5, {"record-completion", "alice", "2"}, true, kMax},
      {maxLess5, {"record-completion", "alice", "1"}, false, maxLess5},
      {maxLess5, {"adjust-points", "alice", "5"}, true, kMax},
      {maxLess5, {"adjust-points", "alice", "6"}, false, maxLess5},
      {minPlus5, {"adjust-points", "alice", "-5"}, true, kMin},
      {minPlus5, {"adjust-points", "alice", "-6"}, false, minPlus5},
      {"0", {"adjust-points", "alice", kMin, "--allow-any-points"}, true, kMin},
      {"-1", {"adjust-points", "alice", kMin, "--allow-any-points"}, false, "-1"},
      {"1", {"adjust-points", "alice", kMax, "--allow-any-points"}, false, "1"},
      // Rows 1, 2, 3 in that order; undo takes row 2's points back.
      {"10, -10, 9223372036854775807", {"undo-completion", "2"}, false, kMax},
      {"-10, 10, -9223372036854775808", {"undo-completion", "2"}, false, kMin},
      {"5, -5, 9223372036854775807", {"undo-completion", "1"}, true, "9223372036854775802"},
      {"-9223372036854775808, 9223372036854775807, 1", {"undo-completion", "1"}, false, "0"},
      {"9223372036854775807, -9223372036854775808, 1", {"undo-completion", "2"}, false, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.history + " / " + c.args[0] + " " + c.args.back());
    reseed();
    std::vector<std::string> gains;
    // Splits on ", " until no comma is left, when `at` becomes npos and ends the loop. For "10,
    // -10, 9223372036854775807" the pieces start at 0, 4 and 9, and the last takes the rest of the
    // text.
    for (std::size_t at = 0; at != std::string::npos;) {
      const auto comma = c.history.find(", ", at);
      gains.push_back(c.history.substr(at, comma == std::string::npos ? comma : comma - at));
      at = comma == std::string::npos ? comma : comma + 2;
    }
    // Every member is zeroed, not just alice, because bob and carol now have no history rows and
    // the invariant is checked for them as well.
    std::string sql = "DELETE FROM history; UPDATE users SET points=0;";
    // The starting points are the sum of the rows, worked out without
    // overflowing on the way.
    __int128 total = 0;
    for (std::size_t i = 0; i < gains.size(); ++i) {
      // Row ids count from 1 in the order of the gains, which is what the undo-completion
      // arguments in the table refer to.
      sql += "INSERT INTO history (rowid, uid, taskid, time, pointsGained) VALUES (" +
             std::to_string(i + 1) + ", 1, 1, '2024-01-01T00:00:00Z', " + gains[i] + ");";
      total += std::stoll(gains[i]);
    }
    // The cast loses nothing as long as each case's gains add up to a value within 64 bits, so a
    // new case must keep to that.
    sql += "UPDATE users SET points=" + std::to_string(static_cast<long long>(total)) +
           " WHERE uid=1;";
    ASSERT_EQ(execute(sql), "");
    const std::string before = state(
        "SELECT points, (SELECT group_concat(pointsGained) FROM "
        "history) FROM users WHERE uid=1");
    const Result run = admin(c.args);
    EXPECT_EQ(run.status, c.done ? 0 : 1) << run.out << run.err;
    // The type is checked as well because SQLite turns an overflowing integer addition into a
    // floating-point value instead of failing.
    EXPECT_EQ(state("SELECT points, typeof(points) FROM users WHERE uid=1"), c.points + "|integer");
    if (!c.done) {
      EXPECT_THAT(run.err, HasSubstr("leaves the 64-bit range; nothing was written"));
      EXPECT_EQ(state("SELECT points, (SELECT group_concat(pointsGained) FROM history) FROM users "
                      "WHERE uid=1"),
                before);
      // A refused adjustment must not leave its newly created activity behind, so only the three
      // seeded ones remain.
      EXPECT_EQ(state("SELECT count(*) FROM activities"), "3");
    }
    EXPECT_THAT(pointsOffHistory(db()), IsEmpty());
  }
}

// The added row names a missing member and activity and has an unreadable time, yet the plain
// listing must still show it, with the time as stored.
TEST_F(AdminHistoryTest, HistoryListsRowsWithTheirIds) {
  ASSERT_EQ(execute("INSERT INTO history (rowid, uid, taskid, time, pointsGained) VALUES "
                    "(4, 42, 9, 'last tuesday', 3)"),
            "");
  // The --since bound is inclusive and compares instants, not text: 09:00+01:00 and row 3's
  // 10:00+02:00 are both 08:00Z, so row 3 is listed, and one nanosecond later it is not. Row 4,
  // whose time cannot be read, is absent from the --since results. Column widths follow the rows
  // listed, so the MEMBER column narrows when only alice is shown.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"history"},
       "ID  TIME                       MEMBER          ACTIVITY         POINTS\n"
       " 1  2024-05-01T10:00:00Z       alice           Dishes               10\n"
       " 2  2024-05-02T10:00:00Z       alice           Rubbish               5\n"
       " 3  2024-05-03T10:00:00+02:00  \" carol \"       Rubbish               7\n"
       " 4  last tuesday               (no member 42)  (no activity 9)       3\n"},
      {{"history", "--member", "alice", "--json"},
       "[\n"
       "  {\"id\": 1, \"time\": \"2024-05-01T10:00:00Z\", \"uid\": 1, \"member\": \"alice\", "
       "\"tid\": 1, \"activity\": \"Dishes\", \"pointsGained\": 10},\n"
       "  {\"id\": 2, \"time\": \"2024-05-02T10:00:00Z\", \"uid\": 1, \"member\": \"alice\", "
       "\"tid\": 2, \"activity\": \"Rubbish\", \"pointsGained\": 5}\n"
       "]\n"},
      {{"history", "--since", "2024-05-03T09:00:00+01:00", "--json"},
       "[\n"
       "  {\"id\": 3, \"time\": \"2024-05-03T10:00:00+02:00\", \"uid\": 3, \"member\": \" carol "
       "\", \"tid\": 2, \"activity\": \"Rubbish\", \"pointsGained\": 7}\n"
       "]\n"},
      {{"history", "--since", "2024-05-03T08:00:00.000000001Z", "--json"}, "[]\n"},
      {{"history", "--member", "bob", "--json"}, "[]\n"},
      {{"history", "--since", "2024-05-02T10:00:00Z", "--member", "alice"},
       "ID  TIME                  MEMBER  ACTIVITY  POINTS\n"
       " 2  2024-05-02T10:00:00Z  alice   Rubbish        5\n"},
  };
  for (const auto& [args, expected] : cases) {
    const Result run = admin(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected) << args.back();
  }
  // An unknown member is an error, unlike bob, who exists but has no rows and gets an empty list
  // with status 0.
  const Result unknown = admin({"history", "--member", "mallory"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("no member named \"mallory\""));
}

}  // namespace
}  // namespace tally::admin
