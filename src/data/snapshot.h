#pragma once
// A read transaction on one connection of the pool, held for its whole life,
// so that every statement run in it sees one state of the file.

#include <expected>
#include <memory>
#include <string_view>

#include "data/db.h"
#include "util/error.h"

namespace tally::data {

// Opened with a deferred BEGIN: the read lock is taken by its first query,
// waiting up to the busy time-out as any read does, and held until the
// snapshot ends. A writer of another connection can still prepare its
// changes meanwhile, but its commit waits for the end, so a snapshot is
// meant for the few milliseconds of one request, not for longer.
//
// The connection is taken from the pool once, and so is tested once for a
// moved or replaced file. One thread only. Statements prepared and result
// sets opened in it run on its connection; they must be released and closed
// before it ends, and its statements fail to run afterwards. Destroyed while
// open, it ends. Move-only.
class Snapshot {
 public:
  // Takes a connection (opening one if none is idle) and begins. Fails with
  // the opening error or BEGIN's; the connection is then returned.
  static std::expected<Snapshot, util::Error> begin(Db& db);

  Snapshot(Snapshot&& other) noexcept;
  Snapshot& operator=(Snapshot&& other) noexcept;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot();

  // As Db::query and Db::prepare, on the snapshot's connection. Fail with
  // the compile error, or when the snapshot has ended.
  std::expected<ResultSet, util::Error> query(std::string_view sql);
  std::expected<Statement, util::Error> prepare(std::string_view sql);

  // Ends the read transaction and returns the connection. Ending an ended
  // snapshot does nothing.
  void end();

 private:
  Snapshot(Pool* pool, std::shared_ptr<Pin> pin);

  Pool* pool_ = nullptr;
  std::shared_ptr<Pin> pin_;  // null once ended
};

}  // namespace tally::data
