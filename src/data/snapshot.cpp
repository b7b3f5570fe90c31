/*
 * Pins one pooled connection inside a read transaction and runs queries and prepared statements on
 * it until end() closes the transaction and gives the connection up. The Pin made by begin() is
 * shared with the result sets and statements handed out. A null pin_ marks a snapshot that has
 * ended or been moved from, so query(), prepare() and end() test it first.
 */
#include "data/snapshot.h"

#include <cassert>
#include <utility>

#include "data/db_pool.h"

namespace tally::data {

namespace {

util::Error endedError() { return util::Error{"snapshot has ended"}; }

}  // namespace

std::expected<Snapshot, util::Error> Snapshot::begin(Db& db) {
  Pool* pool = db.pool_.get();
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (const int rc = sqlite3_exec((*conn)->handle, "BEGIN", nullptr, nullptr, nullptr);
      rc != SQLITE_OK) {
    // The error is read before the connection goes back, since its next user could overwrite the
    // message.
    util::Error err = sqliteError((*conn)->handle, rc);
    pool->giveBack(*conn);
    return std::unexpected(std::move(err));
  }
  return Snapshot(pool, std::make_shared<Pin>(Pin{*conn, 0}));
}

Snapshot::Snapshot(Pool* pool, std::shared_ptr<Pin> pin) : pool_(pool), pin_(std::move(pin)) {}

// Moving empties other.pin_, so the source's destructor finds nothing to end.
Snapshot::Snapshot(Snapshot&& other) noexcept : pool_(other.pool_), pin_(std::move(other.pin_)) {}

Snapshot& Snapshot::operator=(Snapshot&& other) noexcept {
  if (this != &other) {
    // The snapshot held so far must end here, or overwriting pin_ would lose its connection to the
    // pool.
    end();
    pool_ = other.pool_;
    pin_ = std::move(other.pin_);
  }
  return *this;
}

Snapshot::~Snapshot() { end(); }

std::expected<ResultSet, util::Error> Snapshot::query(std::string_view sql) {
  if (!pin_) return std::unexpected(endedError());
  Conn& conn = *pin_->conn;
  auto stmt = compile(conn, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  ResultSet rows(nullptr, &conn, pin_, *stmt, true);
  rows.epoch_ = conn.epoch;
  return rows;
}

std::expected<Statement, util::Error> Snapshot::prepare(std::string_view sql) {
  if (!pin_) return std::unexpected(endedError());
  return preparePinned(*pool_, pin_, sql);
}

void Snapshot::end() {
  if (!pin_) return;
  assert(pin_->openResults == 0 && "a result set of the snapshot is still open");
  // Clearing conn inside the shared Pin means anyone still holding the Pin finds no connection.
  Conn* conn = std::exchange(pin_->conn, nullptr);
  pin_.reset();
  // Only read: ending it cannot lose anything, whatever the outcome. A
  // connection that stays inside a transaction must not reach its next user.
  sqlite3_exec(conn->handle, "COMMIT", nullptr, nullptr, nullptr);
  // Autocommit reads 0 while a transaction is open, so 0 here means the COMMIT did not end it.
  if (sqlite3_get_autocommit(conn->handle) == 0) {
    sqlite3_exec(conn->handle, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  if (sqlite3_get_autocommit(conn->handle) == 0) {
    pool_->drop(conn);
  } else {
    pool_->giveBack(conn);
  }
}

}  // namespace tally::data
