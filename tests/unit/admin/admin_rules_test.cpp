// The rules for what tally-admin writes, through every command that takes
// the value: names, case-folded duplicates, roles, points, deltas and times.
// A refused value changes nothing in the file.

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "admin_fixture.h"

namespace tally::admin {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Takes a string rather than a char because a unit may need several bytes: 64 times "é" is 64
// characters but 128 bytes. With n at 0 or below the result is empty.
std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// The tests mostly loop over values and commands, reseed before each run so that no run sees the
// one before, and then compare through stored() after a success or everything() after a refusal. A
// rule that only some of the commands enforced would therefore fail here.
class AdminRulesTest : public SeededAdminTest {
 protected:
  // Every command that writes a name or a role, with `text` in that place;
  // the ones that add a member read a password from standard input.
  static std::vector<std::vector<std::string>> commandsWriting(const std::string& text) {
    // Where the text is a bare argument, "--" comes before it, so that a text starting with a dash
    // is not read as an option. In edit-activity and the last add-member it is the value of an
    // option instead. The last entry is the only one with six words, and the NFC test picks it out
    // by that length.
    return {{"add-member", "--", text},
            {"rename-member", "--", "bob", text},
            {"add-activity", "--", text, "3"},
            {"edit-activity", "2", "--name", text},
            {"set-role", "--role-any", "--", "bob", text},
            {"add-member", "--role-any", "--role", text, "--", "dave"}};
  }

  // How many names and roles in the file are `text`, byte for byte.
  std::string stored(const std::string& text) {
    // UNION ALL keeps duplicates, where UNION would fold two equal names into one and hide a
    // second copy. The text is bound to the placeholder, so quotes in it need no escaping.
    // count(*) gives exactly one row, so [0][0] is there even when nothing matches.
    return query(db(),
                 "SELECT count(*) FROM (SELECT name AS v FROM users UNION ALL SELECT role FROM "
                 "users UNION ALL SELECT name FROM activities) WHERE v=?",
                 {text})[0][0];
  }

