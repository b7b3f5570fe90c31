// The commands that change members and activities, one table each: the
// arguments, the message and exit status, and the rows afterwards.

#include "admin_fixture.h"

namespace tally::admin {
namespace {

using ::testing::HasSubstr;

// Gives a 'users' row and a 'history' row for flat() to join. History is cut down to rowid:uid,
// enough to show whether a row was removed or moved to another member. The sorted subqueries keep
// the text the same from run to run.
constexpr const char* kMembersAndHistory =
    "SELECT 'users', group_concat(uid || ' ' || name || ' ' || role || ' ' || points, ', ') FROM "
    "(SELECT * FROM users ORDER BY uid) UNION ALL SELECT 'history', group_concat(rowid || ':' || "
    "uid, ', ') FROM (SELECT rowid, * FROM history ORDER BY rowid)";

// The same shape for activities, with history items as rowid:taskid:gain, so that a case can show
// whether editing an activity touched gains already recorded.
constexpr const char* kActivitiesAndHistory =
    "SELECT 'activities', group_concat(taskId || ' ' || name || ' ' || points, ', ') FROM "
    "(SELECT * FROM activities ORDER BY taskId) UNION ALL SELECT 'history', "
    "group_concat(rowid || ':' || taskid || ':' || pointsGained, ', ') FROM "
    "(SELECT rowid, * FROM history ORDER BY rowid)";

// The state after reseed(), expected again whenever a command is refused. The double blanks around
// carol are one separator and one blank of the stored name, so renaming her to "carol" leaves
// single blanks.
constexpr const char* kSeededMembers =
    "users|1 alice user 15, 2 bob admin 0, 3  carol  user 7; history|1:1, 2:1, 3:3";
// Row 3 gained 7 from activity 2, which is worth 5, so the text would change if a command
// recalculated old gains from the activity's worth.
constexpr const char* kSeededActivities =
    "activities|1 Dishes 10, 2 Rubbish 5, 3 Windows 8; history|1:1:10, 2:2:5, 3:2:7";

using AdminMembersTest = SeededAdminTest;

// The member to rename is found by exact name, so "Alice" fails, but the new name is compared with
// the other members under case folding, so "BOB" clashes with bob. A member does not clash with
// itself: alice may become ALICE. Blanks count in that comparison, so "Carol" is free beside "
// carol ". The rules for a new name come before the clash check: " CAROL " gives status 2, not 1.
// The old name is not held to the blank rule, or carol could not be renamed.
TEST_F(AdminMembersTest, RenameMember) {
  // clang-format off
  runTable(
      {
          {{"rename-member", "alice", "alicia"}, 0, "renamed member alice to alicia (uid 1)",
           "users|1 alicia user 15, 2 bob admin 0, 3  carol  user 7; history|1:1, 2:1, 3:3"},
          {{"rename-member", " carol ", "carol"}, 0, "renamed member \" carol \" to carol",
           "users|1 alice user 15, 2 bob admin 0, 3 carol user 7; history|1:1, 2:1, 3:3"},
          {{"rename-member", "alice", "ALICE"}, 0, "to ALICE",
           "users|1 ALICE user 15, 2 bob admin 0, 3  carol  user 7; history|1:1, 2:1, 3:3"},
          {{"rename-member", "mallory", "x"}, 1, "no member named \"mallory\"", kSeededMembers},
          {{"rename-member", "Alice", "x"}, 1, "no member named \"Alice\"", kSeededMembers},
          {{"rename-member", "alice", "bob"}, 1, "a member named \"bob\" already exists",
           kSeededMembers},
          {{"rename-member", "alice", "BOB"}, 1,
           "existing member \"bob\" under Unicode case folding", kSeededMembers},
          {{"rename-member", "alice", " CAROL "}, 2, "must not begin or end with a blank",
           kSeededMembers},
          {{"rename-member", "bob", "Carol"}, 0, "to Carol",
           "users|1 alice user 15, 2 Carol admin 0, 3  carol  user 7; history|1:1, 2:1, 3:3"},
          {{"rename-member", "", "x"}, 2, "NAME must not be empty", kSeededMembers},
          {{"rename-member", "alice", ""}, 2, "NEW_NAME must not be empty", kSeededMembers},
      },
      kMembersAndHistory);
  // clang-format on
}

// Only "user" and "admin" pass unless --role-any is given, which lets "root" be stored as it
// stands. A role outside the list is an argument error with status 2, while an unknown member is
// status 1. Points and history stay as they were in each case.
TEST_F(AdminMembersTest, SetRole) {
  // clang-format off
  runTable(
      {
          {{"set-role", "bob", "user"}, 0, "set the role of bob to user",
           "users|1 alice user 15, 2 bob user 0, 3  carol  user 7; history|1:1, 2:1, 3:3"},
          {{"set-role", "alice", "admin"}, 0, "set the role of alice to admin",
           "users|1 alice admin 15, 2 bob admin 0, 3  carol  user 7; history|1:1, 2:1, 3:3"},
          {{"set-role", "alice", "root", "--role-any"}, 0, "to root",
           "users|1 alice root 15, 2 bob admin 0, 3  carol  user 7; history|1:1, 2:1, 3:3"},
          {{"set-role", "alice", "root"}, 2, "ROLE \"root\" must be \"user\" or \"admin\"",
           kSeededMembers},
          {{"set-role", "mallory", "user"}, 1, "no member named \"mallory\"", kSeededMembers},
          {{"set-role", "alice"}, 2, "missing ROLE", kSeededMembers},
      },
      kMembersAndHistory);
  // clang-format on
}

// A member with history rows is kept unless --with-history is given, and then the rows go in the
// same command. The flag is harmless for bob, who has none, and reports 0. The points invariant is
// worked out from the users table, so it would not notice rows left behind by a removed member;
// the history part of `after` is what shows that they went.
TEST_F(AdminMembersTest, RemoveMember) {
  // clang-format off
  runTable(
      {
          {{"remove-member", "bob"}, 0, "removed member bob (uid 2)",
           "users|1 alice user 15, 3  carol  user 7; history|1:1, 2:1, 3:3"},
          {{"remove-member", "alice"}, 1,
           "member \"alice\" is named by 2 history rows; undo them, or give --with-history to "
           "remove them too",
           kSeededMembers},
          {{"remove-member", "alice", "--with-history"}, 0,
           "removed member alice (uid 1) and 2 history rows",
           "users|2 bob admin 0, 3  carol  user 7; history|3:3"},
          {{"remove-member", " carol ", "--with-history"}, 0, "and 1 history rows",
           "users|1 alice user 15, 2 bob admin 0; history|1:1, 2:1"},
          {{"remove-member", "bob", "--with-history"}, 0, "and 0 history rows",
           "users|1 alice user 15, 3  carol  user 7; history|1:1, 2:1, 3:3"},
          {{"remove-member", "carol"}, 1, "no member named \"carol\"", kSeededMembers},
          {{"remove-member", "alice", "bob"}, 2, "unexpected argument \"bob\"", kSeededMembers},
      },
      kMembersAndHistory);
  // clang-format on
}

// The last argument of runTable is the standard input of every case, and the password is read from
// there. The query does not select the password column, so a successful set-password expects the
// seeded text and shows that nothing else moved. The new member takes uid 4, the next after the
// seeded three, and starts with 0 points.
TEST_F(AdminMembersTest, AddMemberAndSetPasswordKeepTheOtherRows) {
  // clang-format off
  runTable(
      {
          {{"add-member", "dave"}, 0, "added member dave (uid 4, role user)",
           "users|1 alice user 15, 2 bob admin 0, 3  carol  user 7, 4 dave user 0; "
           "history|1:1, 2:1, 3:3"},
          {{"add-member", "Dave ", "--role", "admin"}, 2, "must not begin or end with a blank",
           kSeededMembers},
          {{"set-password", "bob"}, 0, "changed the password of bob", kSeededMembers},
          {{"set-password", "BOB"}, 1, "no member named \"BOB\"", kSeededMembers},
      },
      kMembersAndHistory, "new password\n");
  // clang-format on
}

// Name and points can be changed together or alone, but at least one must be given. The points
// limits are 1 to 1000000, and the upper end is accepted as it stands, while 0 needs
// --allow-any-points. Both "--points 0" and "--points=0" are understood. A new name is checked
// against the other activities without regard to case, so "RUBBISH" clashes with Rubbish. As old
// gains stay put, members' totals need no change and the invariant holds.
TEST_F(AdminMembersTest, EditActivity) {
  // clang-format off
  runTable(
      {
          {{"edit-activity", "1", "--name", "Wash up"}, 0,
           "changed activity 1: Dishes (10 points) is now Wash up (10 points)",
           "activities|1 Wash up 10, 2 Rubbish 5, 3 Windows 8; history|1:1:10, 2:2:5, 3:2:7"},
          // The history keeps what each completion gained.
          {{"edit-activity", "2", "--points", "6"}, 0, "is now Rubbish (6 points)",
           "activities|1 Dishes 10, 2 Rubbish 6, 3 Windows 8; history|1:1:10, 2:2:5, 3:2:7"},
          {{"edit-activity", "3", "--name", "Glass", "--points", "1000000"}, 0,
           "is now Glass (1000000 points)",
           "activities|1 Dishes 10, 2 Rubbish 5, 3 Glass 1000000; history|1:1:10, 2:2:5, 3:2:7"},
          {{"edit-activity", "3", "--points=0", "--allow-any-points"}, 0, "(0 points)",
           "activities|1 Dishes 10, 2 Rubbish 5, 3 Windows 0; history|1:1:10, 2:2:5, 3:2:7"},
          {{"edit-activity", "3", "--points", "0"}, 2, "from 1 to 1000000, not \"0\"",
           kSeededActivities},
          {{"edit-activity", "3", "--name", "RUBBISH"}, 1, "existing activity \"Rubbish\"",
           kSeededActivities},
          {{"edit-activity", "9", "--points", "3"}, 1, "no activity with tid 9", kSeededActivities},
          {{"edit-activity", "x", "--points", "3"}, 2, "TID must be a whole number in base 10",
           kSeededActivities},
          {{"edit-activity", "3"}, 2, "give --name NAME, --points POINTS or both",
           kSeededActivities},
      },
      kActivitiesAndHistory);
  // clang-format on
}

// Removal is refused while any history row names the activity: Rubbish has rows 2 and 3, Dishes
// has row 1, and Windows has none and can go. "-1" is read as a number and not as an option, so it
// fails with status 1 for want of a match, while "one" is status 2.
TEST_F(AdminMembersTest, RemoveActivity) {
  // clang-format off
  runTable(
      {
          {{"remove-activity", "3"}, 0, "removed activity 3 (Windows)",
           "activities|1 Dishes 10, 2 Rubbish 5; history|1:1:10, 2:2:5, 3:2:7"},
          {{"remove-activity", "2"}, 1,
           "activity 2 (Rubbish) is named by 2 history rows; undo them first",
           kSeededActivities},
          {{"remove-activity", "1"}, 1, "activity 1 (Dishes) is named by 1 history rows",
           kSeededActivities},
          {{"remove-activity", "4"}, 1, "no activity with tid 4", kSeededActivities},
          {{"remove-activity", "-1"}, 1, "no activity with tid -1", kSeededActivities},
          {{"remove-activity", "one"}, 2, "TID must be a whole number", kSeededActivities},
      },
      kActivitiesAndHistory);
  // clang-format on
}

// The new activity takes id 4, the next after the seeded ones. "windows" is refused because it
// differs from Windows only in case.
TEST_F(AdminMembersTest, AddActivityKeepsTheOtherRows) {
  // clang-format off
  runTable(
      {
          {{"add-activity", "Sweep", "4"}, 0, "added activity 4: Sweep (4 points)",
           "activities|1 Dishes 10, 2 Rubbish 5, 3 Windows 8, 4 Sweep 4; "
           "history|1:1:10, 2:2:5, 3:2:7"},
          {{"add-activity", "windows", "4"}, 1, "existing activity \"Windows\"", kSeededActivities},
      },
      kActivitiesAndHistory);
  // clang-format on
}

TEST_F(AdminMembersTest, ListingsAsTablesAndAsJson) {
  // In the tables numbers are aligned right and texts left, with each column as wide as its widest
  // cell. " carol " is quoted so that its outer blanks can be seen, and the quotes count towards
  // the width. JSON needs no such marking, as its strings are quoted anyway.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"list-members"},
       "UID  NAME       ROLE   POINTS\n"
       "  1  alice      user       15\n"
       "  2  bob        admin       0\n"
       "  3  \" carol \"  user        7\n"},
      {{"list-members", "--json"},
       "[\n"
       "  {\"uid\": 1, \"name\": \"alice\", \"role\": \"user\", \"points\": 15},\n"
       "  {\"uid\": 2, \"name\": \"bob\", \"role\": \"admin\", \"points\": 0},\n"
       "  {\"uid\": 3, \"name\": \" carol \", \"role\": \"user\", \"points\": 7}\n"
       "]\n"},
      {{"list-activities", "--json"},
       "[\n"
       "  {\"tid\": 1, \"name\": \"Dishes\", \"points\": 10, \"kind\": \"activity\"},\n"
       "  {\"tid\": 2, \"name\": \"Rubbish\", \"points\": 5, \"kind\": \"activity\"},\n"
       "  {\"tid\": 3, \"name\": \"Windows\", \"points\": 8, \"kind\": \"activity\"}\n"
       "]\n"},
      {{"list-activities"},
       "TID  NAME     POINTS\n"
       "  1  Dishes       10\n"
       "  2  Rubbish       5\n"
       "  3  Windows       8\n"},
  };
  // Listing changes nothing, so all the cases share the file that SetUp seeded, without a reseed
  // between them.
  for (const auto& [args, expected] : cases) {
    const Result run = admin(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected) << args.back();
  }
  // Stored texts that would garble a terminal or a JSON reader.
  ASSERT_EQ(execute("DELETE FROM history; DELETE FROM users;"
                    "INSERT INTO users VALUES (9, 'a\"b\\c' || char(10) || 'd' || char(27), 'x', "
                    "'user', 0)"),
            "");
  EXPECT_EQ(admin({"list-members", "--json"}).out,
            "[\n  {\"uid\": 9, \"name\": \"a\\\"b\\\\c\\nd\\u001b\", \"role\": \"user\", "
            "\"points\": 0}\n]\n");
  // The table quotes the name and escapes it in the same way, except that the escape character is
  // written \x1b. Printed raw, it could start a terminal control sequence, and the newline would
  // split the row.
  EXPECT_THAT(admin({"list-members"}).out, HasSubstr("\"a\\\"b\\\\c\\nd\\x1b\""));
  ASSERT_EQ(execute("DELETE FROM users"), "");
  // With no members the JSON is still a complete, empty array on one line, without the inner line
  // breaks used when there are rows.
  EXPECT_EQ(admin({"list-members", "--json"}).out, "[]\n");
}

}  // namespace
}  // namespace tally::admin
