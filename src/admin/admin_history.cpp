// The history commands: record-completion, undo-completion, adjust-points and
// history. A history row's id is its SQLite rowid.

#include <sqlite3.h>

#include "admin_commands.h"
#include "admin_lookup.h"
#include "admin_output.h"
#include "admin_rules.h"
#include "util/quote.h"

namespace tally::admin {
namespace {

namespace fs = std::filesystem;

// The history row and the credit of one completion or adjustment.
Outcome insertCompletion(Database& db, const Member& member, std::int64_t tid,
                         const std::string& time, std::int64_t points) {
  // The credit is checked first: a refused one must leave no history row.
  if (auto credited = creditPoints(db, member, points, Credit::add); !credited) return credited;
  // The points are copied into the row, so a later change to what the activity is worth does not
  // alter what undoCompletion takes back.
  auto insert =
      db.prepare("INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)");
  if (!insert) return fail(insert.error());
  // All four binds run while the list is built; the loop then returns the first failure in
  // placeholder order.
  for (auto bound : {insert->bind(1, member.uid), insert->bind(2, tid), insert->bind(3, time),
                     insert->bind(4, points)}) {
    if (!bound) return fail(bound.error());
  }
  // An INSERT yields no row, so only an error matters here. On an error the callers return before
  // their commit, which keeps the credit made above from being committed alone.
  if (auto done = insert->step(); !done) return fail(done.error());
  return {};
}

// Tells three outcomes apart: a Failure when the query fails, an empty optional when no user has
// the uid, and the member otherwise. A missing member is no failure, unlike in memberNamed,
// because undoCompletion still has to delete that member's row.
std::expected<std::optional<Member>, Failure> memberById(Database& db, std::int64_t uid) {
  auto stmt = db.prepare("SELECT name, points FROM users WHERE uid=?");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, uid); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::nullopt;
  std::optional<std::int64_t> points;
  // NULL, text or a real leaves the points empty, and creditPoints then refuses the member.
  if (stmt->columnType(1) == SQLITE_INTEGER) points = stmt->columnInt(1);
  return Member{uid, stmt->columnText(0), points};
}

// Serves the LEFT JOINs of listHistory, where a name is NULL when its row is gone. The id then
// comes from the history row itself: uid 7 without a user is shown as "(no member 7)".
std::string nameOrMissing(const Statement& stmt, int col, const char* what, int idCol) {
  if (stmt.columnType(col) == SQLITE_NULL) {
    return "(no " + std::string(what) + " " + stmt.columnText(idCol) + ")";
  }
  return cellText(stmt, col);
}

}  // namespace

// The member's points are read in the same transaction that writes the new total and the history
// row. An activity may be worth less than zero: one of -20 points takes a member from 50 to 30.
Outcome recordCompletion(const fs::path& dbPath, std::string_view name, std::int64_t tid,
                         std::string_view time) {
  auto db = Database::openExisting(dbPath);
  if (!db) return fail(db.error());
  auto tx = Transaction::begin(*db);
  if (!tx) return fail(tx.error());
  auto member = memberNamed(*db, name);
  if (!member) return std::unexpected(member.error());
  auto activity = activityById(*db, tid);
  if (!activity) return std::unexpected(activity.error());
  // The adjustment activity is worth 0, so it would pass the points test below and leave a row
  // that changes no total.
  if (isAdjustment(*activity)) {
    return fail("activity " + std::to_string(tid) +
                " records point adjustments; use 'tally-admin adjust-points'");
  }
  if (!activity->points) {
    return fail("activity " + std::to_string(tid) + " has no whole-number points value");
  }
  const std::string when = time.empty() ? utcNow() : std::string(time);
  if (auto done = insertCompletion(*db, *member, tid, when, *activity->points); !done) return done;
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  // Printed after the commit, so the line appears only for a completion that was stored.
  print("recorded: " + shown(name) + " completed activity " + std::to_string(tid) + " (" +
        shown(activity->name) + ") at " + shown(when) + ", " + std::to_string(*activity->points) +
        " points");
  return {};
}

// Reverses insertCompletion for one row, using the amount stored in it. With 40 points, undoing a
// row of 15 leaves 25, and undoing an adjustment of -5 leaves 45.
Outcome undoCompletion(const fs::path& dbPath, std::int64_t id) {
  auto db = Database::openExisting(dbPath);
  if (!db) return fail(db.error());
  auto tx = Transaction::begin(*db);
  if (!tx) return fail(tx.error());
  auto row = db->prepare("SELECT uid, pointsGained FROM history WHERE rowid=?");
  if (!row) return fail(row.error());
  if (auto bound = row->bind(1, id); !bound) return fail(bound.error());
  auto found = row->step();
  if (!found) return fail(found.error());
  if (!*found) return fail("no history row has the id " + std::to_string(id));
  const std::int64_t uid = row->columnInt(0);
  // Without a whole number there is no exact amount to take back, so this stops before either
  // write.
  if (row->columnType(1) != SQLITE_INTEGER) {
    return fail("history row " + std::to_string(id) +
                " has no whole-number points gained; nothing was written");
  }
  const std::int64_t points = row->columnInt(1);
  auto member = memberById(*db, uid);
  if (!member) return std::unexpected(member.error());
  // A row whose member is gone takes nothing back from anybody.
  if (*member) {
    if (auto taken = creditPoints(*db, **member, points, Credit::takeBack); !taken) return taken;
  }
  // Also reached when the member is gone: the row is deleted although no total changes.
  auto remove = db->prepare("DELETE FROM history WHERE rowid=?");
  if (!remove) return fail(remove.error());
  if (auto bound = remove->bind(1, id); !bound) return fail(bound.error());
  if (auto done = remove->step(); !done) return fail(done.error());
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  print("undid history row " + std::to_string(id) + ": " +
        (*member ? "took " + std::to_string(points) + " points back from " + shown((*member)->name)
                 : "no member has uid " + std::to_string(uid) + ", so no points were taken back"));
  return {};
}