  // Puts all three tables into one string for comparing before and after. The ORDER BY clauses
  // matter: without them equal tables could come back in another order. Passwords are included so
  // that a changed hash shows, and the history's rowid so that a row deleted and written again
  // under a new number shows.
  std::string everything() {
    return state("SELECT uid, name, password, role, points FROM users ORDER BY uid") + " / " +
           state("SELECT taskId, name, points FROM activities ORDER BY taskId") + " / " +
           state("SELECT rowid, uid, taskid, time, pointsGained FROM history ORDER BY rowid");
  }
};

// The length limit counts characters, not bytes: 64 times "é" passes although it takes 128 bytes.
// A no-break space is fine inside a name, while the next test has it refused at the end of one.
TEST_F(AdminRulesTest, NamesThatPassAreStoredAsGivenByEveryCommand) {
  const std::string names[] = {
      "a",          "Ann Lee",       "名前",          "Zoë",
      "🙂 smile", "no\u00a0break", repeat("x", 64), repeat("é", 64),
  };
  for (const auto& name : names) {
    for (const auto& command : commandsWriting(name)) {
      // Needed before every command: a second add-member with the same name would be refused as a
      // duplicate, and bob is gone once rename-member has run.
      reseed();
      const Result run = admin(command, "pw\n");
      EXPECT_EQ(run.status, 0) << command[0] << " " << name << ": " << run.err;
      // Exactly one match means the value landed in its one place and nowhere else.
      EXPECT_EQ(stored(name), "1") << command[0] << " " << name;
    }
  }
}

// These values are wrong whatever the file holds, so the status is 2. A good name that clashes
// with a stored one exits 1, as the case folding tests show.
TEST_F(AdminRulesTest, NamesThatBreakARuleAreRefusedByEveryCommand) {
  // "\tab" is a tab followed by "ab"; the control character rule answers for it, not the one about
  // blanks at the ends. A \x escape swallows every hex digit after it, so the letter behind one
  // must not be a to f: in "over\xc0\xaflong" the l ends it. 65 times "é" is reported as 65
  // characters, not as 130 bytes.
  const std::pair<std::string, std::string> names[] = {
      {"", "must not be empty"},
      {" lead", "\" lead\" must not begin or end with a blank"},
      {"trail ", "\"trail \" must not begin or end with a blank"},
      {"\tab", "must be UTF-8 text without control characters"},
      {"nbsp\u00a0", "must not begin or end with a blank"},
      {"\u2003em", "must not begin or end with a blank"},
      {"two\nlines", "must be UTF-8 text without control characters"},
      {"del\x7f", "must be UTF-8 text without control characters"},
      {"c1\xc2\x85", "must be UTF-8 text without control characters"},
      {"bad\xff", "must be UTF-8 text without control characters"},
      {"over\xc0\xaflong", "must be UTF-8 text without control characters"},
      {repeat("x", 65), "has 65 characters; at most 64 are allowed"},
      {repeat("é", 65), "has 65 characters; at most 64 are allowed"},
  };
  // Read once, which is enough because each reseed brings back this same state.
  const std::string before = everything();
  for (const auto& [name, message] : names) {
    for (const auto& command : commandsWriting(name)) {
      reseed();
      const Result run = admin(command, "pw\n");
      EXPECT_EQ(run.status, 2) << command[0] << " " << name;
      EXPECT_THAT(run.err, HasSubstr(message)) << command[0];
      EXPECT_EQ(everything(), before) << command[0] << " " << name;
    }
  }
}

TEST_F(AdminRulesTest, AMemberNameEqualToAnotherUnderCaseFoldingIsRefused) {
  // Both names need full case folding rather than a plain lower-casing. "ß" folds to "ss", so
  // "straße" equals "STRASSE"; capital sigma and both small ones, "σ" and "ς", fold to "σ", so
  // "οδος" and "οδοσ" both equal "ΟΔΟΣ".
  ASSERT_EQ(execute("INSERT INTO users VALUES (4, 'straße', 'x', 'user', 0),"
                    " (5, 'ΟΔΟΣ', 'x', 'user', 0)"),
            "");
  // The two new members have to be in the seed as well, or the first reseed in the loop would drop
  // them and the Greek and German names would be free.
  fs::copy_file(db(), seed_, fs::copy_options::overwrite_existing);
  // clang-format off
  const std::pair<std::string, std::string> taken[] = {
      {"alice", "a member named \"alice\" already exists"},
      {"ALICE", "NAME \"ALICE\" equals the name of the existing member \"alice\" under Unicode "
                "case folding"},
      {"Alice", "the existing member \"alice\""},
      {"STRASSE", "the existing member \"straße\""},
      {"Strasse", "the existing member \"straße\""},
      {"οδος", "the existing member \"ΟΔΟΣ\""},
      {"οδοσ", "the existing member \"ΟΔΟΣ\""},
  };
  // clang-format on
  const std::string before = everything();
  // The name itself is well formed and only collides with the file's contents, hence status 1. An
  // exact duplicate has its own wording; a match through folding quotes the existing name as it is
  // stored.
  for (const auto& [name, message] : taken) {
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"add-member", name}, {"rename-member", "bob", name}}) {
      reseed();
      const Result run = admin(command, "pw\n");
      EXPECT_EQ(run.status, 1) << command[0] << " " << name;
      EXPECT_THAT(run.err, HasSubstr(message)) << command[0] << " " << name;
      EXPECT_EQ(everything(), before) << command[0] << " " << name;
    }
  }
  // Names that only look alike stay apart: no folding maps one onto the other.
  for (const std::string name : {"alıce", "alice2", "odos"}) {
    // Dotless "ı" does not fold to "i", and the Latin letters of "odos" have no folding to Greek
    // ones.
    reseed();
    EXPECT_EQ(admin({"add-member", name}, "pw\n").status, 0) << name;
  }
  // A member may change the case of their own name.
  reseed();
  // "alice" and "Alice" fold to the same text, so the duplicate check has to leave out the row
  // being renamed.
  EXPECT_EQ(admin({"rename-member", "alice", "Alice"}).status, 0);
  EXPECT_EQ(stored("Alice"), "1");
}

