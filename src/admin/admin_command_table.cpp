/*
 * Holds the table of commands and, for each entry, the function that turns argument text into
 * typed values and calls the operation behind it. runCommand has already checked the argument
 * count and the options against the entry, so these functions index args up to the entry's minimum
 * without asking. Text that breaks a rule becomes a usage failure before the operation is called;
 * whatever the operation itself reports is passed back as it is. Names come in two kinds: one to
 * be stored goes through nameArg, one that looks up a row goes through lookupName.
 */
#include "admin_command_table.h"

#include "admin_frontend.h"
#include "admin_lookup.h"
#include "admin_rules.h"
#include "util/quote.h"

namespace tally::admin {
namespace {

namespace fs = std::filesystem;

// A broken rule as a usage error: the command line is wrong.
Outcome asUsage(const Check& check) {
  // Carries the rule's own message over and changes just the kind of failure, so that the caller
  // ends with the usage status and shows the command's synopsis.
  if (!check) return usage(check.error());
  return {};
}

// A name to store: checked, in NFC.
std::expected<std::string, Failure> nameArg(const char* what, const std::string& text) {
  // Callers must pass on the returned name and not the text they gave, since the stored form can
  // differ from it in its bytes. The parameter what is the argument's name as the synopsis spells
  // it, for the message.
  auto name = storedName(what, text);
  if (!name) return usage(name.error());
  return *name;
}

std::expected<std::int64_t, Failure> idArg(const char* what, const std::string& text) {
  // Checks the form alone. A whole number that no row has gets through here and is left to the
  // operation, which has the database to ask.
  auto value = parseInteger(text);
  if (!value)
    return usage(std::string(what) + " must be " + value.error() + ", not " + util::quote(text));
  return *value;
}

// An optional TIME argument of a row to record: RFC 3339 under the rules of
// checkRecordTime, or empty for now.
std::expected<std::string, Failure> timeArg(Args args, std::size_t at) {
  // runCommand lets the optional argument be absent, so its place is tested before it is read. The
  // empty string stands for "now" from here on; an argument given as "" does not take this way but
  // goes to the check.
  if (args.size() <= at) return std::string();
  // The clock is read here because the rule depends on it: a time more than a day ahead is
  // refused.
  if (auto ok = checkRecordTime("TIME", args[at], std::chrono::system_clock::now()); !ok) {
    return usage(ok.error());
  }
  // The text goes on as typed, without conversion to UTC, so "2006-01-02T17:04:05.5+02:00" keeps
  // its offset.
  return args[at];
}

// A name that looks a row up: the stored name exactly, so that a name made
// before the rules (" alice ") can still be named to fix it.
Outcome lookupName(const std::string& name) {
  // This is the one test made. Applying the name rule or NFC here would put rows with older names
  // out of reach of rename-member and remove-member.
  if (name.empty()) return usage("NAME must not be empty");
  return {};
}

std::expected<ExportFormat, Failure> formatOption(const Invocation& inv) {
  // The default applies when the option is absent. "--format=" gives an empty value, which matches
  // neither format and is refused, and so is "JSON", as the comparison minds case.
  const auto format = inv.value("--format").value_or("json");
  if (format == "json") return ExportFormat::json;
  if (format == "csv") return ExportFormat::csv;
  return usage("--format must be json or csv, not " + util::quote(format));
}

// Refuses just the empty path. Whether something exists there is left to the operation, since
// export and backup want a new path and restore an existing file.
Outcome destArg(const char* what, const std::string& path) {
  if (path.empty()) return usage(std::string(what) + " must not be empty");
  return {};
}

// The database path is ignored: the entry takes no --db, and the place follows from DIR.
Outcome runInit(const fs::path&, const Invocation& inv, Args args) {
  const fs::path dir = args.empty() ? fs::path(".") : fs::path(args[0]);
  const auto frontend = inv.value("--frontend");
  // An absent option and an empty one differ: absent lets the default front end be chosen, empty
  // is a mistake in the command line.
  if (frontend && frontend->empty()) return usage("--frontend needs a path");
  // The order matters. The front end is staged first, so one that is refused ends the command
  // before a database is made. It is placed last, so a failure of initDeployment, such as for an
  // existing data.db, leaves place() uncalled.
  auto frontEnd = StagedFrontEnd::stage(dir, frontend);
  if (!frontEnd) return std::unexpected(frontEnd.error());
  if (auto made = initDeployment(dir); !made) return made;
  return frontEnd->place();
}

// NAME and ROLE are both checked before addMember is called, so a mistake in either is reported
// without the database being touched. The password is not handed over, as the command line has no
// place for it.
Outcome runAddMember(const fs::path& db, const Invocation& inv, Args args) {
  const std::string role = inv.value("--role").value_or("user");
  auto name = nameArg("NAME", args[0]);
  if (!name) return std::unexpected(name.error());
  // The flag widens the choice from "user" and "admin" to other text; the check is still made with
  // it, as the name rule goes on applying to the role.
  if (auto ok = asUsage(checkRole(role, inv.flag("--role-any"))); !ok) return ok;
  return addMember(db, *name, role);
}

// The name is passed on exactly as typed, with no NFC step, because it has to match a stored name.
Outcome runSetPassword(const fs::path& db, const Invocation&, Args args) {
  if (auto ok = lookupName(args[0]); !ok) return ok;
  return setPassword(db, args[0]);
}

// The two names are treated differently on purpose: the old one must match what is stored, the new
// one must meet the rules for storing. So " alice " can be given as NAME and "alice" as NEW_NAME,
// but not the other way round.
Outcome runRenameMember(const fs::path& db, const Invocation&, Args args) {
  if (auto ok = lookupName(args[0]); !ok) return ok;
  auto newName = nameArg("NEW_NAME", args[1]);
  if (!newName) return std::unexpected(newName.error());
  return renameMember(db, args[0], *newName);
}

Outcome runSetRole(const fs::path& db, const Invocation& inv, Args args) {
  if (auto ok = lookupName(args[0]); !ok) return ok;
  // args[1] is there without a test because the entry asks for at least two arguments.
  if (auto ok = asUsage(checkRole(args[1], inv.flag("--role-any"))); !ok) return ok;
  return setRole(db, args[0], args[1]);
}

// The flag is the user's consent to lose the member's history rows. Without it removeMember is
// told false and has to refuse a member that such rows still name.
Outcome runRemoveMember(const fs::path& db, const Invocation& inv, Args args) {
  if (auto ok = lookupName(args[0]); !ok) return ok;
  return removeMember(db, args[0], inv.flag("--with-history"));
}

Outcome runListMembers(const fs::path& db, const Invocation& inv, Args) {
  return listMembers(db, inv.flag("--json"));
}

// The name is checked first, so when both arguments are wrong the message is about NAME.
Outcome runAddActivity(const fs::path& db, const Invocation& inv, Args args) {
  auto name = nameArg("NAME", args[0]);
  if (!name) return std::unexpected(name.error());
  auto points = parsePoints("POINTS", args[1], inv.flag("--allow-any-points"));
  if (!points) return usage(points.error());
  return addActivity(db, *name, *points);
}

// The cost is given and passed on as a positive number; it is stored as negative points, so a cost
// of 50 becomes an activity worth -50. No flag widens the range here, unlike for the points of
// add-activity.
Outcome runAddReward(const fs::path& db, const Invocation&, Args args) {
  auto name = nameArg("NAME", args[0]);
  if (!name) return std::unexpected(name.error());
  auto cost = parseCost(args[1]);
  if (!cost) return usage(cost.error());
  return addReward(db, *name, *cost);
}

// Each of the three options can be absent, and an absent one travels on as an empty optional,
// which means "leave as it is". That is why they are kept apart from empty text: "--name=" counts
// as given and is then refused by the name rule.
Outcome runEditActivity(const fs::path& db, const Invocation& inv, Args args) {
  auto tid = idArg("TID", args[0]);
  if (!tid) return std::unexpected(tid.error());
  const auto nameText = inv.value("--name");
  const auto pointsText = inv.value("--points");
  const auto costText = inv.value("--cost");
  // With nothing to change the command line is taken for a mistake, not for a request that is
  // already met.
  if (!nameText && !pointsText && !costText) {
    return usage("give --name NAME, --points POINTS or both (of a reward: --cost COST)");
  }
  // Both set the same stored number, with opposite signs, so at most one can be obeyed. The name
  // may go with either.
  if (pointsText && costText) return usage("give --points or --cost, not both");
  std::optional<std::string> name;
  if (nameText) {
    auto stored = nameArg("NAME", *nameText);
    if (!stored) return std::unexpected(stored.error());
    name = *stored;
  }
  std::optional<std::int64_t> points;
  if (pointsText) {
    // --allow-any-points is read here alone, so it has no bearing on --cost.
    auto parsed = parsePoints("POINTS", *pointsText, inv.flag("--allow-any-points"));
    if (!parsed) return usage(parsed.error());
    points = *parsed;
  }
  std::optional<std::int64_t> cost;
  if (costText) {
    auto parsed = parseCost(*costText);
    if (!parsed) return usage(parsed.error());
    cost = *parsed;
  }
  // Whether TID is an activity or a reward, and so whether points or a cost fits it, is not known
  // here; editActivity gets both optionals and decides.
  return editActivity(db, *tid, name, points, cost);
}

Outcome runRemoveActivity(const fs::path& db, const Invocation&, Args args) {
  auto tid = idArg("TID", args[0]);
  if (!tid) return std::unexpected(tid.error());
  return removeActivity(db, *tid);
}

Outcome runListActivities(const fs::path& db, const Invocation& inv, Args) {
  return listActivities(db, inv.flag("--json"));
}

// All three arguments are checked before recordCompletion, which writes the history row and the
// credit in one transaction.
Outcome runRecordCompletion(const fs::path& db, const Invocation&, Args args) {
  if (auto ok = lookupName(args[0]); !ok) return ok;
  auto tid = idArg("ACTIVITY_ID", args[1]);
  if (!tid) return std::unexpected(tid.error());
  // Index 2 is the third argument. It may be absent, as the entry allows two or three; the empty
  // string then stands for now.
  auto time = timeArg(args, 2);
  if (!time) return std::unexpected(time.error());
  return recordCompletion(db, args[0], *tid, *time);
}

// The ID is that of a history row, not the tid of an activity or the uid of a member.
Outcome runUndoCompletion(const fs::path& db, const Invocation&, Args args) {
  auto id = idArg("ID", args[0]);
  if (!id) return std::unexpected(id.error());
  return undoCompletion(db, *id);
}

// A negative DELTA arrives here because the parser takes "-5" for an argument: "adjust-points
// alice -5" gives args[0] "alice" and args[1] "-5". The flag lifts the limit of 1000000 either
// way, but 0 is refused with it too.
Outcome runAdjustPoints(const fs::path& db, const Invocation& inv, Args args) {
  if (auto ok = lookupName(args[0]); !ok) return ok;
  auto delta = parseDelta(args[1], inv.flag("--allow-any-points"));
  if (!delta) return usage(delta.error());
  auto time = timeArg(args, 2);
  if (!time) return std::unexpected(time.error());
  return adjustPoints(db, args[0], *delta, *time);
}

Outcome runHistory(const fs::path& db, const Invocation& inv, Args) {
  // Both conditions are optional and an empty optional filters nothing. The text of --since is
  // passed on unchecked, so a malformed time is for listHistory to report.
  HistoryFilter filter{inv.value("--member"), inv.value("--since")};
  if (filter.member) {
    // An empty member name would be a filter that no one can mean, so "--member=" is refused and
    // does not fall back to listing all rows.
    if (auto ok = lookupName(*filter.member); !ok) return ok;
  }
  return listHistory(db, filter, inv.flag("--json"));
}

// DEST is taken as a path relative to the working directory unless it is absolute, as with --db.
Outcome runBackup(const fs::path& db, const Invocation&, Args args) {
  if (auto ok = destArg("DEST", args[0]); !ok) return ok;
  return backupDatabase(db, args[0]);
}

Outcome runExport(const fs::path& db, const Invocation& inv, Args args) {
  // The format is settled before anything is written, since it also decides what DEST becomes: one
  // file for json, a directory for csv.
  auto format = formatOption(inv);
  if (!format) return std::unexpected(format.error());
  if (auto ok = destArg("DEST", args[0]); !ok) return ok;
  return exportData(db, *format, args[0]);
}

// Takes the same options and checks as runExport but ends in a call that also clears data. Export
// and reset are one operation here, not two calls in a row, because a completion recorded between
// them would be in neither DEST nor the new season.
Outcome runNewSeason(const fs::path& db, const Invocation& inv, Args args) {
  auto format = formatOption(inv);
  if (!format) return std::unexpected(format.error());
  if (auto ok = destArg("DEST", args[0]); !ok) return ok;
  return newSeason(db, *format, args[0]);
}

// The direction is the reverse of backup: args[0] is the source and db is the file that gets
// replaced.
Outcome runRestore(const fs::path& db, const Invocation&, Args args) {
  if (auto ok = destArg("FROM", args[0]); !ok) return ok;
  return restoreDatabase(db, args[0]);
}

Outcome runCheck(const fs::path& db, const Invocation& inv, Args) {
  // One command with two modes: checkDatabase reads and reports, repairPoints writes. The repair
  // prints its changes as text, so the combination with --json is refused before anything is
  // changed.
  if (inv.flag("--repair-points")) {
    if (inv.flag("--json")) return usage("--repair-points takes no --json");
    return repairPoints(db);
  }
  return checkDatabase(db, inv.flag("--json"));
}

// Each entry gives, in order: name, synopsis, summary, details, least and greatest argument count,
// options besides --db, whether it takes --db, whether it reads a password, and its function. The
// synopsis is also read by argumentName, so its arguments must be in capitals, in order, and its
// options in brackets. An option listed here must also be one that the parser knows, or it is
// refused as unknown before the entry is looked at. Counts leave out options and their values:
// edit-activity has 1 and 1, for TID alone.
const Command kCommands[] = {
    {"init",
     "init [DIR] [--frontend PATH]",
     "make DIR/database/data.db and DIR/frontend",
     "Makes the directory DIR/database when it is missing and in it the database\n"
     "file data.db with the tables users, activities and history, in WAL journal\n"
     "mode. DIR defaults to the current directory. An existing data.db is never\n"
     "touched: the command then fails. Takes no --db.\n"
     "\n"
     "Also lays DIR/frontend, the files the service serves: a copy of PATH, or by\n"
     "default of the front end installed with the tool (share/tally/frontend\n"
     "beside its bin/). An existing DIR/frontend is kept when no --frontend is\n"
     "given, and refused when one is. PATH must hold files only, and every one\n"
     "of them must parse as a template, as the service parses them when it\n"
     "starts (a service that cannot would not start).\n",
     0,
     1,
     {"--frontend"},
     false,
     false,
     runInit},
    {"add-member",
     "add-member NAME [--role ROLE] [--role-any]",
     "add a member; asks for the password",
     "Adds a member called NAME with 0 points and the role ROLE: \"user\" (the\n"
     "default; the points board lists these members only) or \"admin\", or with\n"
     "--role-any any text that passes the name rule. NAME is stored in Unicode\n"
     "NFC. Refused when another member's name equals NAME under NFC and full\n"
     "Unicode case folding.\n\n",
     1,
     1,
     {"--role", "--role-any"},
     true,
     true,
     runAddMember},
    {"set-password",
     "set-password NAME",
     "change a member's password",
     "Replaces the stored password of the member called NAME.\n\n",
     1,
     1,
     {},
     true,
     true,
     runSetPassword},
    {"rename-member",
     "rename-member NAME NEW_NAME",
     "give a member another name",
     "Renames the member called NAME (exactly as stored) to NEW_NAME, which\n"
     "follows the name rule and must differ under Unicode case folding from\n"
     "every other member's name; the member's own name may change its case.\n"
     "The member signs in with NEW_NAME from now on. A NEW_NAME that is the\n"
     "member's name already changes nothing and says so.\n",
     2,
     2,
     {},
     true,
     false,
     runRenameMember},
    {"set-role",
     "set-role NAME ROLE [--role-any]",
     "change a member's role",
     "Sets the role of the member called NAME to ROLE: \"user\" or \"admin\", or\n"
     "with --role-any any text that passes the name rule. A role the member has\n"
     "already changes nothing and says so.\n",
     2,
     2,
     {"--role-any"},
     true,
     false,
     runSetRole},
    {"remove-member",
     "remove-member NAME [--with-history]",
     "remove a member",
     "Removes the member called NAME. Refused while history rows name the\n"
     "member (the service's history listing fails for everyone while a row\n"
     "names nobody): undo them first, or give --with-history to remove the\n"
     "member's history rows in the same transaction; the message says how many.\n",
     1,
     1,
     {"--with-history"},
     true,
     false,
     runRemoveMember},
    {"list-members",
     "list-members [--json]",
     "list every member: uid, name, role, points",
     "Lists the members in uid order; passwords are never shown. --json writes\n"
     "a JSON array of objects with the keys uid, name, role and points.\n",
     0,
     0,
     {"--json"},
     true,
     false,
     runListMembers},
    {"add-activity",
     "add-activity NAME POINTS [--allow-any-points]",
     "add an activity worth POINTS",
     "Adds an activity called NAME worth POINTS, a whole number from 1 to\n"
     "1000000 (with --allow-any-points, any whole number in the 64-bit signed\n"
     "range), and prints its tid. NAME is stored in Unicode NFC. Refused when\n"
     "another activity's name equals NAME under NFC and full Unicode case\n"
     "folding, or is \"Points adjustment\", the activity of adjust-points.\n",
     2,
     2,
     {"--allow-any-points"},
     true,
     false,
     runAddActivity},
    {"add-reward",
     "add-reward NAME COST",
     "add a reward that spends COST points",
     "Adds a reward called NAME that costs COST points, a whole number from 1 to\n"
     "1000000: an activity worth -COST, so that completing it takes COST from\n"
     "the member's points. The page lists rewards apart with a Spend button.\n"
     "Names follow the rules of add-activity; prints the reward's tid.\n",
     2,
     2,
     {},
     true,
     false,
     runAddReward},
    {"edit-activity",
     "edit-activity TID [--name NAME] [--points POINTS | --cost COST] [--allow-any-points]",
     "change an activity's name, points or cost",
     "Changes the name, the points or both of the activity with tid TID, under\n"
     "the rules of add-activity; of a reward, the name, the cost (--cost, under\n"
     "the rules of add-reward) or both. The history keeps the points each\n"
     "completion gained. Asked for what the activity has already, it changes\n"
     "nothing and says so.\n",
     1,
     1,
     {"--name", "--points", "--cost", "--allow-any-points"},
     true,
     false,
     runEditActivity},
    {"remove-activity",
     "remove-activity TID",
     "remove an activity",
     "Removes the activity or reward with tid TID. Refused while history rows\n"
     "name it; the message says how many.\n",
     1,
     1,
     {},
     true,
     false,
     runRemoveActivity},
    {"list-activities",
     "list-activities [--json]",
     "list every activity: tid, name, points; rewards apart",
     "Lists the activities in tid order, then the rewards with their cost.\n"
     "--json writes one JSON array of objects with the keys tid, name, points\n"
     "and kind: \"activity\", \"reward\" (points below 0) or \"adjustment\"\n"
     "(the activity of adjust-points).\n",
     0,
     0,
     {"--json"},
     true,
     false,
     runListActivities},
    {"record-completion",
     "record-completion NAME ACTIVITY_ID [TIME]",
     "record a completion, credit its points",
     "Records that the member NAME completed the activity with tid ACTIVITY_ID at\n"
     "TIME (RFC 3339, stored as given; default: now, in UTC), and credits the\n"
     "activity's points to the member, both in one transaction. The member and\n"
     "the activity must exist. TIME may not be a leap second (:60), before\n"
     "1970 or more than a day in the future.\n",
     2,
     3,
     {},
     true,
     false,
     runRecordCompletion},
    {"undo-completion",
     "undo-completion ID",
     "delete a history row, take its points back",
     "Deletes the history row ID (the ID column of 'tally-admin history') and\n"
     "takes the points it gained back from its member, in one transaction. A\n"
     "row whose member is gone is deleted without taking points from anybody.\n",
     1,
     1,
     {},
     true,
     false,
     runUndoCompletion},
    {"adjust-points",
     "adjust-points NAME DELTA [TIME] [--allow-any-points]",
     "add or take away points by hand, recorded in the history",
     "Adds DELTA (negative: takes away) to the points of the member NAME and\n"
     "records it, in the same transaction, as a history row at TIME (RFC 3339;\n"
     "default: now) of the activity \"Points adjustment\" with DELTA as its\n"
     "points gained, so a member's points stay the sum of their history. That\n"
     "activity is worth 0 points, and the page never offers it; it is made\n"
     "when missing, and its name is kept from other activities. The history\n"
     "shows DELTA. undo-completion takes an adjustment back like any row.\n"
     "DELTA is a whole number from -1000000 to 1000000 other than 0 (with\n"
     "--allow-any-points, any 64-bit whole number but 0). TIME follows the\n"
     "rules of record-completion.\n",
     2,
     3,
     {"--allow-any-points"},
     true,
     false,
     runAdjustPoints},
    {"history",
     "history [--member NAME] [--since TIME] [--json]",
     "list the history rows with their ids",
     "Lists the history rows in the order they were recorded: ID (what\n"
     "undo-completion takes), TIME, MEMBER, ACTIVITY and the POINTS gained as\n"
     "stored. --member NAME keeps the rows of that member; --since TIME (RFC\n"
     "3339) keeps the rows at or after TIME, comparing instants, and leaves out\n"
     "rows whose time is not RFC 3339. A member or activity that no longer\n"
     "exists shows as \"(no member UID)\" or \"(no activity TID)\". --json writes\n"
     "a JSON array of objects with the keys id, time, uid, member, tid, activity\n"
     "and pointsGained (member and activity null when missing).\n",
     0,
     0,
     {"--member", "--since", "--json"},
     true,
     false,
     runHistory},
    {"backup",
     "backup DEST",
     "copy the database, also while the service runs",
     "Copies the database to the new file DEST through SQLite's online backup:\n"
     "the copy is one consistent state of the database, and the service may keep\n"
     "running meanwhile. An existing DEST is never touched: the command then fails.\n",
     1,
     1,
     {},
     true,
     false,
     runBackup},
    {"export",
     "export [--format json|csv] DEST",
     "write members, activities and history out",
     "Writes the members (uid, name, role, points; never a password), the\n"
     "activities (tid, name, points) and the history (id, time, uid, member,\n"
     "tid, activity, pointsGained), all from one state of the database, to the\n"
     "new path DEST: with --format json (the default) one JSON object with the\n"
     "arrays members, activities and history; with --format csv a new directory\n"
     "DEST holding members.csv, activities.csv and history.csv (RFC 4180, a\n"
     "header line, CRLF line ends). An existing DEST is never touched.\n",
     1,
     1,
     {"--format"},
     true,
     false,
     runExport},
    {"new-season",
     "new-season [--format json|csv] DEST",
     "export, then start from 0",
     "Writes an export of everything to DEST, as export does, then sets every\n"
     "member's points to 0 and clears the history, all in one transaction: a\n"
     "completion that the service records meanwhile is either in DEST or in\n"
     "the new season. Members and activities stay.\n",
     1,
     1,
     {"--format"},
     true,
     false,
     runNewSeason},
    {"restore",
     "restore FROM",
     "replace the database with a backup, also while it runs",
     "Checks that FROM is a Tally database (PRAGMA integrity_check gives \"ok\";\n"
     "the tables users, activities and history have the service's columns in\n"
     "order), copies the live file to DATABASE.before-restore-<UTC time> beside\n"
     "it, then copies FROM into the live file through SQLite's online backup.\n"
     "The write lock is held from before that copy until the restore is done,\n"
     "so no write of the service is lost between the two, and the running\n"
     "service serves the restored data without a restart. The live file must\n"
     "be in WAL journal mode, as init makes it.\n",
     1,
     1,
     {},
     true,
     false,
     runRestore},
    {"check",
     "check [--json] [--repair-points]",
     "report what is wrong in the database",
     "Reports, without changing anything: an integrity check other than \"ok\";\n"
     "tables or columns the service would not find; history rows that name a\n"
     "missing member or activity; points that are not whole numbers; members\n"
     "whose points differ from the sum of their history rows' points gained;\n"
     "and rows that break the rules the tool writes by: two member or two\n"
     "activity names equal under NFC and case folding, an empty activity name,\n"
     "an activity worth 0 points other than \"Points adjustment\", a history row\n"
     "with negative points gained whose activity is no reward, and a history\n"
     "time that is not RFC 3339. Ends with \"1 problem\" or \"N problems\". Exit\n"
     "status 0 when nothing is wrong, 1 otherwise. --json writes a JSON array\n"
     "of objects with the keys kind and text.\n"
     "\n"
     "--repair-points sets each member's points to the sum of their history, in\n"
     "one transaction, after printing each change; nothing else is changed.\n",
     0,
     0,
     {"--json", "--repair-points"},
     true,
     false,
     runCheck},
};

}  // namespace

// The table has static storage, so the span, and pointers to its entries such as those from
// findCommand, stay valid until the program ends.
std::span<const Command> commands() { return kCommands; }

}  // namespace tally::admin
