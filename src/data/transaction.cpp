/*
 * Begins, runs and ends a write transaction on one pooled connection. beginOn() takes the
 * process's write turn, then a connection, then SQLite's write lock, and every way of ending goes
 * through finish(), which gives them up again. pin_ is shared with the statements prepared here
 * and is null once the transaction has ended, which is what the methods test first.
 */
#include "data/transaction.h"

#include <cassert>
#include <utility>

#include "data/db_pool.h"

namespace tally::data {

namespace {

util::Error endedError() { return util::Error{"transaction has ended"}; }

}  // namespace

std::expected<Transaction, util::Error> Transaction::begin(
    Db& db, std::optional<std::chrono::steady_clock::time_point> lockBy) {
  Pool* pool = db.pool_.get();
  return beginOn(pool, lockBy.value_or(Pool::Clock::now() + pool->busyTimeout()));
}

std::expected<Transaction, util::Error> Transaction::beginOn(
    Pool* pool, std::chrono::steady_clock::time_point lockBy) {
  // The turn first: a waiting transaction holds no connection.
  auto turn = pool->awaitWriteTurn(lockBy);
  if (!turn) return std::unexpected(std::move(turn.error()));
  auto conn = pool->acquire(lockBy);
  if (!conn) return std::unexpected(std::move(conn.error()));
  int rc;
  {
    // The guard covers BEGIN alone and is gone before the connection is passed on.
    const BusyUntil busy((*conn)->handle, lockBy, pool->busyTimeout());
    rc = sqlite3_exec((*conn)->handle, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    // The message is read from the connection, so it must be built before another user can get the
    // handle.
    util::Error err = sqliteError((*conn)->handle, rc);
    pool->giveBack(*conn);
    return std::unexpected(std::move(err));
  }
  return Transaction(pool, std::make_shared<Pin>(Pin{*conn, 0}), std::move(*turn));
}

std::expected<void, util::Error> Transaction::run(Db& db,
                                                  const std::function<bool(Transaction&)>& body,
                                                  std::size_t bytes) {
  return db.pool_->writes().run(body, bytes);
}

Transaction::Transaction(Pool* pool, std::shared_ptr<Pin> pin, util::OwnedTurn::Held turn)
    : pool_(pool), pin_(std::move(pin)), turn_(std::move(turn)) {}

// Moving empties other.pin_, so the destructor of the moved-from object rolls nothing back.
Transaction::Transaction(Transaction&& other) noexcept
    : pool_(other.pool_), pin_(std::move(other.pin_)), turn_(std::move(other.turn_)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    // The old transaction must end while its own connection and turn are still in place, before
    // they are overwritten.
    if (pin_) finish("ROLLBACK");
    pool_ = other.pool_;
    pin_ = std::move(other.pin_);
    turn_ = std::move(other.turn_);
  }
  return *this;
}

Transaction::~Transaction() {
  if (pin_) finish("ROLLBACK");
}

std::expected<Statement, util::Error> Transaction::prepare(std::string_view sql) {
  if (!pin_) return std::unexpected(endedError());
  return preparePinned(*pool_, pin_, sql);
}

std::expected<void, util::Error> Transaction::commit() { return finish("COMMIT"); }

std::expected<void, util::Error> Transaction::exec(const char* sql) {
  if (!pin_) return std::unexpected(endedError());
  Conn& conn = *pin_->conn;
  // Kept compiled on the connection: a group runs these for every write.
  const std::uint64_t epoch = conn.epoch;
  auto stmt = compile(conn, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::expected<void, util::Error> result;
  // One step is enough for the savepoint commands run here; a returned row also counts as success
  // and is not read.
  if (const int rc = conn.step(*stmt); rc != SQLITE_DONE && rc != SQLITE_ROW) {
    result = std::unexpected(sqliteError(conn.handle, rc));
  }
  conn.recycle(*stmt, epoch);
  return result;
}

// SQLite can roll back by itself after an error and leave pin_ set, so autocommit is asked too.
// finish() is still needed then to return the connection.
bool Transaction::open() const { return pin_ && sqlite3_get_autocommit(pin_->conn->handle) == 0; }

std::expected<void, util::Error> Transaction::rollback() { return finish("ROLLBACK"); }

std::expected<void, util::Error> Transaction::finish(
    const char* sql, std::optional<std::chrono::steady_clock::time_point> lockBy) {
  if (!pin_) return std::unexpected(endedError());
  assert(pin_->openResults == 0 && "a result set of the transaction is still open");
  // Clearing the shared pin, not just this pointer to it, cuts off statements that outlive the
  // transaction before the connection goes to someone else.
  Conn* conn = std::exchange(pin_->conn, nullptr);
  pin_.reset();
  std::expected<void, util::Error> result;
  {
    std::optional<BusyUntil> bounded;
    if (lockBy) bounded.emplace(conn->handle, *lockBy, pool_->busyTimeout());
    if (const int rc = sqlite3_exec(conn->handle, sql, nullptr, nullptr, nullptr);
        rc != SQLITE_OK) {
      result = std::unexpected(sqliteError(conn->handle, rc));
    }
  }
  // A failed COMMIT can leave the transaction open; it must not reach the
  // next user of the connection.
  if (sqlite3_get_autocommit(conn->handle) == 0) {
    sqlite3_exec(conn->handle, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  // Still inside a transaction after the extra ROLLBACK, the connection cannot be reused and is
  // dropped. Otherwise it goes back to the pool, even when result carries COMMIT's error.
  if (sqlite3_get_autocommit(conn->handle) == 0) {
    pool_->drop(conn);
  } else {
    pool_->giveBack(conn);
  }
  // The turn is released last, so the next writer starts only after this transaction's connection
  // has been dealt with.
  if (turn_.owns_lock()) turn_.unlock();
  return result;
}

}  // namespace tally::data
