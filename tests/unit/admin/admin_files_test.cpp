// The commands that write or read whole files: export, new-season, restore
// and check.

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "admin_fixture.h"

namespace tally::admin {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Runs the whole-file commands on a seeded database and compares the files they write and the
// state they leave. The text below is the exact JSON export of the seed; both the plain export and
// the one made by new-season are held against it, so a change to the seed or to the layout must be
// made here too. Tests of a refused or failed command take the state first and expect it unchanged
// afterwards. Restores are also checked for what they leave on disk: the copy of the replaced
// file, and no new files beside the source.
constexpr const char* kSeededJson =
    "{\n"
    "  \"members\": [\n"
    "  {\"uid\": 1, \"name\": \"alice\", \"role\": \"user\", \"points\": 15},\n"
    "  {\"uid\": 2, \"name\": \"bob\", \"role\": \"admin\", \"points\": 0},\n"
    "  {\"uid\": 3, \"name\": \" carol \", \"role\": \"user\", \"points\": 7}\n"
    "],\n"
    "  \"activities\": [\n"
    "  {\"tid\": 1, \"name\": \"Dishes\", \"points\": 10},\n"
    "  {\"tid\": 2, \"name\": \"Rubbish\", \"points\": 5},\n"
    "  {\"tid\": 3, \"name\": \"Windows\", \"points\": 8}\n"
    "],\n"
    "  \"history\": [\n"
    "  {\"id\": 1, \"time\": \"2024-05-01T10:00:00Z\", \"uid\": 1, \"member\": \"alice\", \"tid\": "
    "1, \"activity\": \"Dishes\", \"pointsGained\": 10},\n"
    "  {\"id\": 2, \"time\": \"2024-05-02T10:00:00Z\", \"uid\": 1, \"member\": \"alice\", \"tid\": "
    "2, \"activity\": \"Rubbish\", \"pointsGained\": 5},\n"
    "  {\"id\": 3, \"time\": \"2024-05-03T10:00:00+02:00\", \"uid\": 3, \"member\": \" carol \", "
    "\"tid\": 2, \"activity\": \"Rubbish\", \"pointsGained\": 7}\n"
    "]\n"
    "}\n";

// Folds the three tables into one row, so that a single string comparison covers the database.
// History rows carry their rowid, so a restore that renumbered them would show. Passwords and
// times are left out, and a change in those alone goes unnoticed. group_concat gives NULL over no
// rows, which is how a cleared history appears.
constexpr const char* kEverything =
    "SELECT (SELECT group_concat(uid || ' ' || name || ' ' || role || ' ' || points, ', ') FROM "
    "users), (SELECT group_concat(taskId || ' ' || name || ' ' || points, ', ') FROM activities),"
    " (SELECT group_concat(rowid || ':' || uid || ':' || taskid || ':' || pointsGained, ', ') "
    "FROM history)";

using AdminFilesTest = SeededAdminTest;

TEST_F(AdminFilesTest, ExportWritesEverythingButThePasswords) {
  const Result json = admin({"export", "out.json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, HasSubstr("exported ./database/data.db to out.json"));
  EXPECT_EQ(slurp(dir_ / "out.json"), kSeededJson);

  // A comma and double quotes in a name force CSV quoting: the field is wrapped in quotes and each
  // inner quote is doubled. The spaces around carol's name need no quoting and must survive as
  // they are.
  ASSERT_EQ(execute("UPDATE users SET name='a,b \"c\"' WHERE uid=2"), "");
  const Result csv = admin({"export", "--format", "csv", "out"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(slurp(dir_ / "out/members.csv"),
            "uid,name,role,points\r\n1,alice,user,15\r\n2,\"a,b \"\"c\"\"\",admin,0\r\n"
            "3, carol ,user,7\r\n");
  EXPECT_EQ(slurp(dir_ / "out/activities.csv"),
            "tid,name,points\r\n1,Dishes,10\r\n2,Rubbish,5\r\n3,Windows,8\r\n");
  EXPECT_EQ(slurp(dir_ / "out/history.csv"),
            "id,time,uid,member,tid,activity,pointsGained\r\n"
            "1,2024-05-01T10:00:00Z,1,alice,1,Dishes,10\r\n"
            "2,2024-05-02T10:00:00Z,1,alice,2,Rubbish,5\r\n"
            "3,2024-05-03T10:00:00+02:00,3, carol ,2,Rubbish,7\r\n");
  // An export holds members' data, so its files must be readable and writable by their owner alone
  // (0600), in both formats.
  for (const char* file : {"out.json", "out/members.csv"}) {
    EXPECT_THAT(slurp(dir_ / file), Not(HasSubstr("password"))) << file;
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }

  // An existing destination is never touched, whatever the format.
  std::ofstream(dir_ / "taken") << "keep me";
  // The same plain file stands in the way of both formats, although csv would make a directory of
  // that name.
  for (const char* format : {"json", "csv"}) {
    const Result taken = admin({"export", "--format", format, "taken"});
    EXPECT_EQ(taken.status, 1) << format;
    EXPECT_THAT(taken.err, HasSubstr("taken already exists; leaving it alone"));
    EXPECT_EQ(slurp(dir_ / "taken"), "keep me");
  }
  // Missing parent directories are an error and are not created along the way.
  EXPECT_EQ(admin({"export", "no/such/dir/out.json"}).status, 1);
  EXPECT_FALSE(fs::exists(dir_ / "no"));
}

TEST_F(AdminFilesTest, NewSeasonExportsThenStartsFromNothing) {
  const Result run = admin({"new-season", "season-1.json"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("then set every member's points to 0 and cleared 3 history rows"));
  EXPECT_EQ(slurp(dir_ / "season-1.json"), kSeededJson);
  // Only points and history are reset: members keep their uid and role, and activities keep their
  // worth. The closing NULL is the empty history.
  EXPECT_EQ(state(kEverything),
            "1 alice user 0, 2 bob admin 0, 3  carol  user 0|1 Dishes 10, 2 Rubbish 5, 3 Windows "
            "8|NULL");
  EXPECT_THAT(pointsOffHistory(db()), IsEmpty());

  // The new season goes on from there; a second one needs a new DEST.
  ASSERT_EQ(admin({"record-completion", "bob", "3"}).status, 0);
  // Bob now has the 8 points of Windows, so a reset that ran before the destination was refused
  // would show in this state.
  const std::string during = state(kEverything);
  const Result again = admin({"new-season", "season-1.json"});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("already exists"));
  EXPECT_EQ(state(kEverything), during);
  EXPECT_EQ(slurp(dir_ / "season-1.json"), kSeededJson);

  const Result csv = admin({"new-season", "--format=csv", "season-2"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  // The match starts at the comma after the time, because the time is that of the test run and
  // cannot be written down here.
  EXPECT_THAT(slurp(dir_ / "season-2/history.csv"), HasSubstr(",2,bob,3,Windows,8\r\n"));
  EXPECT_EQ(state("SELECT sum(points), (SELECT count(*) FROM history) FROM users"), "0|0");
}

TEST_F(AdminFilesTest, NewSeasonChangesNothingWhenTheClearingFails) {
  // The trigger aborts the DELETE on history, so the command fails in the middle of its work.
  // Member points must then still have their old values, which they would not if the reset to 0
  // had been committed apart from the clearing.
  ASSERT_EQ(execute("CREATE TRIGGER frozen BEFORE DELETE ON history BEGIN "
                    "SELECT RAISE(ABORT, 'frozen'); END"),
            "");
  const std::string before = state(kEverything);
  const Result run = admin({"new-season", "season.json"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("frozen"));
  EXPECT_EQ(state(kEverything), before);
  // No export of a season that did not end.
  EXPECT_FALSE(fs::exists(dir_ / "season.json"));
}

TEST_F(AdminFilesTest, RestoreCopiesASoundBackupIntoTheLiveFile) {
  ASSERT_EQ(admin({"backup", "before.db"}).status, 0);
  ASSERT_EQ(admin({"adjust-points", "bob", "7"}).status, 0);
  ASSERT_EQ(admin({"rename-member", "alice", "alicia"}).status, 0);
  // Taken after the two changes and before the restore: this is what the safety copy must hold,
  // while the live file must go back to the contents of before.db.
  const std::string changed = state(kEverything);

  const Result run = admin({"restore", "before.db"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("then restored before.db into ./database/data.db"));
  EXPECT_EQ(state(kEverything), flat(dir_ / "before.db", kEverything));
  // The restored file must still be in WAL mode, which a later restore requires of the live file.
  EXPECT_EQ(query(db(), "PRAGMA journal_mode"), Rows{{"wal"}});
  EXPECT_EQ(query(db(), "PRAGMA integrity_check"), Rows{{"ok"}});

  // The file as it was before the restore lies beside it.
  std::vector<fs::path> safety;
  // The name ends in a time that the test cannot know, so the copy is found by its prefix. The
  // stamp has 16 characters: 8 for the date, T, 6 for the time and Z.
  for (const auto& e : fs::directory_iterator(dir_ / "database")) {
    if (e.path().filename().string().starts_with("data.db.before-restore-")) {
      safety.push_back(e.path());
    }
  }
  ASSERT_EQ(safety.size(), 1u);
  EXPECT_THAT(run.out, HasSubstr(safety[0].filename().string()));
  // data.db.before-restore-20240501T180000Z
  EXPECT_EQ(safety[0].filename().string().size(),
            std::string("data.db.before-restore-").size() + 16);
  EXPECT_EQ(flat(safety[0], kEverything), changed);
}

TEST_F(AdminFilesTest, RestoreLeavesTheSourceDirectoryAsItFoundIt) {
  // A reader of a file in WAL mode would leave -wal and -shm beside it, and
  // a later backup to that name would be refused for them. The second name
  // holds what a URI would read as its end or an escape.
  const fs::path backups = dir_ / "backups";
  fs::create_directory(backups);
  // directory_iterator gives entries in no fixed order, so the names are sorted before two
  // listings are compared.
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(backups)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  // Read as a URI, the second name would end at the question mark and %41 would turn into A,
  // giving aA: another file altogether. It must be taken literally.
  for (const std::string name : {"plain.db", "a%41?b#c.db"}) {
    const std::string from = "backups/" + name;
    ASSERT_EQ(admin({"backup", from}).status, 0) << name;
    const std::vector<std::string> before = listing();
    const std::string backedUp = flat(backups / name, kEverything);
    // Moves the live file away from the backup, so that the restore has something to undo; without
    // this the state comparison below would pass even if nothing was copied.
    ASSERT_EQ(admin({"adjust-points", "bob", "7"}).status, 0);
    const Result run = admin({"restore", from});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(listing(), before) << name;
    EXPECT_EQ(state(kEverything), backedUp) << name;
  }
  // With the database file gone, a leftover -wal or -shm would be the only thing to make this
  // backup fail.
  fs::remove(backups / "plain.db");
  EXPECT_EQ(admin({"backup", "backups/plain.db"}).status, 0);
}

TEST_F(AdminFilesTest, RestoreCarriesTheCommitsInASourcesWriteAheadLog) {
  // A copy taken with its -wal while a writer held it open: the last commit
  // is in the -wal only.
  fs::copy_file(db(), dir_ / "held.db");
  // The copy inherits WAL mode from the live file's header. Switching off the automatic checkpoint
  // keeps the commit of 99 points in held.db-wal and out of the main file.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "held.db").c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(
                writer, "PRAGMA wal_autocheckpoint = 0; UPDATE users SET points = 99 WHERE uid = 2",
                nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Both files are copied while the writer is still open: closing the last connection would
  // checkpoint the log into held.db and delete it, and the case under test would be lost.
  fs::copy_file(dir_ / "held.db", dir_ / "crashed.db");
  fs::copy_file(dir_ / "held.db-wal", dir_ / "crashed.db-wal");
  sqlite3_close(writer);

  const Result run = admin({"restore", "crashed.db"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Bob has 0 points in the main file, so 99 can only have come from the log.
  EXPECT_EQ(flat(db(), "SELECT points FROM users WHERE uid = 2"), "99");
}

TEST_F(AdminFilesTest, RestoreRefusesWhatIsNotASoundTallyDatabase) {
  std::ofstream(dir_ / "text.db") << "not a database at all, just some text";
  // Errors are not checked here; a file that was not built as meant shows up as a wrong message,
  // or a wrong status, in the checks below.
  const auto make = [&](const char* name, const std::string& sql) {
    sqlite3* conn = nullptr;
    sqlite3_open((dir_ / name).c_str(), &conn);
    sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(conn);
  };
  // Sound definitions shared by the files whose fault, if they have one, lies in users, so that
  // the refusal can be traced to that table alone.
  const std::string tables =
      "CREATE TABLE activities (taskId INTEGER PRIMARY KEY, name TEXT, points INTEGER);"
      "CREATE TABLE history (uid INTEGER, taskid INTEGER, time TEXT, pointsGained INTEGER);";
  make("four.db",
       "CREATE TABLE users (uid INTEGER PRIMARY KEY, name TEXT, role TEXT, "
       "points INTEGER);" +
           tables);
  // Has the right number of columns but with points and role swapped, which shows that position
  // counts as well as name.
  make("order.db",
       "CREATE TABLE users (uid INTEGER PRIMARY KEY, name TEXT, pw TEXT, "
       "points INTEGER, role TEXT);" +
           tables);
  make("nohistory.db",
       "CREATE TABLE users (uid INTEGER PRIMARY KEY, name TEXT, pw TEXT, "
       "role TEXT, points INTEGER);"
       "CREATE TABLE activities (taskId INTEGER PRIMARY KEY, name TEXT, "
       "points INTEGER);");
  // Differs from the expected table only in letter case and in the name of the third column, and
  // so must be accepted.
  make("other.db",
       "CREATE TABLE USERS (UID INTEGER PRIMARY KEY, NAME TEXT, secret TEXT, "
       "ROLE TEXT, POINTS INTEGER);" +
           tables);
  // Holds the seeded contents, to bring them back after other.db, whose tables are empty, has been
  // restored over the live file.
  fs::copy_file(db(), dir_ / "copy.db");

  const std::pair<std::string, std::string> refused[] = {
      {"text.db", "it is not a sound Tally database: file is not a database"},
      {"four.db",
       "the table users has the columns uid, name, role, points; the service reads "
       "uid, name, (any name), role, points, in this order"},
      {"order.db", "the table users has the columns uid, name, pw, points, role"},
      {"nohistory.db", "the table history is missing"},
      {"missing.db", "no database file at missing.db"},
      {"database/data.db", "is the live database file itself"},
  };
  // One state serves for the whole loop, since no refused restore may change anything.
  const std::string before = state(kEverything);
  for (const auto& [from, message] : refused) {
    const Result run = admin({"restore", from});
    EXPECT_EQ(run.status, 1) << from;
    EXPECT_THAT(run.err, HasSubstr(message)) << from;
    EXPECT_EQ(state(kEverything), before) << from;
  }
  // Column names are compared as SQLite compares them, without ASCII case;
  // the third column of users may have any name.
  EXPECT_EQ(admin({"restore", "other.db"}).status, 0);
  EXPECT_EQ(admin({"restore", "copy.db"}).status, 0);
  EXPECT_EQ(state(kEverything), before);
  // Nothing was copied for the refused ones: two restores, two safety
  // copies, even within one second.
  int copies = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "database")) {
    // The comparison's bool adds 1 for a match and 0 otherwise.
    copies += e.path().filename().string().starts_with("data.db.before-restore-");
  }
  EXPECT_EQ(copies, 2);

  // A live file in rollback-journal mode is not restored into.
  ASSERT_EQ(execute("PRAGMA journal_mode=DELETE"), "");
  // copy.db was accepted a moment ago, so the refusal now comes from the live file's journal mode
  // and not from the source.
  const Result rollback = admin({"restore", "copy.db"});
  EXPECT_EQ(rollback.status, 1);
  EXPECT_THAT(rollback.err, HasSubstr("restore needs the live file in WAL journal mode"));
}

TEST_F(AdminFilesTest, CheckReportsWithoutChangingAnything) {
  const Result clean = admin({"check"});
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(clean.out, "no problems found in ./database/data.db\n");
  EXPECT_EQ(admin({"check", "--json"}).out, "[]\n");

  // Bob's sum is 2: row 5 counts although its activity is missing, while the text in row 6 cannot
  // be added. Carol gets one message, as points of 'ten' cannot be compared with a sum. Alice has
  // 14 against 10 + 5.
  ASSERT_EQ(execute("INSERT INTO history (rowid, uid, taskid, time, pointsGained) VALUES "
                    "(4, 42, 1, '2024-05-04T10:00:00Z', 1), (5, 2, 9, '2024-05-04T10:00:00Z', 2),"
                    " (6, 2, 1, '2024-05-04T10:00:00Z', 'lots');"
                    "UPDATE users SET points='ten' WHERE uid=3;"
                    "UPDATE activities SET points=2.5 WHERE taskId=3;"
                    "UPDATE users SET points=14 WHERE uid=1;"),
            "");
  fs::copy_file(db(), dir_ / "broken.db");
  const Result broken = admin({"check"});
  EXPECT_EQ(broken.status, 1);
  // The whole text is compared, so the order counts too: problems are grouped by kind, with
  // missing references first, then values that are not whole numbers, then totals that differ.
  EXPECT_EQ(broken.out,
            "history row 4 names the member uid 42, which does not exist\n"
            "history row 5 names the activity tid 9, which does not exist\n"
            "member uid 3 has points that are not a whole number: \"ten\"\n"
            "activity tid 3 has points that are not a whole number: 2.5\n"
            "history row 6 has points that are not a whole number: \"lots\"\n"
            "member \"alice\" (uid 1) has 14 points, but the history adds up to 15\n"
            "member \"bob\" (uid 2) has 0 points, but the history adds up to 2\n");
  EXPECT_THAT(broken.err, HasSubstr("check found 7 problems"));
  const Result json = admin({"check", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_THAT(json.out,
              StartsWith("[\n  {\"kind\": \"missing-member\", \"text\": \"history row 4"));
  EXPECT_THAT(json.out, HasSubstr("{\"kind\": \"points-differ\", \"text\": \"member \\\"bob\\\""));
  EXPECT_EQ(slurp(db()), slurp(dir_ / "broken.db"));

  // Sums beyond the 64-bit range are added up without overflowing.
  reseed();
  // Twice 9223372036854775807 is 18446744073709551614, beyond the signed 64-bit range. check must
  // print the exact sum, where --repair-points refuses one that is too large because it would have
  // to store it.
  ASSERT_EQ(execute("INSERT INTO history VALUES (2, 1, '2024-05-04T10:00:00Z', "
                    "9223372036854775807), (2, 1, '2024-05-04T10:00:00Z', 9223372036854775807)"),
            "");
  const Result wide = admin({"check"});
  EXPECT_EQ(wide.out,
            "member \"bob\" (uid 2) has 0 points, but the history adds up to "
            "18446744073709551614\n");

  // A file of another shape is reported, not read further.
  reseed();
  // Two faults of shape in one file: both must be reported in the same run, so the first may not
  // end the check of the others.
  ASSERT_EQ(execute("ALTER TABLE users ADD COLUMN extra TEXT; DROP TABLE history"), "");
  const Result shape = admin({"check"});
  EXPECT_EQ(shape.status, 1);
  EXPECT_THAT(shape.out, HasSubstr("the table users has the columns uid, name, password, role, "
                                   "points, extra"));
  EXPECT_THAT(shape.out, HasSubstr("the table history is missing"));

  // A file that SQLite cannot read is a failure told on standard error, not a problem listed on
  // standard output.
  std::ofstream(dir_ / "text.db") << "not a database at all, just some text";
  const Result text = admin({"--db", "text.db", "check"});
  EXPECT_EQ(text.status, 1);
  EXPECT_THAT(text.err, HasSubstr("file is not a database"));
}

}  // namespace
}  // namespace tally::admin
