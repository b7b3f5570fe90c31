// The activity commands: add-activity, add-reward, edit-activity,
// remove-activity and list-activities. A reward is an activity worth minus
// its cost, so that the service, which credits any whole number, spends it.

#include "admin_commands.h"
#include "admin_lookup.h"
#include "admin_output.h"

namespace tally::admin {
namespace {

namespace fs = std::filesystem;

// An empty value gives words that fit in front of "points", so valueText reads "no whole number of
// points".
std::string pointsText(const std::optional<std::int64_t>& points) {
  return points ? std::to_string(*points) : "no whole number of";
}

// The cost of a reward worth `points` (below 0), also for the lowest 64-bit
// value, whose negation has no 64-bit signed form.
std::string costText(std::int64_t points) {
  // Unsigned subtraction wraps modulo 2^64, so -30 gives 30 and -9223372036854775808 gives
  // 9223372036854775808, where signed negation would overflow.
  return std::to_string(0 - static_cast<std::uint64_t>(points));
}

}  // namespace

namespace {

// Does the work of addActivity and addReward. The sign of `points` decides what the row is, while
// `what` is just the noun in the printed line. The name check and the insert share one
// transaction, and a failure at any step returns before the commit.
Outcome insertActivity(const fs::path& dbPath, std::string_view name, std::int64_t points,
                       const std::string& what) {
  auto db = Database::openExisting(dbPath);
  if (!db) return fail(db.error());
  auto tx = Transaction::begin(*db);
  if (!tx) return fail(tx.error());
  // The new row has no taskId yet, so no row is passed as an exception; editActivity passes the
  // tid of the row it renames.
  if (auto free = activityNameFree(*db, name, std::nullopt); !free) return free;
  auto stmt = db->prepare("INSERT INTO activities (name, points) VALUES (?, ?)");
  if (!stmt) return fail(stmt.error());
  // Both binds run while the list is built, before the loop looks at the first result. A failure
  // in either one still returns before the step.
  for (auto bound : {stmt->bind(1, name), stmt->bind(2, points)}) {
    if (!bound) return fail(bound.error());
  }
  if (auto done = stmt->step(); !done) return fail(done.error());
  // The insert names no taskId, so SQLite picks it. It is fetched before anything else can insert
  // on this connection.
  const std::int64_t tid = db->lastInsertId();
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  // Printed after the commit, so a failed commit reports no added row. A reward stored as -30
  // reads "costs 30 points".
  print("added " + what + " " + std::to_string(tid) + ": " + shown(name) + " (" +
        (points < 0 ? "costs " + costText(points) : std::to_string(points)) + " points)");
  return {};
}

// How an activity's value reads: "10 points", or "costs 30 points".
std::string valueText(const std::optional<std::int64_t>& points) {
  // Tests for a value before its sign; an empty one falls through to pointsText.
  if (points && *points < 0) return "costs " + costText(*points) + " points";
  return pointsText(points) + " points";
}

}  // namespace

Outcome addActivity(const fs::path& dbPath, std::string_view name, std::int64_t points) {
  return insertActivity(dbPath, name, points, "activity");
}

Outcome addReward(const fs::path& dbPath, std::string_view name, std::int64_t cost) {
  // A cost of 30 is stored as -30. The negative sign is the whole mark of a reward, as the insert
  // writes no separate kind.
  return insertActivity(dbPath, name, -cost, "reward");
}

// An option left out keeps the stored value. The row is read, checked and updated inside one
// transaction, and all refusals come before the UPDATE.
Outcome editActivity(const fs::path& dbPath, std::int64_t tid, std::optional<std::string> name,
                     std::optional<std::int64_t> points, std::optional<std::int64_t> cost) {
  auto db = Database::openExisting(dbPath);
  if (!db) return fail(db.error());
  auto tx = Transaction::begin(*db);
  if (!tx) return fail(tx.error());
  auto activity = activityById(*db, tid);
  if (!activity) return std::unexpected(activity.error());
  // listActivities knows this row by its name together with 0 points, so a change to either would
  // make it an ordinary activity or a reward.
  if (isAdjustment(*activity)) {
    return fail("activity " + std::to_string(tid) +
                " records point adjustments; its name and points stay as they are");
  }
  // The stored row, not the option given, decides the kind, and a mismatched option is refused
  // before its value is used.
  const bool reward = isReward(*activity);
  if (reward && points) {
    return fail("activity " + std::to_string(tid) + " is a reward; change its cost with --cost");
  }
  if (!reward && cost) {
    return fail("activity " + std::to_string(tid) +
                " is not a reward; change its points with --points");
  }
  if (name) {
    if (auto free = activityNameFree(*db, *name, tid); !free) return free;
  }
  // From here on `points` holds the new value whichever option was given. Nothing is overwritten:
  // the checks above let a cost through only for a reward, and a reward only without points.
  if (cost) points = -*cost;
  const std::string newName = name.value_or(activity->name);
  // Guards the dereference below: a rename alone has no number to write when the stored points are
  // not a whole number.
  if (!points && !activity->points) {
    return fail("activity " + std::to_string(tid) +
                " has no whole-number points value; give --points");
  }
  const std::int64_t newPoints = points ? *points : *activity->points;
  // An empty stored value compares unequal to any number, so a row whose points were no whole
  // number goes on to the update.
  if (newName == activity->name && activity->points == newPoints) {
    print("activity " + std::to_string(tid) + " is already " + shown(newName) + " (" +
          valueText(newPoints) + "); nothing was changed");
    return {};
  }
  // The history keeps the points each completion gained.
  auto stmt = db->prepare("UPDATE activities SET name=?, points=? WHERE taskId=?");
  if (!stmt) return fail(stmt.error());
  for (auto bound : {stmt->bind(1, newName), stmt->bind(2, newPoints), stmt->bind(3, tid)}) {
    if (!bound) return fail(bound.error());
  }
  if (auto done = stmt->step(); !done) return fail(done.error());
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  // `activity` still holds what was read before the update, which gives the old half of the
  // message.
  print("changed activity " + std::to_string(tid) + ": " + shown(activity->name) + " (" +
        valueText(activity->points) + ") is now " + shown(newName) + " (" + valueText(newPoints) +
        ")");
  return {};
}

Outcome removeActivity(const fs::path& dbPath, std::int64_t tid) {
  auto db = Database::openExisting(dbPath);
  if (!db) return fail(db.error());
  auto tx = Transaction::begin(*db);
  if (!tx) return fail(tx.error());
  auto activity = activityById(*db, tid);
  if (!activity) return std::unexpected(activity.error());
  // Counted in the same transaction as the delete, which goes ahead only at zero.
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

Outcome listActivities(const fs::path& dbPath, bool json) {
  auto db = Database::openExisting(dbPath);
  if (!db) return fail(db.error());
  // The typeof test keeps a stored -1.5 from counting as a reward. Column 3 is the cost, column 4
  // the kind.
  auto stmt = db->prepare(
      "SELECT taskId, name, points, -points, CASE WHEN typeof(points)='integer' AND points<0 THEN "
      "'reward' WHEN name=? AND points IS 0 THEN 'adjustment' ELSE 'activity' END "
      "FROM activities ORDER BY taskId");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, std::string_view(kAdjustmentActivity)); !bound) {
    return fail(bound.error());
  }
  // The 5 matches the columns selected above; the indexes below rely on their order.
  auto listing = readListing(*stmt, 5);
  if (!listing) return fail(listing.error());
  if (json) {
    Listing all;
    for (auto values : listing->json) {
      // Drops the negated points from a copy of the row, leaving tid, name, points and kind in the
      // order of the headings.
      values.erase(values.begin() + 3);
      all.json.push_back(std::move(values));
    }
    printListing(
        {{"", "tid", true}, {"", "name", false}, {"", "points", true}, {"", "kind", false}}, all,
        true);
    return {};
  }
  Listing activities, rewards;
  for (std::size_t i = 0; i < listing->text.size(); ++i) {
    const auto& row = listing->text[i];
    // A reward shows column 3, so -30 appears as a cost of 30; other rows, adjustments included,
    // show column 2 as stored.
    if (row[4] == "reward") {
      rewards.text.push_back({row[0], row[1], row[3]});
    } else {
      activities.text.push_back({row[0], row[1], row[2]});
    }
  }
  printListing({{"TID", "tid", true}, {"NAME", "name", false}, {"POINTS", "points", true}},
               activities, false);
  // The activities table is printed even without rows, the rewards table only when there are some.
  if (!rewards.text.empty()) {
    print("");
    print("Rewards (completing one spends its cost):");
    printListing({{"TID", "tid", true}, {"NAME", "name", false}, {"COST", "cost", true}}, rewards,
                 false);
  }
  return {};
}

}  // namespace tally::admin
