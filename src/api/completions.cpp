#include "api/completions.h"

#include <optional>
#include <string_view>

#include "api/json_io.h"
#include "api/listing.h"
#include "data/statements.h"
#include "data/transaction.h"
#include "frame/abort.h"

namespace tally::api {

namespace {

// The steps of a completion inside `tx`; false when one fails or finds
// nothing to credit (no such member, or a credit beyond the 64-bit range). The statements are released before the caller commits.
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
  // exist: the transaction rolls back unless every step succeeded. It may
  // run on another request's thread (see Transaction::run), and touches only
  // the record bound here.
  const auto recorded = data::Transaction::run(
      db, [&completedTask](data::Transaction& tx) { return recordCompletion(tx, completedTask); });
  if (!recorded) {
    writeJSON(ctx, 304, completedTask);
    return;
  }
  writeJSON(ctx, 200, completedTask);
}

void getHistory(frame::Context& ctx, data::Db& db) {
  auto rows = db.query(data::sql::kAllHistory);
  frame::checkErr(rows);
  // The lookups below run only once the listing no longer holds its read lock.
  auto completions = readListing<data::newHistoryData>(*rows);
  frame::checkErr(completions.failed);
  if (!completions.complete) return writeJSON(ctx, 404, completions.rows);

  data::List<data::historyData> historyRes;
  if (completions.rows) {
    // Each lookup is prepared where the first entry needs it, so a failing
    // preparation fails there, and then serves every later entry: compiling
    // it anew for each entry cost more than the lookup itself. Both are
    // released when the handler ends, the aborts included.
    std::optional<data::Statement> memberLookup;
    std::optional<data::Statement> activityLookup;
    const auto prepared = [&db](std::optional<data::Statement>& lookup, std::string_view sql) {
      if (!lookup) {
        auto stmt = db.prepare(sql);
        frame::checkErr(stmt);
        lookup.emplace(std::move(*stmt));
      }
      return &*lookup;
    };
    for (const data::newHistoryData& row : *completions.rows) {
      data::userData member;
      frame::checkErr(prepared(memberLookup, data::sql::kUserById)->lookup({row.UID}, member));
      data::task activity;
      frame::checkErr(
          prepared(activityLookup, data::sql::kActivityById)->lookup({row.TID}, activity));
      if (!historyRes) historyRes.emplace();
      // The points shown are the activity's as they stand now.
      historyRes->push_back({member.Name, activity.Name, row.Time, activity.Points});
    }
  }
  writeJSON(ctx, 200, data::historyArray{std::move(historyRes)});
}

}  // namespace tally::api
