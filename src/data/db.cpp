#include "data/db.h"

#include <cassert>
#include <cstdio>
#include <mutex>
#include <utility>

#include "data/cell.h"
#include "data/db_pool.h"
#include "util/quote.h"

namespace tally::data {

namespace {

using Core = StatementCore;

// The connection a run of `core` uses: its transaction's, or one from the
// pool, whose set-up waits for a lock at most until `lockBy`.
std::expected<Conn*, util::Error> connFor(
    const Core& core, std::optional<Pool::Clock::time_point> lockBy = std::nullopt) {
  if (!core.pin) return core.pool->acquire(lockBy);
  if (core.pin->conn == nullptr) return std::unexpected(util::Error{"transaction has ended"});
  return core.pin->conn;
}

// Gives a pool connection back when the run that took it returns.
class RunScope {
 public:
  RunScope(const Core& core, Conn* conn) : core_(core), conn_(conn) {}
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;
  ~RunScope() {
    if (conn_ != nullptr && !core_.pin) core_.pool->giveBack(conn_);
  }
  // The caller takes the connection over (a result set holds it).
  Conn* keep() { return std::exchange(conn_, nullptr); }

 private:
  const Core& core_;
  Conn* conn_;
};

// The statement's compiled form on `conn`, compiled there first if needed.
std::expected<sqlite3_stmt*, util::Error> compiledOn(Conn& conn,
                                                     const std::shared_ptr<const Core>& core) {
  if (sqlite3_stmt* stmt = conn.find(core->id)) return stmt;
  auto stmt = compile(conn, core->sql);
  if (stmt) conn.compiled.push_back({core->id, core, *stmt, conn.epoch});
  return stmt;
}

constexpr std::string_view kNoRowsText = "sql: no rows in result set";

util::Error releasedError() { return util::Error{"statement has been released"}; }

std::string scanError(int column, const char* name, const std::string& cause) {
  const std::string quoted = util::quote(name != nullptr ? name : "");
  char head[64];
  std::snprintf(head, sizeof head, "sql: Scan error on column index %d, name ", column);
  return head + quoted + ": " + cause;
}

}  // namespace

// ---- ResultSet ----

ResultSet::ResultSet(Pool* pool, Conn* conn, std::shared_ptr<Pin> pin, sqlite3_stmt* stmt,
                     bool ownsStmt)
    : pool_(pool), conn_(conn), pin_(std::move(pin)), stmt_(stmt), ownsStmt_(ownsStmt) {
  if (pin_) ++pin_->openResults;
}

ResultSet::ResultSet(ResultSet&& other) noexcept
    : pool_(other.pool_),
      conn_(std::exchange(other.conn_, nullptr)),
      pin_(std::move(other.pin_)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      ownsStmt_(other.ownsStmt_),
      epoch_(other.epoch_),
      rowCurrent_(std::exchange(other.rowCurrent_, false)),
      err_(std::move(other.err_)),
      asStored_(std::move(other.asStored_)) {}

ResultSet& ResultSet::operator=(ResultSet&& other) noexcept {
  if (this != &other) {
    close();
    pool_ = other.pool_;
    conn_ = std::exchange(other.conn_, nullptr);
    pin_ = std::move(other.pin_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    ownsStmt_ = other.ownsStmt_;
    epoch_ = other.epoch_;
    rowCurrent_ = std::exchange(other.rowCurrent_, false);
    err_ = std::move(other.err_);
    asStored_ = std::move(other.asStored_);
  }
  return *this;
}

ResultSet::~ResultSet() { close(); }

bool ResultSet::next() {
  if (conn_ == nullptr) return false;
  rowCurrent_ = false;
  const int rc = conn_->step(stmt_);
  if (rc == SQLITE_ROW) {
    rowCurrent_ = true;
    return true;
  }
  if (rc != SQLITE_DONE) {
    err_ = sqliteError(conn_->handle, rc);
    sqlite3_reset(stmt_);
  }
  close();
  return false;
}

std::expected<void, util::Error> ResultSet::readMembers(std::span<const Member> members) {
  if (!rowCurrent_) return std::unexpected(util::Error{"no row is current"});
  assert(conn_ != nullptr && stmt_ != nullptr && "a current row is a row of an open result set");
  const int columns = sqlite3_column_count(stmt_);
  if (static_cast<std::size_t>(columns) != members.size()) {
    char text[96];
    std::snprintf(text, sizeof text, "sql: expected %d destination arguments in Scan, not %zu",
                  columns, members.size());
    return std::unexpected(util::Error{text});
  }
  // The declared types stay as they are for the rows of one run.
  if (asStored_.empty()) {
    asStored_.resize(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i)
      asStored_[static_cast<std::size_t>(i)] = readsAsStored(sqlite3_column_decltype(stmt_, i));
  }
  // Held for the row, the connection's mutex makes each cell's value one
  // that may be read without the mutex taken again for every call.
  sqlite3_mutex* const mu = sqlite3_db_mutex(conn_->handle);
  sqlite3_mutex_enter(mu);
  const struct Leave {
    sqlite3_mutex* mu;
    ~Leave() { sqlite3_mutex_leave(mu); }
  } leave{mu};
  for (int i = 0; i < columns; ++i) {
    // An integer into an integer member and a text into a text member, of a
    // column that reads as stored: the conversion would copy them unchanged.
    if (asStored_[static_cast<std::size_t>(i)]) {
      sqlite3_value* const cell = sqlite3_column_value(stmt_, i);
      const int type = sqlite3_value_type(cell);
      if (auto* const* n = std::get_if<std::int64_t*>(&members[i]); n && type == SQLITE_INTEGER) {
        **n = sqlite3_value_int64(cell);
        continue;
      }
      if (auto* const* t = std::get_if<std::string*>(&members[i]); t && type == SQLITE_TEXT) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(cell));
        const auto len = static_cast<std::size_t>(sqlite3_value_bytes(cell));
        (*t)->assign(p != nullptr ? p : "", len);
        continue;
      }
    }
    auto converted = std::visit(
        [&](auto* member) { return convertInto(readCell(stmt_, i), *member); }, members[i]);
    if (!converted) {
      return std::unexpected(
          util::Error{scanError(i, sqlite3_column_name(stmt_, i), converted.error().text)});
    }
  }
  return {};
}

void ResultSet::close() {
  if (conn_ == nullptr) return;
  if (ownsStmt_) {
    conn_->recycle(stmt_, epoch_);
  } else {
    sqlite3_reset(stmt_);
  }
  stmt_ = nullptr;
  rowCurrent_ = false;
  // Its connection goes back to where it came from: the transaction or
  // snapshot that lent it, else the pool.
  assert((pin_ != nullptr || pool_ != nullptr) &&
         "an open result set knows its connection's owner");
  if (pin_) {
    assert(pin_->openResults > 0 && "every open result set of a pin is counted");
    --pin_->openResults;
    pin_.reset();
  } else {
    pool_->giveBack(conn_);
  }
  conn_ = nullptr;
}

// ---- Statement ----

Statement::Statement(std::shared_ptr<const StatementCore> core) : core_(std::move(core)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

Statement::~Statement() { release(); }

std::expected<RunResult, util::Error> Statement::run(std::initializer_list<Arg> args) const {
  if (!core_) return std::unexpected(releasedError());
  // A write waits for locks at most the busy time-out counted from here, its
  // connection's set-up included.
  const auto lockBy = Pool::Clock::now() + core_->pool->busyTimeout();
  auto conn = connFor(*core_, lockBy);
  if (!conn) return std::unexpected(std::move(conn.error()));
  RunScope scope(*core_, *conn);
  sqlite3* db = (*conn)->handle;
  auto stmt = compiledOn(**conn, core_);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = bindArgs(db, *stmt, args); !bound) return std::unexpected(bound.error());
  // A write outside a transaction waits for this process's write turn too,
  // and then for the lock only what is left of its busy time-out.
  Pool::WriteTurn turn;
  std::optional<BusyUntil> busy;
  if (!core_->pin && sqlite3_stmt_readonly(*stmt) == 0) {
    Pool& pool = *core_->pool;
    auto awaited = pool.awaitWriteTurn(lockBy);
    if (!awaited) {
      sqlite3_reset(*stmt);
      sqlite3_clear_bindings(*stmt);
      return std::unexpected(std::move(awaited.error()));
    }
    turn = std::move(*awaited);
    busy.emplace((*conn)->handle, lockBy, pool.busyTimeout());
  }
  const int rc = (*conn)->step(*stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW && rc != SQLITE_OK) {
    util::Error err = sqliteError(db, rc);
    sqlite3_reset(*stmt);
    sqlite3_clear_bindings(*stmt);
    return std::unexpected(std::move(err));
  }
  const RunResult result{sqlite3_last_insert_rowid(db), sqlite3_changes64(db)};
  // A statement that stopped on a row would keep its read lock while idle.
  sqlite3_reset(*stmt);
  return result;
}

std::expected<ResultSet, util::Error> Statement::query(std::initializer_list<Arg> args) const {
  if (!core_) return std::unexpected(releasedError());
  auto conn = connFor(*core_);
  if (!conn) return std::unexpected(std::move(conn.error()));
  RunScope scope(*core_, *conn);
  auto stmt = compiledOn(**conn, core_);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = bindArgs((*conn)->handle, *stmt, args); !bound) {
    return std::unexpected(bound.error());
  }
  return ResultSet(core_->pin ? nullptr : core_->pool, scope.keep(), core_->pin, *stmt, false);
}