// An adjustment is an ordinary history row under the adjustment activity, with `delta`, negative
// or not, as its points. The id printed at the end can therefore be given to undoCompletion to
// reverse it.
Outcome adjustPoints(const fs::path& dbPath, std::string_view name, std::int64_t delta,
                     std::string_view time) {
  auto db = Database::openExisting(dbPath);
  if (!db) return fail(db.error());
  auto tx = Transaction::begin(*db);
  if (!tx) return fail(tx.error());
  auto member = memberNamed(*db, name);
  if (!member) return std::unexpected(member.error());
  auto tid = adjustmentActivity(*db);
  if (!tid) return std::unexpected(tid.error());
  const std::string when = time.empty() ? utcNow() : std::string(time);
  if (auto done = insertCompletion(*db, *member, *tid, when, delta); !done) return done;
  // Has to follow insertCompletion directly: adjustmentActivity may have inserted an activity
  // earlier on this connection, and the id wanted is that of the history row, the latest insert.
  const std::int64_t id = db->lastInsertId();
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  print("adjusted the points of " + shown(name) + " by " + std::to_string(delta) +
        " (history row " + std::to_string(id) + ")");
  return {};
}

// `since` is parsed before the database is opened, so a malformed one is a usage error whatever
// state the file is in. Each listed row fills both forms of the listing, and `json` only picks
// which is printed.
Outcome listHistory(const fs::path& dbPath, const HistoryFilter& filter, bool json) {
  std::optional<Instant> since;
  if (filter.since) {
    auto parsed = parseTime("--since", *filter.since);
    if (!parsed) return usage(parsed.error());
    since = *parsed;
  }
  auto db = Database::openExisting(dbPath);
  if (!db) return fail(db.error());
  // The 0 is a filler: without a member filter the query does not depend on it.
  std::int64_t uid = 0;
  if (filter.member) {
    auto member = memberNamed(*db, *filter.member);
    if (!member) return std::unexpected(member.error());
    uid = member->uid;
  }
  // The first placeholder switches the filter: 1 makes the condition true for every row, 0 leaves
  // it to the uid. The LEFT JOINs keep history rows whose member or activity no longer exists.
  auto stmt = db->prepare(
      "SELECT h.rowid, h.time, h.uid, u.name, h.taskid, a.name, h.pointsGained FROM history AS h"
      " LEFT JOIN users AS u ON u.uid=h.uid LEFT JOIN activities AS a ON a.taskId=h.taskid"
      " WHERE ? OR h.uid=? ORDER BY h.rowid");
  if (!stmt) return fail(stmt.error());
  for (auto bound : {stmt->bind(1, std::int64_t{filter.member ? 0 : 1}), stmt->bind(2, uid)}) {
    if (!bound) return fail(bound.error());
  }
  Listing listing;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // Times are stored as text, so they are compared here as parsed instants. A row exactly at
    // `since` stays; one whose time does not parse is left out, but only when `since` is given.
    if (since) {
      const auto at = parseTime("TIME", stmt->columnText(1));
      if (!at || *at < *since) continue;
    }
    // Five text cells, with each name standing in for its id, against seven JSON values in the
    // order of the SELECT. The headings below must keep the same counts and order.
    listing.text.push_back({cellText(*stmt, 0), cellText(*stmt, 1),
                            nameOrMissing(*stmt, 3, "member", 2),
                            nameOrMissing(*stmt, 5, "activity", 4), cellText(*stmt, 6)});
    auto& values = listing.json.emplace_back();
    for (int col = 0; col < 7; ++col) values.push_back(jsonCell(*stmt, col));
  }
  if (json) {
    printListing({{"", "id", true},
                  {"", "time", false},
                  {"", "uid", true},
                  {"", "member", false},
                  {"", "tid", true},
                  {"", "activity", false},
                  {"", "pointsGained", true}},
                 listing, true);
  } else {
    printListing({{"ID", "", true},
                  {"TIME", "", false},
                  {"MEMBER", "", false},
                  {"ACTIVITY", "", false},
                  {"POINTS", "", true}},
                 listing, false);
  }
  return {};
}

}  // namespace tally::admin
