/*
 * Looks up members and activities for the admin commands, checks new names, changes point totals
 * and compares the tables with the shape the service reads. The functions work on the connection
 * they are given and begin no transaction, so a caller that combines a lookup with a write must
 * put both inside its own. A points cell that is not stored as an integer becomes an empty
 * optional on the way in; lookups still return such a row, and creditPoints is where a member
 * without a usable total is refused. Errors come back as a Failure that carries the exit code and
 * the text.
 */
#include "admin_lookup.h"

#include <sqlite3.h>

#include <strings.h>

#include "admin_output.h"
#include "admin_rules.h"
#include "util/quote.h"

namespace tally::admin {
namespace {

// Tests how the cell is stored, not whether it could be converted: NULL, a real or the text "5"
// all give no value.
std::optional<std::int64_t> integerCell(const Statement& stmt, int col) {
  if (stmt.columnType(col) != SQLITE_INTEGER) return std::nullopt;
  return stmt.columnInt(col);
}

// `sql` must be an aggregate with one placeholder: count(*) yields a row even when nothing
// matches, so only an error of the step is checked.
std::expected<std::int64_t, Failure> countOf(Database& db, std::string_view sql, std::int64_t id) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, id); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return stmt->columnInt(0);
}

// Refuses `name` when a row of `sql` (id, name) other than `self` has a
// name equal to it under NFC and full case folding; `article` and `noun` say
// what the rows are.
Outcome nameFree(Database& db, std::string_view sql, const char* article, const char* noun,
                 std::string_view name, std::optional<std::int64_t> self) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error());
  // The names are compared here, row by row, because SQLite's built-in NOCASE folds ASCII letters
  // only and would let "Émile" and "émile" stand side by side.
  const std::string folded = nameKey(name);
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    // Skipping the row being renamed lets it change only the case of its own name, such as "anna"
    // to "Anna".
    if (self && stmt->columnInt(0) == *self) continue;
    const std::string other = stmt->columnText(1);
    // An exact match would be caught by the folded test too; testing it first gives the plainer
    // message.
    if (other == name) {
      return fail(std::string(article) + " " + noun + " named " + util::quote(name) +
                  " already exists");
    }
    if (nameKey(other) == folded) {
      return fail("NAME " + util::quote(name) + " equals the name of the existing " + noun + " " +
                  util::quote(other) + " under Unicode case folding");
    }
  }
}

// The order of `columns` matters, since shapeProblems compares them by position.
struct ExpectedTable {
  const char* name;
  std::vector<const char*> columns;  // "" where any name will do
};

}  // namespace

// The result converts to an expected of any value type with Failure as its error, so functions
// with different results can all return it.
std::unexpected<Failure> fail(std::string text) {
  return std::unexpected(Failure{kExitFailure, std::move(text)});
}

// Keeps only the text. A caller that needs the SQLite code must look at the DbError first, as
// restoreDatabase does.
std::unexpected<Failure> fail(const DbError& err) { return fail(err.text); }

// Differs from fail in the exit code, which marks a wrong command line rather than a failed
// operation.
std::unexpected<Failure> usage(std::string text) {
  return std::unexpected(Failure{kExitUsage, std::move(text)});
}

// Reads past the first match on purpose, to notice a second one, instead of picking one of two
// members. Points that are not a whole number do not make the lookup fail.
std::expected<Member, Failure> memberNamed(Database& db, std::string_view name) {
  auto stmt = db.prepare("SELECT uid, points FROM users WHERE name=?");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, name); !bound) return fail(bound.error());
  std::optional<Member> found;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // Only a database made without the UNIQUE constraint can hold two.
    if (found) {
      return fail("several members are named " + util::quote(name) +
                  "; this tool cannot tell them apart");
    }
    found = Member{stmt->columnInt(0), std::string(name), integerCell(*stmt, 1)};
  }
  if (!found) return fail("no member named " + util::quote(name));
  return *found;
}

Outcome memberNameFree(Database& db, std::string_view name, std::optional<std::int64_t> self) {
  return nameFree(db, "SELECT uid, name FROM users", "a", "member", name, self);
}

// A missing activity is a failure here, but one without whole-number points is returned with them
// empty, for the caller to judge.
std::expected<Activity, Failure> activityById(Database& db, std::int64_t tid) {
  auto stmt = db.prepare("SELECT name, points FROM activities WHERE taskId=?");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, tid); !bound) return fail(bound.error());
  auto found = stmt->step();
  if (!found) return fail(found.error());
  if (!*found) return fail("no activity with tid " + std::to_string(tid));
  return Activity{tid, stmt->columnText(0), integerCell(*stmt, 1)};
}

Outcome activityNameFree(Database& db, std::string_view name, std::optional<std::int64_t> self) {
  // Compared by key, so other spellings in case are refused as well. This comes before any row is
  // read and so holds even while the adjustment activity does not exist yet; adjustmentActivity
  // fails if it finds the name only on activities worth points.
  if (nameKey(name) == nameKey(kAdjustmentActivity)) {
    return fail("NAME " + util::quote(name) +
                " is kept for the activity that records point adjustments");
  }
  return nameFree(db, "SELECT taskId, name FROM activities", "an", "activity", name, self);
}

// Adjustments are history rows too, so they are counted along with completions.
std::expected<std::int64_t, Failure> completionsOfMember(Database& db, std::int64_t uid) {
  return countOf(db, "SELECT count(*) FROM history WHERE uid=?", uid);
}