std::expected<void, util::Error> Statement::lookupMembers(std::initializer_list<Arg> args,
                                                          std::span<const Member> members) const {
  auto rows = query(args);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (!rows->next()) {
    if (rows->err()) return std::unexpected(*rows->err());
    return std::unexpected(util::Error{std::string(kNoRowsText)});
  }
  auto read = rows->readMembers(members);
  rows->close();
  return read;
}

void Statement::release() {
  if (!core_) return;
  Pool* pool = core_->pool;
  const std::uint64_t id = core_->id;
  // Expiring the owner token first lets busy connections discard the
  // compiled form when they are returned; idle ones are handled here.
  core_.reset();
  pool->discard(id);
}

bool isNoRows(const util::Error& err) { return err.text == kNoRowsText; }

// ---- Db ----

Db::Db(std::string path, std::size_t maxIdle, std::chrono::milliseconds busyTimeout)
    : pool_(std::make_unique<Pool>(std::move(path), maxIdle, busyTimeout)) {
  // SQLite counts every allocation under one process-wide mutex unless told
  // not to; the service never reads the counts, and request threads would
  // queue on it. Only possible before the library's first use: a handle
  // made later (as in tests) leaves the setting as it is.
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

Db::~Db() = default;

std::expected<ResultSet, util::Error> Db::query(std::string_view sql) {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto stmt = compile(**conn, sql);
  if (!stmt) {
    pool_->giveBack(*conn);
    return std::unexpected(std::move(stmt.error()));
  }
  ResultSet rows(pool_.get(), *conn, nullptr, *stmt, true);
  rows.epoch_ = (*conn)->epoch;
  return rows;
}

std::expected<Statement, util::Error> Db::prepare(std::string_view sql) {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto core = std::make_shared<const Core>(
      Core{pool_.get(), pool_->newStatementId(), std::string(sql), nullptr});
  auto stmt = compiledOn(**conn, core);
  pool_->giveBack(*conn);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return Statement(std::move(core));
}

Db::Probe Db::probe() const { return pool_->probe(); }

}  // namespace tally::data
