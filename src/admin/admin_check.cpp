// check: what in the file would break the service, disagree with itself or
// break the rules the tool writes by, found without changing anything.

#include <sqlite3.h>

#include <map>
#include <vector>

#include "admin_commands.h"
#include "admin_lookup.h"
#include "admin_output.h"
#include "admin_rules.h"
#include "util/quote.h"

namespace tally::admin {
namespace {

namespace fs = std::filesystem;

// One finding. `kind` is a fixed word that appears in the JSON output alone and points to a string
// literal, so nothing owns it; `text` is the whole sentence for the reader.
struct Problem {
  const char* kind;
  std::string text;
};

using Problems = std::vector<Problem>;

// std::to_string has no form for __int128, so the digits are taken from the right. Division
// truncates towards zero, so a negative value leaves negative remainders: -42 gives -2, then -4,
// and reads "-42". Flipping each digit instead of the whole value also covers the lowest one,
// which has no negation.
std::string int128Text(__int128 value) {
  if (value == 0) return "0";
  const bool negative = value < 0;
  std::string digits;
  while (value != 0) {
    const int digit = static_cast<int>(value % 10);
    digits.insert(digits.begin(), static_cast<char>('0' + (negative ? -digit : digit)));
    value /= 10;
  }
  return negative ? "-" + digits : digits;
}

// Runs `sql` and hands each row to `each`.
template <class Each>
Outcome forRows(Database& db, std::string_view sql, Each each) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // A step gives an error, false after the last row, or true with a row to read. `each` gets the
    // statement itself, so it must take its columns before the next step moves on.
    if (!*row) return {};
    each(*stmt);
  }
}

// Findings go into `problems`; the returned Outcome fails only when the query itself could not
// run. The other checks keep to the same split.
Outcome integrity(Database& db, Problems& problems) {
  std::vector<std::string> lines;
  auto done = forRows(db, "PRAGMA integrity_check",
                      [&](const Statement& stmt) { lines.push_back(stmt.columnText(0)); });
  if (!done) return done;
  // SQLite answers with the single row "ok" when it finds nothing, and otherwise with a row for
  // each finding.
  if (lines != std::vector<std::string>{"ok"}) {
    for (const auto& line : lines) problems.push_back({"integrity", shown(line)});
  }
  return {};
}

// Looks from the history towards both tables it refers to. A NULL uid or taskid equals no row, so
// it is reported too. History rows are named by their rowid.
Outcome missingRows(Database& db, Problems& problems) {
  auto members =
      forRows(db,
              "SELECT h.rowid, h.uid FROM history AS h WHERE NOT EXISTS "
              "(SELECT 1 FROM users AS u WHERE u.uid=h.uid) ORDER BY h.rowid",
              [&](const Statement& stmt) {
                problems.push_back({"missing-member",
                                    "history row " + cellText(stmt, 0) + " names the member uid " +
                                        cellText(stmt, 1) + ", which does not exist"});
              });
  if (!members) return members;
  return forRows(
      db,
      "SELECT h.rowid, h.taskid FROM history AS h WHERE NOT EXISTS "
      "(SELECT 1 FROM activities AS a WHERE a.taskId=h.taskid) ORDER BY h.rowid",
      [&](const Statement& stmt) {
        problems.push_back({"missing-activity", "history row " + cellText(stmt, 0) +
                                                    " names the activity tid " + cellText(stmt, 1) +
                                                    ", which does not exist"});
      });
}

// A column's declared type in SQLite is only a preference, so an INTEGER column may still hold
// 1.5, 'abc' or, if allowed, NULL. The checks that add or compare points skip such values, which
// leaves them to be reported here.
Outcome notIntegers(Database& db, Problems& problems) {
  const std::pair<const char*, const char*> checks[] = {
      {"SELECT uid, points FROM users WHERE typeof(points)<>'integer' ORDER BY uid", "member uid "},
      {"SELECT taskId, points FROM activities WHERE typeof(points)<>'integer' ORDER BY taskId",
       "activity tid "},
      {"SELECT rowid, pointsGained FROM history WHERE typeof(pointsGained)<>'integer' "
       "ORDER BY rowid",
       "history row "},
  };
  for (const auto& [sql, what] : checks) {
    auto done = forRows(db, sql, [&](const Statement& stmt) {
      problems.push_back({"points-not-integer",
                          std::string(what) + cellText(stmt, 0) +
                              " has points that are not a whole number: " + jsonCell(stmt, 1)});
    });
    if (!done) return done;
  }
  return {};
}