// The same rule for activities, with one name more: Points adjustment is refused in any case,
// although the seed has no such activity yet. Otherwise an ordinary activity could take the name
// before the first adjustment needs it.
TEST_F(AdminRulesTest, AnActivityNameEqualToAnotherUnderCaseFoldingIsRefused) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"add-activity", "Dishes", "3"}, "an activity named \"Dishes\" already exists"},
      {{"add-activity", "DISHES", "3"}, "the existing activity \"Dishes\" under Unicode case"},
      {{"edit-activity", "2", "--name", "dishes"}, "the existing activity \"Dishes\""},
      {{"add-activity", "Points adjustment", "3"}, "is kept for the activity that records point"},
      {{"edit-activity", "1", "--name", "POINTS ADJUSTMENT"}, "is kept for the activity"},
  };
  const std::string before = everything();
  for (const auto& [command, message] : cases) {
    reseed();
    const Result run = admin(command);
    EXPECT_EQ(run.status, 1) << command[1];
    EXPECT_THAT(run.err, HasSubstr(message));
    EXPECT_EQ(everything(), before);
  }
  reseed();
  // As with members, an activity's own name does not count as a duplicate when only its case
  // changes.
  EXPECT_EQ(admin({"edit-activity", "1", "--name", "DISHES"}).status, 0);
  EXPECT_EQ(stored("DISHES"), "1");
}

// Without --role-any the role must be exactly "user" or "admin", so "User" and "admin " fail. With
// it other words pass, but the rules on blanks at the ends, emptiness and length still hold, which
// is why the empty role has a different message in each mode.
TEST_F(AdminRulesTest, RolesAreUserOrAdminUnlessAnyRoleIsAllowed) {
  struct Case {
    std::string role;
    bool any;
    int status;
    std::string message;
  };
  // bob is an admin in the seed, so the "admin" row expects a success that changes nothing. The
  // messages use set-role's wording.
  const Case cases[] = {
      {"user", false, 0, "set the role of bob to user"},
      {"admin", false, 0, "bob already has the role admin; nothing was changed"},
      {"User", false, 2, "ROLE \"User\" must be \"user\" or \"admin\" (--role-any allows"},
      {"superuser", false, 2, "ROLE \"superuser\" must be \"user\" or \"admin\""},
      {"admin ", false, 2, "ROLE \"admin \" must be"},
      {"", false, 2, "ROLE \"\" must be"},
      {"superuser", true, 0, "to superuser"},
      {"User", true, 0, "to User"},
      {" admin", true, 2, "ROLE \" admin\" must not begin or end with a blank"},
      {"", true, 2, "ROLE must not be empty"},
      {repeat("r", 65), true, 2, "has 65 characters"},
  };
  for (const auto& c : cases) {
    for (const bool adding : {false, true}) {
      reseed();
      std::vector<std::string> args =
          adding ? std::vector<std::string>{"add-member", "dave", "--role", c.role}
                 : std::vector<std::string>{"set-role", "bob", "--", c.role};
      // Inserted straight after the command name because set-role's arguments hold a "--"; an
      // option placed behind that would be taken as a plain argument.
      if (c.any) args.insert(args.begin() + 1, "--role-any");
      const Result run = admin(args, "pw\n");
      EXPECT_EQ(run.status, c.status) << c.role << " " << args[0];
      // Only set-role is held to the message, since add-member reports the new member and not a
      // change of bob's role. A success is told on standard output, a refusal on standard error.
      if (!adding) {
        EXPECT_THAT(c.status == 0 ? run.out : run.err, HasSubstr(c.message));
      }
      const std::string member = adding ? "dave" : "bob";
      const Rows role = query(db(), "SELECT role FROM users WHERE name=?", {member});
      if (c.status == 0) {
        EXPECT_EQ(role, Rows{{c.role}}) << c.role;
      } else {
        // After a refusal dave must not exist at all, not even with a default role, and bob must
        // still be an admin.
        EXPECT_EQ(role, adding ? Rows{} : Rows{{"admin"}}) << c.role;
      }
    }
  }
}

