// check's report of rows that break the rules tally-admin writes by, its
// count of problems, and check --repair-points.

#include <string>

#include "admin_fixture.h"

namespace tally::admin {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

using AdminCheckRulesTest = SeededAdminTest;

// Breaks a seeded database by SQL and tests what `check` reports and what `--repair-points`
// corrects, judging by exit status, output and the bytes of the file. In the table loops reseed()
// comes before the SQL of a case, so that the rows of one case do not count in the next. Status 0
// means no problems or a finished repair, 1 means problems found or a repair refused, and 2 a
// clash of options.
TEST_F(AdminCheckRulesTest, ReportsRowsThatBreakTheRulesAndCountsThem) {
  // A case with a `line` breaks one rule only, since the loop expects a count of 1. The fifth
  // therefore also sets uid 3's points to 0: 7 from the seeded row less 7 keeps points and history
  // in step. In the second, E with char(769) composes to one letter under NFC and folds to the
  // same é as char(233). A null `line` marks SQL that must raise no problem, here a leap second.
  const struct {
    const char* sql;
    const char* line;
  } cases[] = {
      {"INSERT INTO users VALUES (4, 'ALICE', 'x', 'user', 0)",
       "member \"ALICE\" (4) and member \"alice\" (1) have names equal under NFC and case folding"},
      {"INSERT INTO activities VALUES (4, 'Caf' || char(233), 3), (5, 'CAFE' || char(769), 3)",
       "(5) and activity \"Caf\u00e9\" (4) have names equal under NFC and case folding"},
      {"INSERT INTO activities VALUES (4, '', 3)", "activity tid 4 has an empty name"},
      {"INSERT INTO activities VALUES (4, 'Nothing', 0)",
       "activity tid 4 (Nothing) is worth 0 points, which only \"Points adjustment\" may be"},
      {"INSERT INTO history VALUES (3, 1, '2024-05-06T10:00:00Z', -7);"
       "UPDATE users SET points=0 WHERE uid=3",
       "history row 4 takes -7 points for the activity Dishes, which is no reward"},
      {"UPDATE history SET time='yesterday' WHERE rowid=2",
       "history row 2 has the time yesterday, which is not an RFC 3339 time"},
      {"UPDATE history SET time='2016-12-31T23:59:60Z' WHERE rowid=2", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    reseed();
    ASSERT_EQ(execute(c.sql), "");
    const std::string before = slurp(db());
    const Result run = admin({"check"});
    if (c.line == nullptr) {
      EXPECT_EQ(run.status, 0) << run.out;
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_THAT(run.out, HasSubstr(c.line));
      EXPECT_THAT(run.err, HasSubstr("check found 1 problem in"));
    }
    // Whether or not it finds a problem, check must leave the file byte for byte as it was.
    EXPECT_EQ(slurp(db()), before);
  }
  // Spends of a reward and adjustments take points away by rule.
  reseed();
  // 15 from the seeded history, less 30 and less 5, gives the -20 stored for alice, so her points
  // agree with her history.
  ASSERT_EQ(execute("INSERT INTO activities VALUES (4, 'Cinema', -30), (5, 'Points adjustment', 0);"
                    "INSERT INTO history VALUES (1, 4, '2024-05-06T10:00:00Z', -30),"
                    " (1, 5, '2024-05-06T11:00:00Z', -5); UPDATE users SET points=-20 WHERE uid=1"),
            "");
  const Result rewards = admin({"check"});
  EXPECT_EQ(rewards.status, 0) << rewards.out;
  // 'cinema' folds to the same name as 'Cinema', and tid 7 breaks two rules at once, with an empty
  // name and 0 points: two rows, three problems.
  ASSERT_EQ(execute("INSERT INTO activities VALUES (6, 'cinema', 3), (7, '', 0)"), "");
  const Result three = admin({"check", "--json"});
  EXPECT_EQ(three.status, 1);
  EXPECT_THAT(three.err, HasSubstr("check found 3 problems in"));
  EXPECT_THAT(three.out, HasSubstr("{\"kind\": \"names-equal\""));
  EXPECT_THAT(three.out, HasSubstr("{\"kind\": \"empty-name\""));
  EXPECT_THAT(three.out, HasSubstr("{\"kind\": \"zero-points\""));
}

TEST_F(AdminCheckRulesTest, RepairPointsSetsEachMembersPointsToTheSumOfTheirHistory) {
  // Alice's history gives 10 + 5 = 15, bob has no rows and so gets 0, and carol's text 'ten' gives
  // way to 7.
  ASSERT_EQ(execute("UPDATE users SET points=14 WHERE uid=1; UPDATE users SET points='ten' "
                    "WHERE uid=3; UPDATE users SET points=4 WHERE uid=2"),
            "");
  const Result run = admin({"check", "--repair-points"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "member \"alice\" (uid 1): 14 points, set to 15, the sum of their history\n"
            "member \"bob\" (uid 2): 4 points, set to 0, the sum of their history\n"
            "member \" carol \" (uid 3): ten points, set to 7, the sum of their history\n"
            "set the points of 3 members to the sum of their history\n");
  EXPECT_THAT(pointsOffHistory(db()), IsEmpty());
  EXPECT_EQ(admin({"check"}).status, 0);

  const std::string repaired = slurp(db());
  const Result again = admin({"check", "--repair-points"});
  EXPECT_EQ(again.status, 0);
  EXPECT_THAT(again.out, HasSubstr("already; nothing was changed"));
  EXPECT_EQ(slurp(db()), repaired);
}

TEST_F(AdminCheckRulesTest, RepairPointsRefusesASumItCannotMakeAndWritesNothing) {
  // Setting alice's points to 0 gives the repair something to correct, so an unchanged file shows
  // that no part of it was stored. In the second case 10 + 5 + 9223372036854775807 passes the
  // largest signed 64-bit value.
  const struct {
    const char* sql;
    const char* message;
    int status;
  } cases[] = {
      {"UPDATE users SET points=0 WHERE uid=1; UPDATE history SET pointsGained='lots' WHERE "
       "rowid=2",
       "history row 2 has points gained that are not a whole number; nothing was written", 1},
      {"UPDATE users SET points=0 WHERE uid=1; INSERT INTO history VALUES (1, 1, "
       "'2024-05-06T10:00:00Z', 9223372036854775807)",
       "adds up to more than the 64-bit range holds; nothing was written", 1},
      {"UPDATE users SET points=0 WHERE uid=1; DROP TABLE history", "the table history is missing",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    reseed();
    ASSERT_EQ(execute(c.sql), "");
    const std::string before = slurp(db());
    const Result run = admin({"check", "--repair-points"});
    EXPECT_EQ(run.status, c.status);
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(slurp(db()), before);
  }
  // The file still lacks its history table from the last case, yet the status is 2 and not 1: the
  // clash of options is what gets reported.
  const Result json = admin({"check", "--repair-points", "--json"});
  EXPECT_EQ(json.status, 2);
  EXPECT_THAT(json.err, HasSubstr("--repair-points takes no --json"));
}

}  // namespace
}  // namespace tally::admin
