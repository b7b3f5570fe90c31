#include "data/transaction.h"

#include <cassert>
#include <utility>
#include <vector>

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
    const BusyUntil busy((*conn)->handle, lockBy, pool->busyTimeout());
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
                                                  const std::function<bool(Transaction&)>& body,
                                                  std::size_t bytes) {
  return db.pool_->runQueued(body, bytes);
}

void Transaction::runGroup(Pool& pool, std::span<QueuedWrite* const> group) {
  // A write whose time-out has ended is never run, so never committed: its
  // caller is answered that the database is locked (and may well retry).
  const auto pastDue = [](const QueuedWrite* w) { return Pool::Clock::now() >= w->lockBy; };
  const auto refuseLate = [](QueuedWrite* w) {
    w->result = std::unexpected(util::Error{sqlite3_errstr(SQLITE_BUSY)});
    w->finished = true;
  };
  std::vector<QueuedWrite*> live;
  live.reserve(group.size());
  for (QueuedWrite* w : group) {
    if (pastDue(w)) refuseLate(w);
    else live.push_back(w);
  }
  if (live.empty()) return;
  // The writes are in order of arrival, so the front's time-out ends first.
  auto tx = beginOn(&pool, live.front()->lockBy);
  if (!tx) {
    live.front()->result = std::unexpected(std::move(tx.error()));
    live.front()->finished = true;
    return;
  }
  std::vector<QueuedWrite*> kept;  // bodies whose changes await the COMMIT
  kept.reserve(live.size());
  for (QueuedWrite* w : live) {
    // The bodies before it may have used up what was left of its time-out.
    if (pastDue(w)) {
      refuseLate(w);
      continue;
    }
    bool accepted = false;
    auto marked = tx->exec("SAVEPOINT queued_write");
    if (marked) {
      try {
        accepted = (*w->body)(*tx);
      } catch (...) {
        w->thrown = std::current_exception();
      }
    }
    // The statements the body released serve the next body's compilations.
    if (tx->open()) tx->pin_->conn->sweep();
    if (tx->open() && marked && accepted && tx->exec("RELEASE queued_write")) {
      kept.push_back(w);
      continue;
    }
    w->finished = true;
    w->result = marked ? std::unexpected(util::Error{"transaction rolled back"})
                       : std::unexpected(std::move(marked.error()));
    // A body that failed leaves nothing behind; the others are untouched.
    if (tx->open() &&
        (!marked || (tx->exec("ROLLBACK TO queued_write") && tx->exec("RELEASE queued_write"))))
      continue;
    // The failure ended the transaction, or its changes could not be undone
    // alone: all of the group's go, and the bodies before this one, whose
    // changes went with them, run again in a later group.
    (void)tx->rollback();
    return;
  }
  if (kept.empty()) {
    (void)tx->rollback();
    return;
  }
  // A kept write's time-out may have ended while the others ran: then none is
  // committed; the late ones are refused and the rest run again in a later
  // group. Otherwise the COMMIT waits for readers only until the earliest
  // time-out ends.
  if (pastDue(kept.front())) {
    (void)tx->rollback();
    for (QueuedWrite* w : kept) {
      if (pastDue(w)) refuseLate(w);
    }
    return;
  }
  // The file was replaced while the group ran: its changes would reach the
  // file moved away. Nothing is committed, and the writes run again in a
  // later group, on the file now at the path.
  if (!pool.stillAtPath(*tx->pin_->conn)) {
    (void)tx->rollback();
    return;
  }
  // No write of the group counts as done before its COMMIT has returned.
  auto committed = tx->finish("COMMIT", kept.front()->lockBy);
  for (QueuedWrite* w : kept) {
    w->result = committed;
    w->finished = true;
  }
}

Transaction::Transaction(Pool* pool, std::shared_ptr<Pin> pin, util::OwnedTurn::Held turn)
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
  if (const int rc = conn.step(*stmt); rc != SQLITE_DONE && rc != SQLITE_ROW) {
    result = std::unexpected(sqliteError(conn.handle, rc));
  }
  conn.recycle(*stmt, epoch);
  return result;
}

bool Transaction::open() const { return pin_ && sqlite3_get_autocommit(pin_->conn->handle) == 0; }

std::expected<void, util::Error> Transaction::rollback() { return finish("ROLLBACK"); }

std::expected<void, util::Error> Transaction::finish(
    const char* sql, std::optional<std::chrono::steady_clock::time_point> lockBy) {
  if (!pin_) return std::unexpected(endedError());
  assert(pin_->openResults == 0 && "a result set of the transaction is still open");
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
  if (sqlite3_get_autocommit(conn->handle) == 0) {
    pool_->drop(conn);
  } else {
    pool_->giveBack(conn);
  }
  if (turn_.owns_lock()) turn_.unlock();
  return result;
}

}  // namespace tally::data
