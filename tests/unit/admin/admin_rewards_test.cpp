// Rewards: activities worth minus their cost, added, changed, listed apart,
// spent and removed through tally-admin. A refused command changes nothing.

#include <string>
#include <vector>

#include "admin_fixture.h"

namespace tally::admin {
namespace {

using ::testing::HasSubstr;

// The seeded file with one reward more: Cinema (tid 4), costing 30.
class AdminRewardsTest : public SeededAdminTest {
 protected:
  // The base SetUp runs first because the next two steps work on the file it leaves. The reward
  // goes into the live file and is then copied over seed_, so that a reseed brings Cinema back
  // too.
  void SetUp() override {
    SeededAdminTest::SetUp();
    ASSERT_EQ(execute("INSERT INTO activities VALUES (4, 'Cinema', -30)"), "");
    // Without overwrite_existing, copy_file throws when the target already exists.
    fs::copy_file(db(), seed_, fs::copy_options::overwrite_existing);
  }

  // The activities after the seeded three, then alice's points and the
  // number of history rows.
  static constexpr const char* kState =
      "SELECT coalesce((SELECT group_concat(taskId || ' ' || name || ' ' || points, ', ') FROM "
      "activities WHERE taskId>3), '-'), (SELECT points FROM users WHERE uid=1), "
      "(SELECT count(*) FROM history)";
};

// Each row holds the words of a command, the exit status, a part of the message and the state read
// by kState, its columns joined with a bar. Rows do not build on each other: Ice cream and the
// first Bike both get tid 5. A cost is stored negated, so 1 becomes -1. A malformed cost or name
// exits 2, while a name that is taken or reserved exits 1.
TEST_F(AdminRewardsTest, AddRewardStoresMinusTheCostWithinItsLimits) {
  runTable(
      {
          {{"add-reward", "Ice cream", "1"},
           0,
           "added reward 5: Ice cream (costs 1 points)",
           "4 Cinema -30, 5 Ice cream -1|15|3"},
          {{"add-reward", "Bike", "1000000"},
           0,
           "costs 1000000 points",
           "4 Cinema -30, 5 Bike -1000000|15|3"},
          {{"add-reward", "Bike", "1000001"},
           2,
           "COST must be a whole number from 1 to 1000000, not \"1000001\"",
           "4 Cinema -30|15|3"},
          {{"add-reward", "Bike", "0"}, 2, "from 1 to 1000000, not \"0\"", "4 Cinema -30|15|3"},
          {{"add-reward", "Bike", "--", "-5"}, 2, "not \"-5\"", "4 Cinema -30|15|3"},
          {{"add-reward", "Bike", "ten"},
           2,
           "COST must be a whole number in base 10",
           "4 Cinema -30|15|3"},
          {{"add-reward", "CINEMA", "5"},
           1,
           "equals the name of the existing activity \"Cinema\"",
           "4 Cinema -30|15|3"},
          {{"add-reward", "dishes", "5"}, 1, "existing activity \"Dishes\"", "4 Cinema -30|15|3"},
          {{"add-reward", "points adjustment", "5"},
           1,
           "is kept for the activity that records",
           "4 Cinema -30|15|3"},
          {{"add-reward", "a\u200bb", "5"},
           2,
           "invisible format character U+200B",
           "4 Cinema -30|15|3"},
      },
      kState);
}

// Removing Cinema works here because no history row names it. The state then starts with a dash:
// group_concat over no rows gives null, which coalesce replaces. In the last row the spend takes
// alice from 15 to -15 and adds a fourth history row, so a balance may go below zero.
TEST_F(AdminRewardsTest, EditActivityChangesARewardsCostAndRemoveActivityRemovesIt) {
  runTable(
      {
          {{"edit-activity", "4", "--cost", "40"},
           0,
           "changed activity 4: Cinema (costs 30 points) is now Cinema (costs 40 points)",
           "4 Cinema -40|15|3"},
          {{"edit-activity", "4", "--name", "Film night"},
           0,
           "is now Film night (costs 30",
           "4 Film night -30|15|3"},
          {{"edit-activity", "4", "--cost", "30"},
           0,
           "activity 4 is already Cinema (costs 30 points); nothing was changed",
           "4 Cinema -30|15|3"},
          {{"edit-activity", "4", "--points", "40"},
           1,
           "activity 4 is a reward; change its cost with --cost",
           "4 Cinema -30|15|3"},
          {{"edit-activity", "1", "--cost", "4"},
           1,
           "activity 1 is not a reward; change its points with --points",
           "4 Cinema -30|15|3"},
          {{"edit-activity", "4", "--cost", "1000001"},
           2,
           "COST must be a whole number from 1",
           "4 Cinema -30|15|3"},
          {{"edit-activity", "4", "--cost", "3", "--points", "3"},
           2,
           "give --points or --cost, not both",
           "4 Cinema -30|15|3"},
          {{"edit-activity", "4", "--name", "windows"},
           1,
           "existing activity \"Windows\"",
           "4 Cinema -30|15|3"},
          {{"remove-activity", "4"}, 0, "removed activity 4 (Cinema)", "-|15|3"},
          {{"record-completion", "alice", "4", "2024-05-05T10:00:00Z"},
           0,
           "alice completed activity 4 (Cinema) at 2024-05-05T10:00:00Z, -30 points",
           "4 Cinema -30|-15|4"},
      },
      kState);
}

TEST_F(AdminRewardsTest, ARewardThatWasSpentStaysUntilItsHistoryIsUndone) {
  // This writes the history row that names activity 4 and so blocks the removal below. On the
  // plain seed the same removal succeeds.
  ASSERT_EQ(admin({"record-completion", "alice", "4", "2024-05-05T10:00:00Z"}).status, 0);
  // The whole file is compared byte by byte, so a refused command that still wrote something would
  // show even where queries answer the same. It is read after the spend, which does change the
  // file.
  const std::string before = slurp(db());
  const Result refused = admin({"remove-activity", "4"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("is named by 1 history rows"));
  EXPECT_EQ(slurp(db()), before);
  // A spend is no problem for check: the history still adds up.
  const Result checked = admin({"check"});
  EXPECT_EQ(checked.status, 0) << checked.out;
}

TEST_F(AdminRewardsTest, ListActivitiesShowsRewardsApart) {
  // The first adjustment creates the activity Points adjustment, which takes tid 5 after Cinema's
  // 4.
  ASSERT_EQ(admin({"adjust-points", "alice", "5", "2024-05-05T10:00:00Z"}).status, 0);
  const Result table = admin({"list-activities"});
  EXPECT_EQ(table.status, 0) << table.err;
  // The text is compared whole, so widths count. Each table fits its NAME column to its own
  // longest name: 17 characters for Points adjustment, 6 for Cinema. The cost is printed as 30,
  // without the minus it is stored with.
  EXPECT_EQ(table.out,
            "TID  NAME               POINTS\n"
            "  1  Dishes                 10\n"
            "  2  Rubbish                 5\n"
            "  3  Windows                 8\n"
            "  5  Points adjustment       0\n"
            "\n"
            "Rewards (completing one spends its cost):\n"
            "TID  NAME    COST\n"
            "  4  Cinema    30\n");
  const Result json = admin({"list-activities", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  // JSON keeps the stored sign, -30, and leaves it to kind to tell rewards and adjustments from
  // the rest.
  EXPECT_THAT(
      json.out,
      HasSubstr("{\"tid\": 4, \"name\": \"Cinema\", \"points\": -30, \"kind\": \"reward\"}"));
  EXPECT_THAT(json.out, HasSubstr("{\"tid\": 5, \"name\": \"Points adjustment\", \"points\": 0, "
                                  "\"kind\": \"adjustment\"}"));
}

}  // namespace
}  // namespace tally::admin
