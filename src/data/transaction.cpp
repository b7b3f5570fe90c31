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
  if (!lockBy) lockBy = Pool::Clock::now() + pool->busyTimeout();
  // The turn first: a waiting transaction holds no connection.
  auto turn = pool->awaitWriteTurn(*lockBy);
  if (!turn) return std::unexpected(std::move(turn.error()));
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  int rc;
  {
    const BusyUntil busy(**conn, *lockBy, pool->busyTimeout());
    rc = sqlite3_exec((*conn)->handle, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    util::Error err = sqliteError((*conn)->handle, rc);
    pool->giveBack(*conn);
    return std::unexpected(std::move(err));
  }
  return Transaction(pool, std::make_shared<Pin>(Pin{*conn, 0}), std::move(*turn));
}

std::expected<void, util::Error> Transaction::run(Db& db,
                                                  const std::function<bool(Transaction&)>& body) {
  std::expected<void, util::Error> result;
  const Pool::QueuedWork work = [&db, &body, &result](Pool::Clock::time_point lockBy) {
    auto tx = begin(db, lockBy);
    if (!tx) {
      result = std::unexpected(std::move(tx.error()));
    } else if (!body(*tx)) {
      result = std::unexpected(util::Error{"transaction rolled back"});
    } else if (auto committed = tx->commit(); !committed) {
      result = std::unexpected(std::move(committed.error()));
    }
  };
  if (auto queued = db.pool_->runQueued(work); !queued) return queued;
  return result;
}

Transaction::Transaction(Pool* pool, std::shared_ptr<Pin> pin,
                         std::unique_lock<std::recursive_timed_mutex> turn)
    : pool_(pool), pin_(std::move(pin)), turn_(std::move(turn)) {}

Transaction::Transaction(Transaction&& other) noexcept
    : pool_(other.pool_), pin_(std::move(other.pin_)), turn_(std::move(other.turn_)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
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
  auto core = std::make_shared<const StatementCore>(
      StatementCore{pool_, pool_->newStatementId(), std::string(sql), pin_});
  Conn& conn = *pin_->conn;
  auto stmt = compile(conn, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  conn.compiled.push_back({core->id, core, *stmt, conn.epoch});
  return Statement(std::move(core));
}

std::expected<void, util::Error> Transaction::commit() { return finish("COMMIT"); }

std::expected<void, util::Error> Transaction::rollback() { return finish("ROLLBACK"); }

std::expected<void, util::Error> Transaction::finish(const char* sql) {
  if (!pin_) return std::unexpected(endedError());
  assert(pin_->openResults == 0 && "a result set of the transaction is still open");
  Conn* conn = std::exchange(pin_->conn, nullptr);
  pin_.reset();
  std::expected<void, util::Error> result;
  if (const int rc = sqlite3_exec(conn->handle, sql, nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    result = std::unexpected(sqliteError(conn->handle, rc));
  }
  // A failed COMMIT can leave the transaction open; it must not reach the
  // next user of the connection.
  if (sqlite3_get_autocommit(conn->handle) == 0) {
    sqlite3_exec(conn->handle, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  if (sqlite3_get_autocommit(conn->handle) == 0) {
    pool_->drop(conn);
  } else {
    pool_->giveBack(conn);
  }
  if (turn_.owns_lock()) turn_.unlock();
  return result;
}

}  // namespace tally::data