Outcome sumsDiffer(Database& db, Problems& problems) {
  // Summed wider than 64 bits, so that no history overflows the check.
  std::map<std::int64_t, __int128> sums;
  // A uid seen for the first time starts at 0. Values that are not integers stay out of the sum.
  auto summed =
      forRows(db,
              "SELECT uid, pointsGained FROM history WHERE typeof(pointsGained)="
              "'integer'",
              [&](const Statement& stmt) { sums[stmt.columnInt(0)] += stmt.columnInt(1); });
  if (!summed) return summed;
  return forRows(
      db, "SELECT uid, name, points FROM users WHERE typeof(points)='integer' ORDER BY uid",
      [&](const Statement& stmt) {
        const __int128 points = stmt.columnInt(2);
        // A member without history gets a sum of 0, so any other balance is reported. With rows of
        // 10, 25 and -30 the sum is 5: stored points of 5 pass, 8 are reported.
        const __int128 sum = sums[stmt.columnInt(0)];
        if (points == sum) return;
        problems.push_back({"points-differ",
                            "member " + util::quote(stmt.columnText(1)) + " (uid " +
                                std::to_string(stmt.columnInt(0)) + ") has " + int128Text(points) +
                                " points, but the history adds up to " + int128Text(sum)});
      });
}

// Two names of one table equal under the tool's comparison, each pair once.
Outcome foldedTwins(Database& db, Problems& problems) {
  const std::pair<const char*, const char*> tables[] = {
      {"SELECT uid, name FROM users WHERE typeof(name)='text' ORDER BY uid", "member"},
      {"SELECT taskId, name FROM activities WHERE typeof(name)='text' ORDER BY taskId", "activity"},
  };
  for (const auto& [sql, noun] : tables) {
    // Starts afresh for each table, so a member and an activity may have the same name.
    std::map<std::string, std::pair<std::int64_t, std::string>> first;
    auto done = forRows(db, sql, [&](const Statement& stmt) {
      const std::string name = stmt.columnText(1);
      // try_emplace leaves an existing entry alone, so later twins are compared with the lowest
      // id. Equal names at ids 1, 4 and 9 give two problems: 4 with 1, and 9 with 1. The key is
      // the folded name; the spelling is kept beside it for the message.
      const auto [it, fresh] = first.try_emplace(nameKey(name), stmt.columnInt(0), name);
      if (fresh) return;
      problems.push_back({"names-equal", std::string(noun) + " " + util::quote(name) + " (" +
                                             std::to_string(stmt.columnInt(0)) + ") and " + noun +
                                             " " + util::quote(it->second.second) + " (" +
                                             std::to_string(it->second.first) +
                                             ") have names equal under NFC and case folding"});
    });
    if (!done) return done;
  }
  return {};
}

// Checks names and zero values. An activity without a name that is worth 0 points is reported
// under both kinds.
Outcome activityRules(Database& db, Problems& problems) {
  auto empty =
      forRows(db, "SELECT taskId FROM activities WHERE name IS NULL OR name='' ORDER BY taskId",
              [&](const Statement& stmt) {
                problems.push_back(
                    {"empty-name", "activity tid " + cellText(stmt, 0) + " has an empty name"});
              });
  if (!empty) return empty;
  // Stepped by hand because forRows has no way to bind a parameter. IS NOT counts a NULL name as
  // different, where <> would drop that row.
  auto zero = db.prepare(
      "SELECT taskId, name FROM activities WHERE typeof(points)='integer' AND points=0 AND "
      "name IS NOT ? ORDER BY taskId");
  if (!zero) return fail(zero.error());
  if (auto bound = zero->bind(1, std::string_view(kAdjustmentActivity)); !bound) {
    return fail(bound.error());
  }
  for (;;) {
    auto row = zero->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    problems.push_back({"zero-points", "activity tid " + cellText(*zero, 0) + " (" +
                                           cellText(*zero, 1) +
                                           ") is worth 0 points, which only \"" +
                                           kAdjustmentActivity + "\" may be"});
  }
}

