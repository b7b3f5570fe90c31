#include "api/completions.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "api/json_io.h"
#include "api/listing.h"
#include "data/history_rows.h"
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

// Names by member or activity id, as the listing's lookups found them.
using Names = std::unordered_map<std::int64_t, std::string>;

// The entries of a listing whose lookups have all succeeded, each made as the
// reply is written: the member's and the activity's names, and the row's
// time and the points it recorded.
class HistoryEntries {
 public:
  HistoryEntries(const data::HistoryRows& rows, const Names& members, const Names& activities)
      : rows_(rows), members_(members), activities_(activities) {}

  class const_iterator {
   public:
    using value_type = data::historyData;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(data::HistoryRows::const_iterator at, const HistoryEntries* of)
        : at_(at), of_(of) {}
    data::historyData operator*() const {
      data::newHistoryData row = *at_;
      return {of_->members_.at(row.UID), of_->activities_.at(row.TID), std::move(row.Time),
              row.PointsGained};
    }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    data::HistoryRows::const_iterator at_;
    const HistoryEntries* of_ = nullptr;
  };

  bool empty() const { return rows_.empty(); }
  const_iterator begin() const { return {rows_.begin(), this}; }
  const_iterator end() const { return {rows_.end(), this}; }

 private:
  const data::HistoryRows& rows_;
  const Names& members_;
  const Names& activities_;
};

// A historyArray whose entries are made as they are written.
struct HistoryReply {
  std::optional<HistoryEntries> History;
};

template <class R, class F>
requires std::is_same_v<std::remove_const_t<R>, HistoryReply>
void forEachField(R& r, F&& f) { f("history", r.History); }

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
  auto completions = readListing<data::newHistoryData, data::HistoryRows>(*rows);
  frame::checkErr(completions.failed);
  if (!completions.complete) {
    snapshot->end();
    return writeJSON(ctx, 404, completions.rows);
  }

  // Every lookup is made, and has found its row, before the first byte of
  // the reply: a failing one aborts the whole listing.
  Names memberNames;
  Names activityNames;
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
    for (const data::newHistoryData row : *completions.rows) {
      if (!memberNames.contains(row.UID)) {
        data::userData found;
        frame::checkErr(prepared(memberLookup, data::sql::kUserById)->lookup({row.UID}, found));
        memberNames.emplace(row.UID, std::move(found.Name));
      }
      if (!activityNames.contains(row.TID)) {
        data::task found;
        frame::checkErr(
            prepared(activityLookup, data::sql::kActivityById)->lookup({row.TID}, found));
        activityNames.emplace(row.TID, std::move(found.Name));
      }
    }
  }
  snapshot->end();
  std::optional<HistoryEntries> entries;
  if (completions.rows) entries.emplace(*completions.rows, memberNames, activityNames);
  writeJSON(ctx, 200, HistoryReply{std::move(entries)});
}

}  // namespace tally::api