// Each value goes through add-activity as an argument and through edit-activity as the value of
// --points, and both must agree. --allow-any-points lifts only the range from 1 to 1000000: the
// text must still be a whole number that fits 64 signed bits, so 9223372036854775807 passes and
// one more is refused.
TEST_F(AdminRulesTest, ActivityPointsAreFrom1To1000000UnlessAnyPointsAreAllowed) {
  struct Case {
    std::string points;
    bool any;
    std::string stored;  // empty: refused with `message`
    std::string message;
  };
  // "+42" is stored as 42, so the number is kept and not the text. Both ends of the range come
  // with the neighbour just outside: 1 and 0, 1000000 and 1000001.
  const Case cases[] = {
      {"1", false, "1", ""},
      {"1000000", false, "1000000", ""},
      {"+42", false, "42", ""},
      {"0", false, "", "POINTS must be a whole number from 1 to 1000000, not \"0\""},
      {"1000001", false, "", "from 1 to 1000000, not \"1000001\" (--allow-any-points allows"},
      {"-1", false, "", "from 1 to 1000000, not \"-1\""},
      {"1.5", false, "", "POINTS must be a whole number in base 10, not \"1.5\""},
      {"ten", true, "", "POINTS must be a whole number in base 10, not \"ten\""},
      {"0", true, "0", ""},
      {"-5", true, "-5", ""},
      {"9223372036854775807", true, "9223372036854775807", ""},
      {"-9223372036854775808", true, "-9223372036854775808", ""},
      {"9223372036854775808", true, "", "within the 64-bit signed range"},
  };
  for (const auto& c : cases) {
    for (const bool adding : {false, true}) {
      reseed();
      std::vector<std::string> args =
          adding ? std::vector<std::string>{"add-activity", "Sweep", "--", c.points}
                 : std::vector<std::string>{"edit-activity", "2", "--points", c.points};
      // Goes before the "--" in add-activity's arguments, behind which it would no longer be an
      // option.
      if (c.any) args.insert(args.begin() + 1, "--allow-any-points");
      const Result run = admin(args);
      const Rows points = query(db(), adding ? "SELECT points FROM activities WHERE name='Sweep'"
                                             : "SELECT points FROM activities WHERE taskId=2");
      if (c.stored.empty()) {
        EXPECT_EQ(run.status, 2) << c.points << " " << args[0];
        EXPECT_THAT(run.err, HasSubstr(c.message)) << c.points;
        // Activity 2 is worth 5 in the seed and must still be; for add-activity no Sweep row may
        // exist.
        EXPECT_EQ(points, adding ? Rows{} : Rows{{"5"}}) << c.points;
      } else {
        EXPECT_EQ(run.status, 0) << c.points << " " << args[0] << run.err;
        EXPECT_EQ(points, Rows{{c.stored}}) << c.points;
      }
      // Runs after accepted and refused commands alike: a new worth for activity 2 must not
      // disturb what members already earned.
      EXPECT_THAT(pointsOffHistory(db()), IsEmpty());
    }
  }
}

