// check --repair-points: every member's points set to the sum of their
// history, the one change the tool can make without a person's judgement.

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <vector>

#include "admin_commands.h"
#include "admin_lookup.h"
#include "admin_output.h"
#include "util/quote.h"

namespace tally::admin {
namespace {

namespace fs = std::filesystem;

// A correction still to be written. It holds copies of the cells, since the statement they come
// from has moved on by the time the changes are printed and applied.
struct Change {
  std::int64_t uid;
  std::string name;
  std::string was;  // the stored cell as shown
  std::int64_t sum;
};

}  // namespace

// Reads everything first, collects the members whose points differ, and only then writes, all in
// one transaction, so that the sums still hold when the points are set. Each refusal comes before
// the first UPDATE.
Outcome repairPoints(const fs::path& dbPath) {
  auto db = Database::openExisting(dbPath);
  if (!db) return fail(db.error());
  auto tx = Transaction::begin(*db);
  if (!tx) return fail(tx.error());
  // Comes first because the queries below rely on the tables and columns it looks for.
  auto shape = shapeProblems(*db);
  if (!shape) return std::unexpected(shape.error());
  if (!shape->empty()) {
    return fail(shape->front() + "; nothing was written ('tally-admin check' shows more)");
  }
  // Summed wider than 64 bits, so that a sum past the range is seen.
  std::map<std::int64_t, __int128> sums;
  // The rowid is selected so that a refusal can name the row, and the order makes it the first bad
  // one.
  auto rows = db->prepare("SELECT rowid, uid, pointsGained FROM history ORDER BY rowid");
  if (!rows) return fail(rows.error());
  for (;;) {
    auto row = rows->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // The type is tested because SQLite converts on reading: a text would quietly count as some
    // number.
    if (rows->columnType(2) != SQLITE_INTEGER) {
      return fail("history row " + cellText(*rows, 0) +
                  " has points gained that are not a whole number; nothing was written");
    }
    // A uid seen for the first time starts at 0, so gains of 10, 10 and -5 leave 15.
    sums[rows->columnInt(1)] += rows->columnInt(2);
  }
  std::vector<Change> changes;
  auto members = db->prepare("SELECT uid, name, points FROM users ORDER BY uid");
  if (!members) return fail(members.error());
  for (;;) {
    auto row = members->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    const std::int64_t uid = members->columnInt(0);
    // A member without history rows gets 0 here, so any other points they have are set to 0.
    const __int128 sum = sums[uid];
    // Must come before the cast to 64 bits below, which would lose the upper part of a larger sum.
    if (sum > INT64_MAX || sum < INT64_MIN) {
      return fail("the history of " + util::quote(members->columnText(1)) +
                  " adds up to more than the 64-bit range holds; nothing was written");
    }
    // The type comes first: a cell that is not an integer is rewritten even if its text reads as
    // the right number.
    if (members->columnType(2) == SQLITE_INTEGER && members->columnInt(2) == sum) continue;
    changes.push_back(
        {uid, members->columnText(1), cellText(*members, 2), static_cast<std::int64_t>(sum)});
  }
  if (changes.empty()) {
    print("every member's points are the sum of their history already; nothing was changed");
    return {};
  }
  // The old values are listed before they are overwritten; only the line after the commit says
  // that the change was made.
  for (const auto& change : changes) {
    print("member " + util::quote(change.name) + " (uid " + std::to_string(change.uid) +
          "): " + change.was + " points, set to " + std::to_string(change.sum) +
          ", the sum of their history");
  }
  for (const auto& change : changes) {
    auto update = db->prepare("UPDATE users SET points=? WHERE uid=?");
    if (!update) return fail(update.error());
    for (auto bound : {update->bind(1, change.sum), update->bind(2, change.uid)}) {
      if (!bound) return fail(bound.error());
    }
    if (auto done = update->step(); !done) return fail(done.error());
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  print("set the points of " + std::to_string(changes.size()) +
        (changes.size() == 1 ? " member" : " members") + " to the sum of their history");
  return {};
}

}  // namespace tally::admin