// A history row that takes points away is a spend of a reward or an
// adjustment; any other is a completion recorded with the wrong sign.
Outcome historyRules(Database& db, Problems& problems) {
  // The join leaves out rows whose activity is gone, which missingRows reports. Only the sign of
  // the activity's present points counts, not whether the amounts agree: -10 for an activity worth
  // 10 is reported, -10 for a reward worth -30 is not.
  auto negative = db.prepare(
      "SELECT h.rowid, h.pointsGained, a.name FROM history AS h JOIN activities AS a ON "
      "a.taskId=h.taskid WHERE typeof(h.pointsGained)='integer' AND h.pointsGained<0 AND NOT "
      "(typeof(a.points)='integer' AND a.points<0) AND NOT (a.name IS ? AND a.points IS 0) "
      "ORDER BY h.rowid");
  if (!negative) return fail(negative.error());
  if (auto bound = negative->bind(1, std::string_view(kAdjustmentActivity)); !bound) {
    return fail(bound.error());
  }
  for (;;) {
    auto row = negative->step();
    if (!row) return fail(row.error());
    // Leaves the loop instead of returning, as the times are still to be checked.
    if (!*row) break;
    problems.push_back(
        {"negative-not-reward", "history row " + cellText(*negative, 0) + " takes " +
                                    cellText(*negative, 1) + " points for the activity " +
                                    cellText(*negative, 2) + ", which is no reward"});
  }
  return forRows(db, "SELECT rowid, time FROM history ORDER BY rowid", [&](const Statement& stmt) {
    // The type is tested first, so parseTime sees text only; a NULL or a number is reported
    // straight away.
    if (stmt.columnType(1) == SQLITE_TEXT && parseTime("TIME", stmt.columnText(1))) return;
    problems.push_back({"time-not-rfc3339", "history row " + cellText(stmt, 0) + " has the time " +
                                                cellText(stmt, 1) +
                                                ", which is not an RFC 3339 time"});
  });
}

std::string problemCount(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " problem" : " problems");
}

}  // namespace

// Gathers all findings before printing any, and returns a failure if there were some, so the
// caller can tell the two outcomes apart without reading the output. The file is opened read-only.
Outcome checkDatabase(const fs::path& dbPath, bool json) {
  auto db = Database::openReadOnly(dbPath);
  if (!db) return fail(db.error());
  // One read transaction: every check sees the same state of the file.
  if (auto began = db->exec("BEGIN"); !began) return fail(began.error());
  Problems problems;
  // A check that cannot run ends the command here, and what was found so far is not printed.
  // Damage that was found does not stop the later checks.
  if (auto done = integrity(*db, problems); !done) return done;
  auto shape = shapeProblems(*db);
  if (!shape) return std::unexpected(shape.error());
  // Moving the texts out empties the strings but not the vector, so the test of shape->empty()
  // below still tells whether the shape was right.
  for (auto& problem : *shape) problems.push_back({"shape", std::move(problem)});
  // The other checks read the tables by their columns' names.
  if (shape->empty()) {
    // All six share one signature, which lets them stand in a list; its order is the order of the
    // report. A new check belongs here if it relies on the tables' shape.
    for (auto step :
         {missingRows, notIntegers, sumsDiffer, foldedTwins, activityRules, historyRules}) {
      if (auto done = step(*db, problems); !done) return done;
    }
  }
  if (json) {
    std::vector<std::string> objects;
    for (const auto& problem : problems) {
      objects.push_back(
          jsonObject({{"kind", jsonString(problem.kind)}, {"text", jsonString(problem.text)}}));
    }
    // Printed even without problems, so JSON output is always one array; the "no problems" line
    // belongs to the text form.
    print(jsonArray(objects));
  } else {
    for (const auto& problem : problems) print(problem.text);
    if (problems.empty()) print("no problems found in " + dbPath.string());
  }
  // Comes after the report, so the findings are already printed when the count is returned as the
  // error.
  if (!problems.empty()) {
    return fail("check found " + problemCount(problems.size()) + " in " + dbPath.string());
  }
  return {};
}

}  // namespace tally::admin
