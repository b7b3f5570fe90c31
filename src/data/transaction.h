#pragma once
// A transaction on one connection of the pool, pinned for its whole life, so
// that several statements commit or roll back together.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "data/db.h"
#include "util/error.h"

namespace tally::data {

// Opened with BEGIN IMMEDIATE: the write lock is taken at the start (waiting
// up to the busy time-out), so a read followed by a write inside the
// transaction cannot fail on a lock upgrade against another writer. The
// transactions of this process wait for that lock in turn (Pool's write
// turn), held from before BEGIN until the transaction has ended.
//
// One thread only. Statements prepared in it run on its connection; they
// and their result sets must be released and closed before it ends, and
// its statements fail to run afterwards. Destroyed while still open, it
// rolls back. Move-only.
class Transaction {
 public:
  // Takes a connection (opening one if none is idle) and begins, waiting
  // for the write lock until `lockBy` (by default the busy time-out from
  // now). Fails with the opening error or BEGIN's error ("database is
  // locked" once `lockBy` has passed); the connection is then returned.
  static std::expected<Transaction, util::Error> begin(
      Db& db, std::optional<std::chrono::steady_clock::time_point> lockBy = std::nullopt);

  // Begins, runs `body`, and commits when it returns true; rolls back and
  // fails with "transaction rolled back" when it returns false. Fails with
  // begin()'s or commit()'s error; begin() waits for the lock only what is
  // left of the busy time-out counted from this call. The transactions run
  // so queue in this process (Pool::runQueued): `body` may run on the thread
  // of a request that arrived after this one, while this one waits. It must
  // therefore touch nothing of its own thread, such as a request context,
  // and must not abort the request.
  static std::expected<void, util::Error> run(Db& db,
                                              const std::function<bool(Transaction&)>& body);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Compiles `sql` on the transaction's connection. Fails with the compile
  // error, or when the transaction has ended.
  std::expected<Statement, util::Error> prepare(std::string_view sql);

  // Ends the transaction and returns the connection. A failed COMMIT ("database
  // is locked" while readers stay past the busy time-out, ...) rolls back and
  // gives COMMIT's error. Both fail when the transaction has already ended.
  std::expected<void, util::Error> commit();
  std::expected<void, util::Error> rollback();

 private:
  Transaction(Pool* pool, std::shared_ptr<Pin> pin, std::unique_lock<std::recursive_timed_mutex> turn);
  std::expected<void, util::Error> finish(const char* sql);

  Pool* pool_ = nullptr;
  std::shared_ptr<Pin> pin_;  // null once ended
  std::unique_lock<std::recursive_timed_mutex> turn_;  // the write turn, until ended
};

}  // namespace tally::data