// alice starts at 15, so -15 brings her to 0 and -1000000 to -999985: an adjustment may take a
// balance below zero. 0 is refused even with --allow-any-points, which lifts only the limit of
// 1000000 either way.
TEST_F(AdminRulesTest, AdjustmentDeltasAreWholeNumbersOtherThan0WithinTheLimit) {
  struct Case {
    std::string delta;
    bool any;
    std::string points;  // alice's afterwards; "15" and a message when refused
    std::string message;
  };
  // clang-format off
  const Case cases[] = {
      {"1", false, "16", ""},
      {"-15", false, "0", ""},
      {"1000000", false, "1000015", ""},
      {"-1000000", false, "-999985", ""},
      {"0", false, "15", "DELTA must not be 0"},
      {"0", true, "15", "DELTA must not be 0"},
      {"1000001", false, "15", "DELTA must be a whole number from -1000000 to 1000000, not "
                               "\"1000001\""},
      {"-1000001", false, "15", "not \"-1000001\""},
      {"1000001", true, "1000016", ""},
      {"5x", true, "15", "DELTA must be a whole number in base 10, not \"5x\""},
  };
  // clang-format on
  for (const auto& c : cases) {
    reseed();
    // Negative deltas are passed without a "--", so a dash followed by digits must be accepted as
    // an argument and not as an unknown option.
    std::vector<std::string> args{"adjust-points", "alice", c.delta};
    if (c.any) args.push_back("--allow-any-points");
    const Result run = admin(args);
    // An empty message marks a row that must succeed; any other text marks a refusal with status
    // 2.
    EXPECT_EQ(run.status, c.message.empty() ? 0 : 2) << c.delta << run.err;
    if (!c.message.empty()) {
      EXPECT_THAT(run.err, HasSubstr(c.message)) << c.delta;
    }
    EXPECT_EQ(state("SELECT points FROM users WHERE uid=1"), c.points) << c.delta;
    // An accepted delta adds one history row to the seeded three, and a refused one adds none.
    EXPECT_EQ(state("SELECT count(*) FROM history"), c.message.empty() ? "4" : "3");
    EXPECT_THAT(pointsOffHistory(db()), IsEmpty()) << c.delta;
  }
}

// The accepted text goes into the history unchanged: a lower-case t and z, nine digits of fraction
// and the offset all survive. Dates are checked against the calendar, so 29 February passes for
// 2024 and fails for 2023. Second 60 is absent from the invalid list because it is refused with a
// message of its own, tested further down.
TEST_F(AdminRulesTest, TimesAreRfc3339AndStoredAsGiven) {
  // clang-format off
  const std::string valid[] = {
      "2024-05-01T18:00:00Z",
      "2024-05-01t18:00:00z",
      "2024-05-01T18:00:00.123456789+05:30",
      "2024-05-01T18:00:00.5-00:00",
      "2024-02-29T00:00:00Z",
      "1970-01-01T00:00:00Z",
      "2024-05-01T23:59:59+23:59",
  };
  // clang-format on
  const std::string invalid[] = {
      "yesterday",
      "",
      "2024-05-01 18:00:00Z",
      "2024-05-01T18:00:00",
      "2024-05-01",
      "2023-02-29T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T18:60:00Z",
      "2024-05-01T18:00:61Z",
      "2024-05-01T18:00:00.Z",
      "2024-05-01T18:00:00+5:30",
      "2024-05-01T18:00:00+24:00",
      "2024-05-01T18:00:00Z ",
      "24-05-01T18:00:00Z",
  };
  for (const bool adjusting : {false, true}) {
    // The "--" keeps the time an argument whatever it starts with. An empty time is still an
    // argument: it is refused and not treated as if no time had been given.
    const auto command = [&](const std::string& time) {
      return adjusting ? std::vector<std::string>{"adjust-points", "alice", "2", "--", time}
                       : std::vector<std::string>{"record-completion", "alice", "1", "--", time};
    };
    for (const auto& time : valid) {
      reseed();
      const Result run = admin(command(time));
      EXPECT_EQ(run.status, 0) << time << run.err;
      // The seed has three history rows, so the new one gets rowid 4.
      EXPECT_EQ(state("SELECT time FROM history WHERE rowid=4"), time);
      EXPECT_THAT(pointsOffHistory(db()), IsEmpty());
    }
    for (const auto& time : invalid) {
      reseed();
      const Result run = admin(command(time));
      EXPECT_EQ(run.status, 2) << time;
      EXPECT_THAT(run.err, HasSubstr("must be an RFC 3339 time such as 2006-01-02T15:04:05Z"))
          << time;
      // The row and the points are checked separately, since a completion or an adjustment writes
      // both.
      EXPECT_EQ(state("SELECT count(*) FROM history"), "3") << time;
      EXPECT_EQ(state("SELECT points FROM users WHERE uid=1"), "15") << time;
    }
  }
}

