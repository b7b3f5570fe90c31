// tally-admin end to end: the real binary run in temporary directories, the
// password fed on standard input, the database file inspected afterwards.

#include <sqlite3.h>

#include <fstream>
#include <map>
#include <tuple>

#include "admin_fixture.h"
#include "util/password.h"

namespace tally::admin {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The head of an encoded Argon2id hash: version 19, 19456 KiB of memory, two passes, one lane. The
// salt and the hash follow it. Changing the cost settings used for new passwords makes the test
// that reads this fail.
constexpr const char* kHashPrefix = "$argon2id$v=19$m=19456,t=2,p=1$";

// Looks at the new file through a connection of its own. WAL mode is recorded in the database
// file, so it is still seen there after the command has ended.
TEST_F(AdminTest, InitMakesTheSchemaInWalMode) {
  const Result run = admin({"init"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("database/data.db"));
  EXPECT_EQ(query(db(), "PRAGMA journal_mode"), Rows{{"wal"}});
  // The service reads these tables positionally: the column counts matter.
  EXPECT_EQ(query(db(),
                  "SELECT s.name, (SELECT count(*) FROM pragma_table_info(s.name)) FROM "
                  "sqlite_schema AS s WHERE s.type='table' ORDER BY s.name"),
            (Rows{{"activities", "3"}, {"history", "4"}, {"users", "5"}}));
  EXPECT_EQ(query(db(), "PRAGMA integrity_check"), Rows{{"ok"}});
}

// The argument names the directory that will hold database/data.db; neither deploy nor deploy/site
// exists beforehand.
TEST_F(AdminTest, InitMakesMissingDirectoriesBelowTheGivenOne) {
  const Result run = admin({"init", "deploy/site"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(query(dir_ / "deploy/site/database/data.db", "SELECT count(*) FROM users"),
            Rows{{"0"}});
}

TEST_F(AdminTest, InitRefusesAnExistingFileAndLeavesItAlone) {
  init();
  // Gives the file a row to lose. Had the second init made the database anew, the query at the end
  // would find no activity.
  ASSERT_EQ(admin({"add-activity", "Dishes", "10"}).status, 0);
  const Result again = admin({"init"});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("already exists"));
  EXPECT_EQ(query(db(), "SELECT name, points FROM activities"), (Rows{{"Dishes", "10"}}));

  // Not even an empty file or some other content is replaced.
  fs::create_directories(dir_ / "other/database");
  // The stream is a temporary, so the text is written and the file closed before the command on
  // the next line runs. The refusal depends on the file being there, not on what it contains.
  std::ofstream(dir_ / "other/database/data.db") << "not a database";
  EXPECT_EQ(admin({"init", "other"}).status, 1);
  EXPECT_EQ(slurp(dir_ / "other/database/data.db"), "not a database");
}

TEST_F(AdminTest, AddMemberStoresAnArgon2idHashAndListsNoPassword) {
  init();
  const Result added = admin({"add-member", "alice"}, "s3cret\n");
  ASSERT_EQ(added.status, 0) << added.err;
  // The password contains a blank, so the whole line has to be read and not just its first word.
  ASSERT_EQ(admin({"add-member", "carol", "--role", "admin"}, "other pass\n").status, 0);

  const Rows users = query(db(), "SELECT name, password, role, points FROM users ORDER BY uid");
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0][0], "alice");
  EXPECT_TRUE(users[0][1].starts_with(kHashPrefix)) << users[0][1];
  // The stored text carries its own salt, so the password is checked by verifying it against the
  // hash and not by comparing strings.
  EXPECT_TRUE(util::verifyPassword(users[0][1], "s3cret"));
  EXPECT_EQ(users[0][2], "user");
  EXPECT_EQ(users[0][3], "0");
  EXPECT_EQ(users[1][2], "admin");
  EXPECT_TRUE(util::verifyPassword(users[1][1], "other pass"));

  const Result listed = admin({"list-members"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("alice"));
  EXPECT_THAT(listed.out, HasSubstr("carol"));
  EXPECT_THAT(listed.out, HasSubstr("admin"));
  // The password, the name of the hash scheme and the full stored hash must stay out of the
  // listing, and out of both output streams of add-member as well.
  for (const auto& secret : {std::string("s3cret"), std::string("argon2"), users[0][1]}) {
    EXPECT_THAT(listed.out, Not(HasSubstr(secret)));
    EXPECT_THAT(added.out + added.err, Not(HasSubstr(secret)));
  }
}

// A null password marks input that must be refused; the test then moves on without using unlike,
// so it may be null too.
struct InputCase {
  const char* input;
  const char* password;  // what the stored hash must verify; null: refused
  const char* unlike;    // a near miss that must not verify
};

// Only the line end is dropped and nothing else is trimmed. For "crlf\r\n" the password is "crlf",
// and the near miss "crlf\r" is what would be stored if only the newline were cut. A last line
// without a line end still counts. An empty first line and no input at all are both refused with
// status 1.
TEST_F(AdminTest, PasswordIsTheFirstLineOfStandardInputWithoutItsLineEnd) {
  init();
  const InputCase cases[] = {
      {"plain\n", "plain", "plain\n"},
      {"crlf\r\n", "crlf", "crlf\r"},
      {"no line end", "no line end", "no line en"},
      {" blanks kept \n", " blanks kept ", "blanks kept"},
      {"first\nsecond\n", "first", "first\nsecond"},
      {"tab\there\n", "tab\there", "tab here"},
      {"\n", nullptr, nullptr},
      {"\r\n", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The database is kept from case to case, so each one needs a name of its own to avoid a
    // refusal as a duplicate.
    const std::string name = "member" + std::to_string(++n);
    const Result run = admin({"add-member", name}, c.input);
    const Rows stored = query(db(), "SELECT password FROM users WHERE name='" + name + "'");
    if (c.password == nullptr) {
      EXPECT_EQ(run.status, 1) << c.input;
      EXPECT_THAT(run.err, Not(IsEmpty()));
      EXPECT_THAT(stored, IsEmpty()) << c.input;
      continue;
    }
    ASSERT_EQ(run.status, 0) << c.input << run.err;
    // Must stop the test on failure, because the lines below index the first row.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(util::verifyPassword(stored[0][0], c.password)) << c.input;
    EXPECT_FALSE(util::verifyPassword(stored[0][0], c.unlike)) << c.input;
  }
}

TEST_F(AdminTest, DuplicateNameIsRefusedAndTheFirstMemberKept) {
  init();
  ASSERT_EQ(admin({"add-member", "alice"}, "first\n").status, 0);
  // Differs from the first call in both password and role, so that overwriting either one would
  // show below.
  const Result dup = admin({"add-member", "alice", "--role", "admin"}, "second\n");
  EXPECT_EQ(dup.status, 1);
  EXPECT_THAT(dup.err, HasSubstr("a member named \"alice\" already exists"));
  const Rows users = query(db(), "SELECT password, role FROM users");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_TRUE(util::verifyPassword(users[0][0], "first"));
  EXPECT_EQ(users[0][1], "user");
}

TEST_F(AdminTest, SetPasswordReplacesTheHashOfThatMemberOnly) {
  init();
  ASSERT_EQ(admin({"add-member", "alice"}, "old\n").status, 0);
  ASSERT_EQ(admin({"add-member", "bob"}, "bobs\n").status, 0);
  const Result run = admin({"set-password", "alice"}, "new\n");
  ASSERT_EQ(run.status, 0) << run.err;
  // The order by uid is the order of adding: alice is row 0 and bob row 1. bob's password is
  // checked too, which catches an update that reaches every member.
  const Rows users = query(db(), "SELECT password FROM users ORDER BY uid");
  EXPECT_TRUE(util::verifyPassword(users[0][0], "new"));
  EXPECT_FALSE(util::verifyPassword(users[0][0], "old"));
  EXPECT_TRUE(util::verifyPassword(users[1][0], "bobs"));

  const Result unknown = admin({"set-password", "mallory"}, "x\n");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("no member named \"mallory\""));

  // An empty password is refused when replacing one, just as when adding a member, and the
  // password set before stays in force.
  EXPECT_EQ(admin({"set-password", "alice"}, "\n").status, 1);
  EXPECT_TRUE(util::verifyPassword(query(db(), "SELECT password FROM users")[0][0], "new"));
}

// --allow-any-points takes the range from 1 to 1000000 out of play, so this tests the reading of
// the number alone: optional sign, digits, 64 signed bits.
TEST_F(AdminTest, AddActivityTakesOnlyBase10IntegersInRange) {
  init();
  int n = 0;
  const std::pair<const char*, const char*> valid[] = {
      {"10", "10"},
      {"-5", "-5"},
      {"+7", "7"},
      {"0", "0"},
      {"007", "7"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
  };
  for (const auto& [text, stored] : valid) {
    const Result run =
        admin({"add-activity", "task " + std::to_string(++n), text, "--allow-any-points"});
    ASSERT_EQ(run.status, 0) << text << run.err;
    // Picks the row added last. typeof makes sure the points are stored as an integer and not as
    // text that merely looks the same, and "007" must come back as 7.
    EXPECT_EQ(query(db(),
                    "SELECT points, typeof(points) FROM activities ORDER BY taskId DESC "
                    "LIMIT 1"),
              (Rows{{stored, "integer"}}));
  }
  const char* invalid[] = {"ten",
                           "1.5",
                           "1e3",
                           "",
                           "+",
                           "-",
                           "+-1",
                           "--1",
                           " 1",
                           "1 ",
                           "0x10",
                           "9223372036854775808",
                           "-9223372036854775809",
                           "99999999999999999999"};
  for (const char* text : invalid) {
    // The "--" sends texts such as "-" and "--1" to POINTS; without it they could be taken for
    // options and fail with another message.
    const Result run = admin({"add-activity", "--allow-any-points", "task", "--", text});
    EXPECT_EQ(run.status, 2) << text;
    EXPECT_THAT(run.err, HasSubstr("POINTS must be a whole number")) << text;
  }
  // One row for each valid text and no more, so none of the refused calls added anything.
  EXPECT_EQ(query(db(), "SELECT count(*) FROM activities"),
            Rows{{std::to_string(std::size(valid))}});

  const Result listed = admin({"list-activities"});
  ASSERT_EQ(listed.status, 0);
  EXPECT_THAT(listed.out, HasSubstr("9223372036854775807"));
}

// Each completion copies the activity's points into its history row and adds them to the member:
// two times Dishes gives 10 + 10 = 20.
TEST_F(AdminTest, RecordCompletionWritesHistoryAndCreditsTheActivitysPoints) {
  init();
  ASSERT_EQ(admin({"add-member", "alice"}, "pw\n").status, 0);
  ASSERT_EQ(admin({"add-activity", "Dishes", "10"}).status, 0);
  ASSERT_EQ(admin({"record-completion", "alice", "1", "2024-05-01T18:00:00Z"}).status, 0);
  // Without a time the command fills one in. It cannot be known beforehand, so further down it is
  // only checked for not being empty.
  ASSERT_EQ(admin({"record-completion", "alice", "1"}).status, 0);
  const Rows history = query(db(), "SELECT uid, taskid, time, pointsGained FROM history");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0], (std::vector<std::string>{"1", "1", "2024-05-01T18:00:00Z", "10"}));
  EXPECT_THAT(history[1][2], Not(IsEmpty()));
  EXPECT_EQ(query(db(), "SELECT points FROM users"), Rows{{"20"}});

  const Result noMember = admin({"record-completion", "bob", "1"});
  EXPECT_EQ(noMember.status, 1);
  EXPECT_THAT(noMember.err, HasSubstr("no member named \"bob\""));
  const Result noActivity = admin({"record-completion", "alice", "2"});
  EXPECT_EQ(noActivity.status, 1);
  EXPECT_THAT(noActivity.err, HasSubstr("no activity"));
  // An id that is no number is a usage error and exits 2, whereas a number or a name that the file
  // does not have exits 1.
  EXPECT_EQ(admin({"record-completion", "alice", "one"}).status, 2);
  // Checked after all three refusals: still the two rows and 20 points from before.
  EXPECT_EQ(query(db(), "SELECT count(*) FROM history"), Rows{{"2"}});
  EXPECT_EQ(query(db(), "SELECT points FROM users"), Rows{{"20"}});
}

// The history row and the credit have to be one transaction. If they were not, a failed credit
// could leave a completion in the history that the member's points do not include.
TEST_F(AdminTest, RecordCompletionWritesNothingWhenTheCreditFails) {
  init();
  ASSERT_EQ(admin({"add-member", "alice"}, "pw\n").status, 0);
  ASSERT_EQ(admin({"add-activity", "Dishes", "10"}).status, 0);
  // The trigger aborts every update of users, so the credit fails while an insert into history
  // would still work.
  query(db(),
        "CREATE TRIGGER frozen BEFORE UPDATE ON users BEGIN SELECT RAISE(ABORT, 'frozen'); END");
  const Result run = admin({"record-completion", "alice", "1"});
  EXPECT_EQ(run.status, 1);
  // The text raised by the trigger is passed on in the error output, which shows that this and no
  // other failure stopped the command.
  EXPECT_THAT(run.err, HasSubstr("frozen"));
  EXPECT_EQ(query(db(), "SELECT count(*) FROM history"), Rows{{"0"}});
}

TEST_F(AdminTest, BackupCopiesEveryRowIntoANewFile) {
  init();
  ASSERT_EQ(admin({"add-member", "alice"}, "pw\n").status, 0);
  ASSERT_EQ(admin({"add-activity", "Dishes", "10"}).status, 0);
  ASSERT_EQ(admin({"record-completion", "alice", "1", "2024-05-01T18:00:00Z"}).status, 0);
  // The relative name is resolved against the directory the command runs in, so the copy appears
  // directly under dir_.
  const Result run = admin({"backup", "copy.db"});
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path copy = dir_ / "copy.db";
  EXPECT_EQ(query(copy, "PRAGMA integrity_check"), Rows{{"ok"}});
  EXPECT_EQ(query(copy, "SELECT name, points FROM users"), (Rows{{"alice", "10"}}));
  EXPECT_EQ(query(copy, "SELECT name, points FROM activities"), (Rows{{"Dishes", "10"}}));
  EXPECT_EQ(query(copy, "SELECT time FROM history"), Rows{{"2024-05-01T18:00:00Z"}});

  // Like init, backup refuses an existing target whatever it contains, so an earlier backup cannot
  // be overwritten by mistake.
  std::ofstream(dir_ / "taken.db") << "keep me";
  const Result refused = admin({"backup", "taken.db"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("already exists"));
  EXPECT_EQ(slurp(dir_ / "taken.db"), "keep me");

  // Missing directories on the way to the target are not created; the backup fails instead.
  EXPECT_EQ(admin({"backup", "no/such/dir/copy.db"}).status, 1);
}

// The copy must hold the committed row, which a plain copy of data.db would miss because it is
// still only in the log, and must leave out the pending one. The backup may not need the write
// lock either, since the other connection holds it throughout.
TEST_F(AdminTest, BackupRunsBesideAWriterAndCopiesTheCommittedState) {
  init();
  // Another connection, as the service's would be: one commit that is still
  // only in the write-ahead log, and a write transaction left open.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db().c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  const auto exec = [&](const char* sql) {
    EXPECT_EQ(sqlite3_exec(writer, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  };
  exec("INSERT INTO activities (name, points) VALUES ('committed', 1)");
  // IMMEDIATE takes the write lock at once and not at the first write, so the lock is held when
  // the backup starts.
  exec("BEGIN IMMEDIATE");
  exec("INSERT INTO activities (name, points) VALUES ('pending', 2)");

  const Result run = admin({"backup", "copy.db"});
  // Rolled back and closed before the status is asserted, because a failed ASSERT returns from the
  // test and would leave the connection open.
  exec("ROLLBACK");
  sqlite3_close_v2(writer);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(query(dir_ / "copy.db", "SELECT name FROM activities"), Rows{{"committed"}});
  EXPECT_EQ(query(dir_ / "copy.db", "PRAGMA integrity_check"), Rows{{"ok"}});
}

// Covers the commands that work on an existing database; init, which makes one, is left out. A new
// command that opens the database belongs in this list.
TEST_F(AdminTest, MissingDatabaseFailsAndCreatesNothing) {
  const std::vector<std::vector<std::string>> commands = {
      {"list-members"},
      {"list-activities"},
      {"add-member", "alice"},
      {"set-password", "alice"},
      {"add-activity", "Dishes", "10"},
      {"record-completion", "alice", "1"},
      {"backup", "copy.db"},
      {"rename-member", "alice", "alicia"},
      {"set-role", "alice", "admin"},
      {"remove-member", "alice"},
      {"edit-activity", "1", "--points", "3"},
      {"remove-activity", "1"},
      {"undo-completion", "1"},
      {"adjust-points", "alice", "5"},
      {"history"},
      {"export", "out.json"},
      {"new-season", "out.json"},
      {"restore", "copy.db"},
      {"check"},
  };
  for (const auto& command : commands) {
    // Each command runs once with the default path and once with --db, placed before the command
    // word. The message must name the path that was tried.
    for (const bool explicitPath : {false, true}) {
      std::vector<std::string> words;
      if (explicitPath) words = {"--db", "elsewhere/data.db"};
      words.insert(words.end(), command.begin(), command.end());
      const Result run = admin(words, "pw\n");
      EXPECT_EQ(run.status, 1) << command[0];
      EXPECT_THAT(run.err, HasSubstr(explicitPath ? "elsewhere/data.db" : "./database/data.db"))
          << command[0];
      // Checked after every run: neither an empty database, as SQLite makes when it opens a
      // missing file with the create flag, nor a database directory, nor an output such as
      // out.json or copy.db may appear.
      EXPECT_THAT(entries(), IsEmpty()) << command[0];
    }
  }
}

TEST_F(AdminTest, UsageErrorsExitWithStatus2AndSayWhy) {
  // With a database in place, a missing file cannot be the reason for a failure; the arguments
  // alone must lead to status 2.
  init();
  // Each row pairs the words with a part of the message. An option that exists but does not belong
  // to the command is refused too, as with --role for list-members, and so is an option given
  // twice.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{}, "no command"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"help", "frobnicate"}, "unknown command"},
      {{"add-member"}, "missing NAME"},
      {{"add-activity", "Dishes"}, "missing POINTS"},
      {{"record-completion", "alice"}, "missing ACTIVITY_ID"},
      {{"backup"}, "missing DEST"},
      {{"list-members", "extra"}, "unexpected argument"},
      {{"list-members", "--role", "admin"}, "--role"},
      {{"init", "--db", "x.db"}, "--db"},
      {{"--db"}, "needs a value"},
      {{"--frob", "list-members"}, "unknown option"},
      {{"add-member", ""}, "NAME must not be empty"},
      {{"add-member", "a\nb"}, "control characters"},
      {{"add-member", "bob", "--role", ""}, "ROLE \"\" must be \"user\" or \"admin\""},
      {{"add-member", "bob", "--role-any", "--role", ""}, "ROLE must not be empty"},
      {{"rename-member", "alice"}, "missing NEW_NAME"},
      {{"adjust-points", "alice"}, "missing DELTA"},
      {{"undo-completion", "first"}, "ID must be a whole number in base 10, not \"first\""},
      {{"edit-activity", "1"}, "give --name NAME, --points POINTS or both"},
      {{"edit-activity", "1", "--json"}, "edit-activity takes no --json"},
      {{"history", "--since", "yesterday"}, "--since \"yesterday\" must be an RFC 3339 time"},
      {{"export", "--format", "xml", "out"}, "--format must be json or csv, not \"xml\""},
      {{"list-members", "--json=yes"}, "option --json takes no value"},
      {{"list-members", "--json", "--json"}, "option --json given twice"},
      {{"--version", "list-members"}, "--version stands alone"},
      {{"restore", ""}, "FROM must not be empty"},
      {{"list-members", "--frontend", "site"}, "takes no --frontend"},
      {{"init", "other", "--frontend", ""}, "--frontend needs a path"},
  };
  for (const auto& [words, message] : cases) {
    const Result run = admin(words);
    EXPECT_EQ(run.status, 2) << message;
    EXPECT_THAT(run.err, HasSubstr(message));
    // Errors go to standard error only, so a script that reads the output of a failed call gets
    // nothing.
    EXPECT_THAT(run.out, IsEmpty()) << message;
  }
  // Several rows are add-member calls that fail on their last part, so this makes sure none of
  // them stored a member first.
  EXPECT_EQ(query(db(), "SELECT count(*) FROM users"), Rows{{"0"}});
}

TEST_F(AdminTest, HelpGoesToStandardOutput) {
  // Runs without an init, so help must work where there is no database.
  const Result general = admin({"--help"});
  EXPECT_EQ(general.status, 0);
  for (const char* command : {"init",
                              "add-member",
                              "set-password",
                              "list-members",
                              "add-activity",
                              "list-activities",
                              "record-completion",
                              "backup",
                              "rename-member",
                              "set-role",
                              "remove-member",
                              "edit-activity",
                              "remove-activity",
                              "history",
                              "undo-completion",
                              "adjust-points",
                              "new-season",
                              "export",
                              "restore",
                              "check",
                              "--version",
                              "--db PATH",
                              "./database/data.db",
                              "Exit status"}) {
    EXPECT_THAT(general.out, HasSubstr(command));
  }
  // The short option and the help command must print the same text as --help, byte for byte, and a
  // command's own help is held to the same rule below.
  EXPECT_EQ(admin({"-h"}).out, general.out);
  EXPECT_EQ(admin({"help"}).out, general.out);

  const Result viaHelp = admin({"help", "add-activity"});
  EXPECT_EQ(viaHelp.status, 0);
  EXPECT_THAT(viaHelp.out, HasSubstr("Usage: tally-admin [--db PATH] add-activity NAME POINTS"));
  EXPECT_EQ(admin({"add-activity", "--help"}).out, viaHelp.out);
  EXPECT_THAT(admin({"set-password", "-h"}).out, HasSubstr("standard input"));
  EXPECT_THAT(admin({"help", "adjust-points"}).out, HasSubstr("\"Points adjustment\""));

  const Result version = admin({"--version"});
  EXPECT_EQ(version.status, 0);
  // TALLY_VERSION is a string literal joined to its neighbours by the compiler, so the version is
  // fixed when the test is built, and has to match that of the binary.
  EXPECT_THAT(version.out, HasSubstr("tally-admin " TALLY_VERSION "\n"));
  // Asks the library the test itself runs with, so the test and the binary have to use the same
  // SQLite version.
  EXPECT_THAT(version.out, HasSubstr("SQLite " + std::string(sqlite3_libversion()) + "\n"));
  EXPECT_THAT(entries(), IsEmpty());
}

// The front end that init lays beside the database: the build tree's
// default (the repository's frontend/, found as an installed one is), or a
// directory given with --frontend.
class InitFrontEndTest : public AdminTest {
 protected:
  // Every file of `dir` with its bytes, by name.
  static std::map<std::string, std::string> filesOf(const fs::path& dir) {
    // Keyed by name, so the order in which the directory is listed does not matter, and comparing
    // two maps finds missing, extra and changed files at once. It does not go down into
    // subdirectories.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename()] = slurp(e.path());
    return files;
  }

  // Writes into the same directory on each call, so a second call within one test would add to the
  // files of the first. Each stream is a temporary and closes before the next file is written, so
  // the files are complete when the path is returned.
  fs::path source(const std::map<std::string, std::string>& files) {
    const fs::path dir = dir_ / "src-frontend";
    fs::create_directories(dir);
    for (const auto& [name, bytes] : files) std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir;
  }
};

TEST_F(InitFrontEndTest, LaysTheDefaultFrontEndBesideTheDatabase) {
  const Result run = admin({"init", "site"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("created site/frontend"));
  const auto laid = filesOf(dir_ / "site/frontend");
  // The copy has to match the source tree's directory exactly, with no file left out or added.
  EXPECT_EQ(laid, filesOf(fs::path(TALLY_SOURCE_DIR) / "frontend"));
  // Two empty maps would be equal as well, so this makes sure something was really laid.
  EXPECT_TRUE(laid.contains("index.html"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "site/database/data.db"));
  // Nothing staged is left behind.
  EXPECT_THAT(entries(), ::testing::Each(Not(HasSubstr(".frontend-"))));
}

TEST_F(InitFrontEndTest, LaysAGivenFrontEndOrKeepsAnExistingOne) {
  const std::map<std::string, std::string> files{{"index.html", "<p>ours</p>"},
                                                 {"app.js", "let x = 1;"}};
  const fs::path from = source(files);
  // The given directory replaces the default one completely: the map below has just these two
  // files and nothing from the default front end.
  const Result given = admin({"init", "site", "--frontend", from.string()});
  ASSERT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(filesOf(dir_ / "site/frontend"), files);

  // An operator's own front end survives an init of a new database.
  fs::create_directories(dir_ / "kept/frontend");
  std::ofstream(dir_ / "kept/frontend/index.html") << "mine";
  // No --frontend is given here. An existing front end is then kept and reported as kept; with the
  // option, the next test expects a refusal instead.
  const Result kept = admin({"init", "kept"});
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_THAT(kept.out, HasSubstr("kept kept/frontend"));
  EXPECT_EQ(filesOf(dir_ / "kept/frontend"),
            (std::map<std::string, std::string>{{"index.html", "mine"}}));
}

// Each refusal leaves neither a database nor a front end nor a staged copy.
TEST_F(InitFrontEndTest, RefusesAFrontEndItCannotLayAndMakesNothing) {
  const fs::path good = source({{"index.html", "x"}});
  fs::create_directories(dir_ / "empty");
  fs::create_directories(dir_ / "nested/sub");
  std::ofstream(dir_ / "nested/index.html") << "x";
  // An empty directory is enough to count as taken when --frontend is given.
  fs::create_directories(dir_ / "taken/frontend");
  // Templates the service would refuse at start-up, beside a good page.
  for (const auto& [where, name, bytes] : {std::tuple{"unclosed", "index.html", "x"},
                                           {"unclosed", "part.html", "<p>{{if .}}</p>"},
                                           {"stray", "index.html", "{{end}}"}}) {
    // "unclosed" comes up twice and gets both files; create_directories does nothing when the
    // directory is already there. One template opens an if without ending it, the other ends a
    // block that was never opened.
    fs::create_directories(dir_ / where);
    std::ofstream(dir_ / where / name) << bytes;
  }
  // The first four rows are sources that cannot be used: absent, a file and not a directory,
  // empty, and holding a subdirectory. The row for "unclosed" expects part.html in the message
  // although its index.html is fine, so every file is checked and not just the first page.
  const struct {
    std::string target;
    std::string frontend;
    const char* message;
  } cases[] = {
      {"site", "missing", "no front end in missing"},
      {"site", "src-frontend/index.html", "no front end in"},
      {"site", "empty", "is empty"},
      {"site", "nested", "holds sub, which is not a file"},
      {"taken", good.string(), "taken/frontend already exists"},
      {"site", "unclosed", "would keep the service from starting: template: part.html:1:"},
      {"site", "stray", "would keep the service from starting: template: index.html:1:"},
  };
  for (const auto& c : cases) {
    const Result run = admin({"init", c.target, "--frontend", c.frontend});
    EXPECT_EQ(run.status, 1) << c.message;
    EXPECT_THAT(run.err, HasSubstr(c.message));
    // Fails if init makes the database first and looks at the front end afterwards.
    EXPECT_FALSE(fs::exists(dir_ / c.target / "database")) << c.message;
  }
  // Six of the rows share the target "site", which works only because none of them creates it. So
  // the front end is checked before the target directory is made.
  EXPECT_FALSE(fs::exists(dir_ / "site"));
  EXPECT_THAT(entries(), ::testing::Each(Not(HasSubstr(".frontend-"))));
}

TEST_F(InitFrontEndTest, AnExistingDatabaseStopsInitBeforeTheFrontEnd) {
  init();
  // The first init has laid a front end of its own. It is removed so that one laid by the second
  // call would be noticed.
  fs::remove_all(dir_ / "frontend");
  // The front end given here is a good one, which leaves the existing database as the only reason
  // to refuse.
  const Result again = admin({"init", "--frontend", source({{"index.html", "x"}}).string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("already exists"));
  EXPECT_FALSE(fs::exists(dir_ / "frontend"));
  EXPECT_THAT(entries(), ::testing::Each(Not(HasSubstr(".frontend-"))));
}

}  // namespace
}  // namespace tally::admin