std::expected<std::int64_t, Failure> completionsOfActivity(Database& db, std::int64_t tid) {
  return countOf(db, "SELECT count(*) FROM history WHERE taskid=?", tid);
}

// Writes a total worked out from `member.points`, not an increment in SQL. The member must have
// been read in the same transaction, or a change made in between would be overwritten. `member`
// itself is not updated, so a second credit needs a fresh lookup.
Outcome creditPoints(Database& db, const Member& member, std::int64_t amount, Credit credit) {
  if (!member.points) {
    return fail("the points of " + util::quote(member.name) +
                " are not a whole number; nothing was written ('tally-admin check' shows more)");
  }
  // The builtins return true when the sum does not fit: 9223372036854775807 plus 1 is refused.
  // Taking back subtracts rather than adding the negated amount, since negating the lowest 64-bit
  // value would itself overflow.
  std::int64_t result = 0;
  // SQLite would turn an overflowing sum into a real; the service reads
  // points as 64-bit integers, so such a result is refused instead.
  const bool overflow = credit == Credit::add
                            ? __builtin_add_overflow(*member.points, amount, &result)
                            : __builtin_sub_overflow(*member.points, amount, &result);
  if (overflow) {
    return fail(std::string(credit == Credit::add ? "adding " : "taking back ") +
                std::to_string(amount) + (credit == Credit::add ? " to" : " from") + " the " +
                std::to_string(*member.points) + " points of " + util::quote(member.name) +
                " leaves the 64-bit range; nothing was written");
  }
  auto stmt = db.prepare("UPDATE users SET points=? WHERE uid=?");
  if (!stmt) return fail(stmt.error());
  for (auto bound : {stmt->bind(1, result), stmt->bind(2, member.uid)}) {
    if (!bound) return fail(bound.error());
  }
  if (auto done = stmt->step(); !done) return fail(done.error());
  return {};
}

// Needs both the name and 0 points, the same rule adjustmentActivity searches by. Empty points do
// not compare equal to 0.
bool isAdjustment(const Activity& activity) {
  return activity.name == kAdjustmentActivity && activity.points == 0;
}

bool isReward(const Activity& activity) { return activity.points && *activity.points < 0; }

// Finds the activity or creates it. With rows 4 (10 points) and 9 (0 points) under the name it
// returns 9; with row 4 alone it fails and names 4.
std::expected<std::int64_t, Failure> adjustmentActivity(Database& db) {
  auto find = db.prepare("SELECT taskId, points FROM activities WHERE name=? ORDER BY taskId");
  if (!find) return fail(find.error());
  if (auto bound = find->bind(1, std::string_view(kAdjustmentActivity)); !bound) {
    return fail(bound.error());
  }
  std::optional<std::string> other;
  for (;;) {
    auto row = find->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    if (integerCell(*find, 1) == 0) return find->columnInt(0);
    other = find->columnText(0);
  }
  if (other) {
    return fail("activity " + *other + " is named " + util::quote(kAdjustmentActivity) +
                " but is worth points; rename it with edit-activity, since adjustments are "
                "recorded under that name with 0 points");
  }
  // Reached only when no activity has the name. The insert belongs to the caller's transaction, so
  // an adjustment refused later does not commit it.
  auto insert = db.prepare("INSERT INTO activities (name, points) VALUES (?, 0)");
  if (!insert) return fail(insert.error());
  if (auto bound = insert->bind(1, std::string_view(kAdjustmentActivity)); !bound) {
    return fail(bound.error());
  }
  if (auto done = insert->step(); !done) return fail(done.error());
  // Used as the taskId, which relies on that column being the table's rowid.
  return db.lastInsertId();
}

// A Failure means a query could not run; mismatches go in the list, and an empty list means the
// tables fit.
std::expected<std::vector<std::string>, Failure> shapeProblems(Database& db) {
  const ExpectedTable tables[] = {
      {"users", {"uid", "name", "", "role", "points"}},
      {"activities", {"taskId", "name", "points"}},
      {"history", {"uid", "taskid", "time", "pointsGained"}},
  };
  std::vector<std::string> problems;
  for (const auto& table : tables) {
    auto stmt = db.prepare("SELECT name FROM pragma_table_info(?) ORDER BY cid");
    if (!stmt) return fail(stmt.error());
    if (auto bound = stmt->bind(1, std::string_view(table.name)); !bound) {
      return fail(bound.error());
    }
    std::vector<std::string> columns;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      columns.push_back(stmt->columnText(0));
    }
    if (columns.empty()) {
      problems.push_back("the table " + std::string(table.name) + " is missing");
      continue;
    }
    std::string want, have;
    // A differing count clears `same` at once, which also keeps `columns[i]` in range: with four
    // columns in users, index 4 is never read, while `want` is still built in full for the
    // message.
    bool same = columns.size() == table.columns.size();
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
      want += (i ? ", " : "") + std::string(*table.columns[i] ? table.columns[i] : "(any name)");
      // SQLite compares column names without regard to ASCII case.
      if (same && *table.columns[i] && strcasecmp(columns[i].c_str(), table.columns[i]) != 0) {
        same = false;
      }
    }
    for (std::size_t i = 0; i < columns.size(); ++i) have += (i ? ", " : "") + shown(columns[i]);
    if (!same) {
      problems.push_back("the table " + std::string(table.name) + " has the columns " + have +
                         "; the service reads " + want + ", in this order");
    }
  }
  return problems;
}

}  // namespace tally::admin
