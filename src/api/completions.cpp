#include "api/completions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/json_io.h"
#include "api/listing.h"
#include "data/snapshot.h"
#include "data/statements.h"
#include "data/transaction.h"
#include "frame/abort.h"

namespace tally::api {

namespace {

// The steps of a completion inside `tx`; false when one fails or finds
// nothing to credit (no such member, or a credit beyond the 64-bit range). The statements are
// released before the caller commits.
bool recordCompletion(data::Transaction& tx, const data::newHistoryData& c) {
  auto activity = tx.prepare(data::sql::kActivityById);
  data::task found;
  if (!activity || !activity->lookup({c.TID}, found)) return false;
  auto insert = tx.prepare(data::sql::kInsertHistory);
  if (!insert || !insert->run({c.UID, c.TID, c.Time, c.PointsGained})) return false;
  auto credit = tx.prepare(data::sql::kCreditUser);
  if (!credit) return false;
  const auto credited = credit->run({c.PointsGained, c.UID});
  return credited && credited->changes > 0;
}

}  // namespace

void completeTask(frame::Context& ctx, data::Db& db) {
  data::newHistoryData completedTask;
  if (!bindJSON(ctx, completedTask)) {
    writeJSON(ctx, 400, completedTask);
    return;
  }
  // A history row without its credit, or a credit for nobody, must not
  // exist: the completion's changes roll back unless every step succeeded,
  // and 200 goes out only once they are committed. It may run on another
  // request's thread, with other completions (see Transaction::run), and
  // touches only the record bound here.
  const auto recorded = data::Transaction::run(
      db, [&completedTask](data::Transaction& tx) { return recordCompletion(tx, completedTask); },
      sizeof completedTask + completedTask.Time.size());
  if (!recorded) {
    writeJSON(ctx, 304, completedTask);
    return;
  }
  writeJSON(ctx, 200, completedTask);
}

void getHistory(frame::Context& ctx, data::Db& db) {
  // The listing and its lookups read one state of the file, on one
  // connection; the read lock is let go before the reply is written.
  auto snapshot = data::Snapshot::begin(db);
  frame::checkErr(snapshot);
  auto rows = snapshot->query(data::sql::kAllHistory);
  frame::checkErr(rows);
  auto completions = readListing<data::newHistoryData>(*rows);
  frame::checkErr(completions.failed);
  if (!completions.complete) {
    snapshot->end();
    return writeJSON(ctx, 404, completions.rows);
  }

  data::List<data::historyData> historyRes;
  if (completions.rows) {
    // Each lookup is prepared where the first entry needs it, so a failing
    // preparation fails there, and then serves every later entry: compiling
    // it anew for each entry cost more than the lookup itself. Both are
    // released before the snapshot ends, the aborts included.
    std::optional<data::Statement> memberLookup;
    std::optional<data::Statement> activityLookup;
    const auto prepared = [&snapshot](std::optional<data::Statement>& lookup,
                                      std::string_view sql) {
      if (!lookup) {
        auto stmt = snapshot->prepare(sql);
        frame::checkErr(stmt);
        lookup.emplace(std::move(*stmt));
      }
      return &*lookup;
    };
    // Within one snapshot a lookup of the same id always finds the same row,
    // so each member and activity is looked up once per listing.
    std::unordered_map<std::int64_t, std::string> memberNames;
    std::unordered_map<std::int64_t, data::task> activities;
    for (const data::newHistoryData& row : *completions.rows) {
      auto member = memberNames.find(row.UID);
      if (member == memberNames.end()) {
        data::userData found;
        frame::checkErr(prepared(memberLookup, data::sql::kUserById)->lookup({row.UID}, found));
        member = memberNames.emplace(row.UID, std::move(found.Name)).first;
      }
      auto activity = activities.find(row.TID);
      if (activity == activities.end()) {
        data::task found;
        frame::checkErr(
            prepared(activityLookup, data::sql::kActivityById)->lookup({row.TID}, found));
        activity = activities.emplace(row.TID, std::move(found)).first;
      }
      if (!historyRes) historyRes.emplace();
      // The points shown are the activity's as they stand now.
      historyRes->push_back(
          {member->second, activity->second.Name, row.Time, activity->second.Points});
    }
  }
  snapshot->end();
  writeJSON(ctx, 200, data::historyArray{std::move(historyRes)});
}

}  // namespace tally::api
