#pragma once
// A transaction on one connection of the pool, pinned for its whole life, so
// that several statements commit or roll back together.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "data/db.h"
#include "util/error.h"
#include "util/owned_turn.h"

namespace tally::data {

class Pool;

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

  // Runs `body` in a transaction and commits when it returns true; fails
  // with "transaction rolled back" when it returns false, and with BEGIN's
  // or COMMIT's error. The writes so run queue in this process
  // (WriteQueue) and run in groups, one transaction for the whole group
  // and a savepoint for each body: `body` may run on the thread of another
  // request, while this one waits, beside the bodies of others. It must
  // therefore touch nothing of its own thread, such as a request context,
  // must not abort the request, and must leave the transaction open: it
  // neither commits nor rolls back. `bytes`: about what the body writes,
  // counted toward the group's bound (kMaxGroupBytes). begin() waits for the
  // lock only what is left of the busy time-out counted from this call; the
  // call returns once its group's COMMIT has returned.
  static std::expected<void, util::Error> run(Db& db, const std::function<bool(Transaction&)>& body,
                                              std::size_t bytes = 0);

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
  // The queue runs its groups of writes in one transaction each, a
  // savepoint for each write.
  friend class WriteQueue;

  Transaction(Pool* pool, std::shared_ptr<Pin> pin, util::OwnedTurn::Held turn);
  static std::expected<Transaction, util::Error> beginOn(
      Pool* pool, std::chrono::steady_clock::time_point lockBy);
  // Runs `sql` (COMMIT or ROLLBACK) and ends the transaction; with `lockBy`,
  // `sql` waits for a lock held elsewhere only until then.
  std::expected<void, util::Error> finish(
      const char* sql, std::optional<std::chrono::steady_clock::time_point> lockBy = std::nullopt);
  // Runs `sql` on the open transaction's connection; SQLite's error on failure.
  std::expected<void, util::Error> exec(const char* sql);
  // Whether the connection is still inside the transaction: a failing step
  // (a full disk, an I/O error) can end it as a whole.
  bool open() const;

  Pool* pool_ = nullptr;
  std::shared_ptr<Pin> pin_;    // null once ended
  util::OwnedTurn::Held turn_;  // the write turn, until ended
};

}  // namespace tally::data
