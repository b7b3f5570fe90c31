// check: what in the file would break the service or disagree with itself,
// found without changing anything.

#include <sqlite3.h>

#include <map>
#include <vector>

#include "admin_commands.h"
#include "admin_lookup.h"
#include "admin_output.h"
#include "util/quote.h"

namespace tally::admin {
namespace {

namespace fs = std::filesystem;

// kind is a short fixed word for programs and appears only in the JSON output; text is the
// sentence for people and appears in both. kind is a bare pointer, so it has to be given string
// literals.
struct Problem {
  const char* kind;
  std::string text;
};

using Problems = std::vector<Problem>;

// Needed because std::to_string has no overload for __int128. The value is never negated, since
// the lowest one has no positive counterpart; the sign is taken off each remainder instead. For
// -42 the remainders are -2 and -4, giving "42" and then "-42".
std::string int128Text(__int128 value) {
  // The loop below would make no digit for zero and return an empty text.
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
  // A step gives an error, true for a row or false at the end. The statement stands on its current
  // row only until the next step, so the callback has to take what it needs before it returns.
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    each(*stmt);
  }
}

// SQLite answers with the single row "ok" for a sound file and otherwise with a row for each
// finding. The rows are gathered first because only the full list tells the two apart. A finding
// is a problem, not a failure: the outcome is an error only if the query itself cannot run.
Outcome integrity(Database& db, Problems& problems) {
  std::vector<std::string> lines;
  auto done = forRows(db, "PRAGMA integrity_check",
                      [&](const Statement& stmt) { lines.push_back(stmt.columnText(0)); });
  if (!done) return done;
  if (lines != std::vector<std::string>{"ok"}) {
    for (const auto& line : lines) problems.push_back({"integrity", shown(line)});
  }
  return {};
}

// A NULL uid or taskid equals nothing in SQL, so such history rows are reported too. The ids are
// taken as cell text because SQLite lets a column hold values of other types.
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

// typeof looks at each stored value, not at the column's declared type, so texts, fractions and
// NULL are caught alike. Each query must give the row's id first and the value second, as the
// shared callback reads them in that order.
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

// Compares each member's stored points with the sum of the history. Values that are not integers
// are left out on both sides, as notIntegers reports them. A history of 9223372036854775807 and
// then 1 still has an exact sum here, where a 64-bit one would overflow.
Outcome sumsDiffer(Database& db, Problems& problems) {
  // Summed wider than 64 bits, so that no history overflows the check.
  std::map<std::int64_t, __int128> sums;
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
        // The index operator creates a zero for a member without history. Such a member agrees
        // with 0 points and is reported with any other value.
        const __int128 sum = sums[stmt.columnInt(0)];
        if (points == sum) return;
        problems.push_back({"points-differ",
                            "member " + util::quote(stmt.columnText(1)) + " (uid " +
                                std::to_string(stmt.columnInt(0)) + ") has " + int128Text(points) +
                                " points, but the history adds up to " + int128Text(sum)});
      });
}

}  // namespace

Outcome checkDatabase(const fs::path& dbPath, bool json) {
  auto db = Database::openReadOnly(dbPath);
  if (!db) return fail(db.error());
  // One read transaction: every check sees the same state of the file.
  if (auto began = db->exec("BEGIN"); !began) return fail(began.error());
  Problems problems;
  if (auto done = integrity(*db, problems); !done) return done;
  auto shape = shapeProblems(*db);
  if (!shape) return std::unexpected(shape.error());
  // Only the texts are moved out; the vector keeps its length, so the test for emptiness below
  // still tells whether the shape was wrong.
  for (auto& problem : *shape) problems.push_back({"shape", std::move(problem)});
  // The other checks read the tables by their columns' names.
  if (shape->empty()) {
    // The three functions share one signature, so they can stand in a list and run in turn. A
    // query that fails ends the check at once, while problems found do not stop the later steps.
    for (auto step : {missingRows, notIntegers, sumsDiffer}) {
      if (auto done = step(*db, problems); !done) return done;
    }
  }
  // JSON output is an array even when nothing was found, so a reader can parse it in every case;
  // the sentence about no problems belongs to the text form only.
  if (json) {
    std::vector<std::string> objects;
    for (const auto& problem : problems) {
      objects.push_back(
          jsonObject({{"kind", jsonString(problem.kind)}, {"text", jsonString(problem.text)}}));
    }
    print(jsonArray(objects));
  } else {
    for (const auto& problem : problems) print(problem.text);
    if (problems.empty()) print("no problems found in " + dbPath.string());
  }
  // Findings are returned as a failure after they have been printed, which gives scripts a
  // non-zero exit status to test.
  if (!problems.empty()) {
    return fail("check found " + std::to_string(problems.size()) + " problems in " +
                dbPath.string());
  }
  return {};
}

}  // namespace tally::admin