// Names are stored in NFC and compared in NFC under full case folding;
// format characters, which no screen shows, are refused.
TEST_F(AdminRulesTest, NamesAreStoredInNfcAndFormatCharactersAreRefused) {
  const std::string decomposed = "Zoe\u0308";  // e and a combining diaeresis
  // The two spellings look the same but differ in bytes, five for the decomposed one and four for
  // this, which is what lets stored() tell them apart.
  const std::string composed = "Zo\u00eb";
  for (const auto& command : commandsWriting(decomposed)) {
    // A length of six means the add-member that carries the text as its role. Giving another entry
    // of commandsWriting six words, or this one a different number, would make the loop skip the
    // wrong command.
    if (command[0] == "set-role" || command.size() == 6) continue;  // roles are stored as given
    reseed();
    const Result run = admin(command, "pw\n");
    EXPECT_EQ(run.status, 0) << command[0] << ": " << run.err;
    EXPECT_EQ(stored(composed), "1") << command[0];
    EXPECT_EQ(stored(decomposed), "0") << command[0];
  }
  // The last accepted command has changed the file, so it must be put back before the state to
  // compare with is read.
  reseed();
  const std::string before = everything();
  for (const std::string cf : {"a\u200bb", "\u200bab", "ab\u00ad", "x\u202ey", "\ufeffbom"}) {
    for (const auto& command : commandsWriting(cf)) {
      reseed();
      const Result run = admin(command, "pw\n");
      EXPECT_EQ(run.status, 2) << command[0];
      EXPECT_THAT(run.err, HasSubstr("holds the invisible format character U+")) << command[0];
      EXPECT_EQ(everything(), before) << command[0];
    }
  }
  // A name equal to another's once both are in NFC and folded.
  ASSERT_EQ(execute("INSERT INTO users VALUES (4, 'Zo' || char(235), 'x', 'user', 0)"), "");
  // char(235) is U+00EB, so the member just added is "Zoë". The commands above were all refused,
  // so the seed gains this one row and nothing else.
  fs::copy_file(db(), seed_, fs::copy_options::overwrite_existing);
  // "ZOE" with a combining diaeresis composes to "ZOË" and folds to "zoë", the same as the stored
  // name. "Zoe" without the diaeresis is a different name and passes. The query shows only uids
  // above 4, so a refused row expects nothing.
  runTable({{{"add-member", "ZOE\u0308"}, 1, "equals the name of the existing member", ""},
            {{"rename-member", "alice", "zoe\u0308"}, 1, "existing member \"Zo\u00eb\"", ""},
            {{"add-member", "Zoe"}, 0, "added member Zoe", "Zoe"}},
           "SELECT name FROM users WHERE uid>4", "pw\n");
}

