// The activity commands: add-activity, edit-activity, remove-activity and
// list-activities.

#include "admin_commands.h"
#include "admin_lookup.h"
#include "admin_output.h"

namespace tally::admin {
namespace {

namespace fs = std::filesystem;

// Fills the gap before " points" in a message: 5 gives "5 points", and a stored value that is not
// a whole number gives "no whole number of points".
std::string pointsText(const std::optional<std::int64_t>& points) {
  return points ? std::to_string(*points) : "no whole number of";
}

}  // namespace

Outcome addActivity(const fs::path& dbPath, std::string_view name, std::int64_t points) {
  auto db = Database::openExisting(dbPath);
  if (!db) return fail(db.error());
  auto tx = Transaction::begin(*db);
  if (!tx) return fail(tx.error());
  // Checked inside the transaction, so no other connection can commit the same name between this
  // look and the insert. There is no row to leave out yet, hence nullopt.
  if (auto free = activityNameFree(*db, name, std::nullopt); !free) return free;
  auto stmt = db->prepare("INSERT INTO activities (name, points) VALUES (?, ?)");
  if (!stmt) return fail(stmt.error());
  // Both binds run while the list is built, before the loop looks at either; the first error in
  // order is the one reported.
  for (auto bound : {stmt->bind(1, name), stmt->bind(2, points)}) {
    if (!bound) return fail(bound.error());
  }
  if (auto done = stmt->step(); !done) return fail(done.error());
  // Read right after the insert on the same connection, but printed only after the commit, so the
  // message never names a row that was not kept.
  const std::int64_t tid = db->lastInsertId();
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  print("added activity " + std::to_string(tid) + ": " + shown(name) + " (" +
        std::to_string(points) + " points)");
  return {};
}

Outcome editActivity(const fs::path& dbPath, std::int64_t tid, std::optional<std::string> name,
                     std::optional<std::int64_t> points) {
  auto db = Database::openExisting(dbPath);
  if (!db) return fail(db.error());
  auto tx = Transaction::begin(*db);
  if (!tx) return fail(tx.error());
  auto activity = activityById(*db, tid);
  // The lookup's error is already a complete outcome and is passed on as it stands, whereas errors
  // of the database layer are turned into one by fail().
  if (!activity) return std::unexpected(activity.error());
  if (isAdjustment(*activity)) {
    return fail("activity " + std::to_string(tid) +
                " records point adjustments; its name and points stay as they are");
  }
  if (name) {
    // Passes tid so that the activity's own row does not count as a clash, for example when only
    // the case of its name changes.
    if (auto free = activityNameFree(*db, *name, tid); !free) return free;
  }
  // The stored history keeps the points gained; the service's history
  // listing shows an activity's points as they stand now.
  auto stmt = db->prepare("UPDATE activities SET name=?, points=? WHERE taskId=?");
  if (!stmt) return fail(stmt.error());
  const std::string newName = name.value_or(activity->name);
  // The update writes both columns, so a value for points is needed even when only the name
  // changes. A stored 5 is written back as 5; a stored value that is not a whole number offers
  // nothing to write back. This test must come before the next line, which dereferences one of the
  // two.
  if (!points && !activity->points) {
    return fail("activity " + std::to_string(tid) +
                " has no whole-number points value; give --points");
  }
  const std::int64_t newPoints = points ? *points : *activity->points;
  for (auto bound : {stmt->bind(1, newName), stmt->bind(2, newPoints), stmt->bind(3, tid)}) {
    if (!bound) return fail(bound.error());
  }
  if (auto done = stmt->step(); !done) return fail(done.error());
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  // activity still holds the row as read before the update, which supplies the old half of the
  // message.
  print("changed activity " + std::to_string(tid) + ": " + shown(activity->name) + " (" +
        pointsText(activity->points) + " points) is now " + shown(newName) + " (" +
        std::to_string(newPoints) + " points)");
  return {};
}

Outcome removeActivity(const fs::path& dbPath, std::int64_t tid) {
  auto db = Database::openExisting(dbPath);
  if (!db) return fail(db.error());
  auto tx = Transaction::begin(*db);
  if (!tx) return fail(tx.error());
  auto activity = activityById(*db, tid);
  if (!activity) return std::unexpected(activity.error());
  // Counted in the same transaction as the delete, so a history row naming this activity cannot
  // slip in between the two.
  auto completions = completionsOfActivity(*db, tid);
  if (!completions) return std::unexpected(completions.error());
  // A history row whose activity is gone makes the service's history
  // listing fail for everyone.
  if (*completions > 0) {
    return fail("activity " + std::to_string(tid) + " (" + shown(activity->name) +
                ") is named by " + std::to_string(*completions) +
                " history rows; undo them first (see 'tally-admin history')");
  }
  auto stmt = db->prepare("DELETE FROM activities WHERE taskId=?");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, tid); !bound) return fail(bound.error());
  if (auto done = stmt->step(); !done) return fail(done.error());
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  print("removed activity " + std::to_string(tid) + " (" + shown(activity->name) + ")");
  return {};
}

// One SELECT sees a single state of the file by itself, so no transaction is opened here.
Outcome listActivities(const fs::path& dbPath, bool json) {
  auto db = Database::openExisting(dbPath);
  if (!db) return fail(db.error());
  auto stmt = db->prepare("SELECT taskId, name, points FROM activities ORDER BY taskId");
  if (!stmt) return fail(stmt.error());
  // The 3 is the number of columns selected above. The headings passed to printListing follow the
  // same order, so a new column has to be added in all three places.
  auto listing = readListing(*stmt, 3);
  if (!listing) return fail(listing.error());
  printListing({{"TID", "tid", true}, {"NAME", "name", false}, {"POINTS", "points", true}},
               *listing, json);
  return {};
}

}  // namespace tally::admin