// A command that would change nothing says so, exits 0 and leaves the file
// as it was.
TEST_F(AdminRulesTest, CommandsThatChangeNothingSaySo) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"rename-member", "alice", "alice"}, "alice is already named alice; nothing was changed"},
      {{"set-role", "bob", "admin"}, "bob already has the role admin; nothing was changed"},
      {{"edit-activity", "1", "--points", "10"},
       "activity 1 is already Dishes (10 points); nothing was changed"},
      {{"edit-activity", "1", "--name", "Dishes", "--points", "10"}, "is already Dishes"},
  };
  for (const auto& c : cases) {
    reseed();
    // Compared as bytes, which is stricter than everything(): even a write that stored the same
    // values again could show.
    const std::string before = slurp(db());
    const Result run = admin(c.args);
    EXPECT_EQ(run.status, 0) << c.args[0] << run.err;
    EXPECT_THAT(run.out, HasSubstr(c.message));
    EXPECT_EQ(slurp(db()), before) << c.args[0];
  }
  // A change of case is a change.
  reseed();
  // Whether anything changes is decided on the exact text, not on the folded one, or this would be
  // reported as already named alice.
  const Result recased = admin({"rename-member", "alice", "Alice"});
  EXPECT_EQ(recased.status, 0) << recased.err;
  EXPECT_THAT(recased.out, HasSubstr("renamed member alice to Alice"));
}

// Formats in UTC with whole seconds, since time_t carries no fraction here. The 32 bytes hold the
// 20 characters of a time with a four-digit year and the closing null; strftime leaves the buffer
// undefined when the text does not fit.
std::string utcText(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The times a completion or adjustment may be recorded at: from 1970 to a
// day ahead, never a leap second; each refusal names its rule.
TEST_F(AdminRulesTest, RecordedTimesAreFrom1970ToADayAheadAndNoLeapSecond) {
  using namespace std::chrono;
  // Read once for the whole table. The two cases around the limit stand five minutes to either
  // side of it, so the time the test itself takes does not tip them. The limit moves on with the
  // clock, and the refused case holds only while the loop gets there within five minutes.
  const auto now = system_clock::now();
  // The instant is compared, not the text: 00:30 at +01:00 on 1 January 1970 is 23:30 UTC the day
  // before, and so too early. 23:59:60 on 31 December 2016 was a real leap second and is still
  // refused.
  const struct {
    std::string time;
    std::string message;  // empty: recorded
  } cases[] = {
      {"1970-01-01T00:00:00Z", ""},
      {"1969-12-31T23:59:59Z", "is before 1970-01-01T00:00:00Z"},
      {"1970-01-01T00:30:00+01:00", "is before 1970-01-01T00:00:00Z"},
      {"2016-12-31T23:59:60Z", "is a leap second; give the second before it"},
      {"2016-12-31T23:59:60.5+00:00", "is a leap second"},
      {utcText(now + days(1) - minutes(5)), ""},
      {utcText(now + days(1) + minutes(5)), "is more than a day in the future"},
      {"9999-12-31T23:59:59Z", "is more than a day in the future"},
  };
  for (const bool adjusting : {false, true}) {
    for (const auto& c : cases) {
      reseed();
      const std::vector<std::string> args =
          adjusting ? std::vector<std::string>{"adjust-points", "alice", "2", "--", c.time}
                    : std::vector<std::string>{"record-completion", "alice", "1", "--", c.time};
      const Result run = admin(args);
      if (c.message.empty()) {
        EXPECT_EQ(run.status, 0) << c.time << run.err;
        EXPECT_EQ(state("SELECT time FROM history WHERE rowid=4"), c.time);
      } else {
        // A well-formed time outside the limits exits 2 like a malformed one, and leaves both the
        // history and alice's points as they were.
        EXPECT_EQ(run.status, 2) << c.time;
        EXPECT_THAT(run.err, HasSubstr(c.message)) << c.time;
        EXPECT_EQ(state("SELECT count(*) FROM history"), "3") << c.time;
        EXPECT_EQ(state("SELECT points FROM users WHERE uid=1"), "15") << c.time;
      }
      EXPECT_THAT(pointsOffHistory(db()), IsEmpty());
    }
  }
}

}  // namespace
}  // namespace tally::admin
