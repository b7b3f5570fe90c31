#include "data/db_pool.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <vector>

#include <sys/stat.h>

#include "data/busy_wait.h"
#include "util/wake_word.h"

namespace tally::data {

namespace {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;

// Compiled forms a connection keeps for reuse: more than the service's
// statement texts.
constexpr std::size_t kMaxKept = 16;

// Run in this order on every new connection, the first with the busy time-out.
constexpr const char* kBusyTimeoutSetting = "PRAGMA busy_timeout = %d;";
constexpr const char* kSettings[] = {
    "PRAGMA locking_mode = NORMAL;",
    "PRAGMA synchronous = NORMAL;",
};

// On a WAL file NORMAL syncs only at checkpoints, so a power cut could take
// back commits already acknowledged; FULL syncs the log at every commit (one
// sync per group of queued writes). A rollback-journal file keeps the
// settings above, which already sync at every commit.
constexpr const char* kWalSynchronous = "PRAGMA synchronous = FULL;";

// Whether the connection's file is in WAL mode. Asked after the settings,
// which have read the file's header.
bool inWalMode(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr) != SQLITE_OK) return false;
  const bool wal =
      sqlite3_step(stmt) == SQLITE_ROW &&
      sqlite3_stricmp(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal") == 0;
  sqlite3_finalize(stmt);
  return wal;
}

util::Error lockedError() { return util::Error{sqlite3_errstr(SQLITE_BUSY)}; }

// The file at `path` now.
FileId fileAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

// Whether the file that `db` opened is no longer the one at its path.
bool openedFileHasMoved(sqlite3* db) {
  int moved = 0;
  return sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
         moved != 0;
}

}  // namespace

std::expected<sqlite3_stmt*, util::Error> compile(Conn& conn, std::string_view sql) {
  for (auto it = conn.kept.begin(); it != conn.kept.end(); ++it) {
    if (sql == sqlite3_sql(*it)) {
      sqlite3_stmt* stmt = *it;
      conn.kept.erase(it);
      return stmt;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v2(conn.handle, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    util::Error err = sqliteError(conn.handle, rc);
    conn.forget();
    return std::unexpected(std::move(err));
  }
  if (stmt == nullptr) return std::unexpected(util::Error{"empty statement text"});
  return stmt;
}

std::expected<Statement, util::Error> preparePinned(Pool& pool, std::shared_ptr<Pin> pin,
                                                    std::string_view sql) {
  Conn& conn = *pin->conn;
  auto core = std::make_shared<const StatementCore>(
      StatementCore{&pool, pool.newStatementId(), std::string(sql), std::move(pin)});
  auto stmt = compile(conn, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  conn.compiled.push_back({core->id, core, *stmt, conn.epoch});
  return Statement(std::move(core));
}

std::expected<void, util::Error> bindArgs(sqlite3* db, sqlite3_stmt* stmt,
                                          std::initializer_list<Arg> args) {
  sqlite3_reset(stmt);
  int pos = 1;
  for (const Arg& arg : args) {
    int rc;
    if (const auto* i = std::get_if<std::int64_t>(&arg)) {
      rc = sqlite3_bind_int64(stmt, pos, *i);
    } else {
      const std::string_view s = std::get<std::string_view>(arg);
      // A null pointer would bind NULL; an empty text must stay a text.
      rc = sqlite3_bind_text(stmt, pos, s.data() != nullptr ? s.data() : "",
                             static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) {
      util::Error err = sqliteError(db, rc);
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      return std::unexpected(std::move(err));
    }
    ++pos;
  }
  return {};
}

sqlite3_stmt* Conn::find(std::uint64_t id) const {
  for (const Compiled& c : compiled) {
    if (c.statementId == id) return c.stmt;
  }
  return nullptr;
}

void Conn::sweep() {
  std::erase_if(compiled, [this](const Compiled& c) {
    if (!c.owner.expired()) return false;
    recycle(c.stmt, c.epoch);
    return true;
  });
}

void Conn::recycle(sqlite3_stmt* stmt, std::uint64_t compiledIn) {
  sqlite3_reset(stmt);
  if (compiledIn != epoch || kept.size() >= kMaxKept) {
    sqlite3_finalize(stmt);
    return;
  }
  sqlite3_clear_bindings(stmt);
  kept.push_back(stmt);
}

void Conn::forget() {
  for (sqlite3_stmt* stmt : kept) sqlite3_finalize(stmt);
  kept.clear();
  ++epoch;
}

int Conn::step(sqlite3_stmt* stmt) {
  const int compiledBefore = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
  const int rc = sqlite3_step(stmt);
  if ((rc != SQLITE_ROW && rc != SQLITE_DONE) ||
      sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0) != compiledBefore)
    forget();
  return rc;
}

Pool::~Pool() {
  assert(open_.load() == idle_.size() && "a connection is still held");
  for (std::unique_ptr<Conn>& conn : idle_) close(std::move(conn));
}

std::expected<Conn*, util::Error> Pool::acquire(std::optional<Clock::time_point> lockBy) {
  std::vector<std::unique_ptr<Conn>> toClose;
  {
    const FileId now = fileAt(path_);
    std::lock_guard lock(mu_);
    see(now, toClose);
  }
  for (std::unique_ptr<Conn>& conn : toClose) close(std::move(conn));
  if (!awaitNoStale(lockBy.value_or(Clock::now() + busyTimeout_)))
    return std::unexpected(lockedError());
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      return conn.release();
    }
  }
  // Opened outside the lock: a slow open must not hold up the other threads.
  auto opened = open(lockBy);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return opened->release();
}

void Pool::giveBack(Conn* held) {
  std::unique_ptr<Conn> conn(held);
  {
    std::lock_guard lock(mu_);
    // Swept under the lock so that a statement released while this
    // connection was busy cannot slip past both this sweep and discard().
    conn->sweep();
    if (conn->fileSeen == filesSeen_ && idle_.size() < maxIdle_) {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  close(std::move(conn));
}

bool Pool::stillAtPath(const Conn& held) {
  std::vector<std::unique_ptr<Conn>> toClose;
  bool current;
  {
    const FileId now = fileAt(path_);
    std::lock_guard lock(mu_);
    see(now, toClose);
    current = held.fileSeen == filesSeen_;
  }
  for (std::unique_ptr<Conn>& conn : toClose) close(std::move(conn));
  return current;
}

void Pool::see(FileId now, std::vector<std::unique_ptr<Conn>>& toClose) {
  if (filesSeen_ != 0 && now == file_) return;
  file_ = now;
  ++filesSeen_;
  stale_.fetch_add(static_cast<int>(openOnFile_), std::memory_order_relaxed);
  openOnFile_ = 0;
  for (std::unique_ptr<Conn>& conn : idle_) toClose.push_back(std::move(conn));
  idle_.clear();
}

bool Pool::awaitNoStale(Clock::time_point deadline) {
  int left = stale_.load(std::memory_order_acquire);
  if (left == 0) return true;
  while (left > 0) {
    if (!util::sleepWhile(stale_, left, deadline)) return false;
    left = stale_.load(std::memory_order_acquire);
  }
  // Others may be waiting for the same end: each wake reaches one.
  util::wakeOne(&stale_);
  return true;
}

void Pool::discard(std::uint64_t id) {
  std::lock_guard lock(mu_);
  for (const std::unique_ptr<Conn>& conn : idle_) {
    std::erase_if(conn->compiled, [id, &conn](const Conn::Compiled& c) {
      if (c.statementId != id) return false;
      conn->recycle(c.stmt, c.epoch);
      return true;
    });
  }
}

BusyUntil::BusyUntil(sqlite3* handle, std::chrono::steady_clock::time_point lockBy,
                     std::chrono::milliseconds busyTimeout)
    : handle_(handle), busyTimeout_(busyTimeout) {
  using namespace std::chrono;
  const auto left = ceil<milliseconds>(lockBy - steady_clock::now());
  setBusyWait(handle_,
              milliseconds(std::clamp<milliseconds::rep>(left.count(), 0, busyTimeout_.count())));
}

BusyUntil::~BusyUntil() { setBusyWait(handle_, busyTimeout_); }

std::expected<Pool::WriteTurn, util::Error> Pool::awaitWriteTurn(Clock::time_point lockBy) {
  WriteTurn turn = writeTurn_.take(lockBy);
  if (!turn.owns_lock()) return std::unexpected(lockedError());
  return turn;
}

Db::Probe Pool::probe() const {
  Db::Probe p;
  p.queuedWrites = writes_.callers();
  std::lock_guard lock(mu_);
  p.open = open_.load();
  p.idle = idle_.size();
  for (const std::unique_ptr<Conn>& conn : idle_) {
    for (sqlite3_stmt* s = sqlite3_next_stmt(conn->handle, nullptr); s != nullptr;
         s = sqlite3_next_stmt(conn->handle, s)) {
      ++p.idleStatements;
    }
    // Kept forms belong to no statement.
    p.idleStatements -= conn->kept.size();
  }
  return p;
}

std::expected<sqlite3*, util::Error> Pool::openHandle(std::optional<Clock::time_point> lockBy) {
  if (sqlite3_threadsafe() == 0) {
    return std::unexpected(
        util::Error{"sqlite library was not compiled for thread-safe operation"});
  }
  sqlite3* db = nullptr;
  if (const int rc = sqlite3_open_v2(path_.c_str(), &db, kOpenFlags, nullptr); rc != SQLITE_OK) {
    util::Error err = sqliteError(db, rc);
    if (db != nullptr) sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  if (db == nullptr) {
    return std::unexpected(util::Error{"sqlite succeeded without returning a database"});
  }
  char busy[48];
  std::snprintf(busy, sizeof busy, kBusyTimeoutSetting, static_cast<int>(busyTimeout_.count()));
  int rc = sqlite3_exec(db, busy, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    // The time-out that statement set, waited out without blocking a loop,
    // from the next statement on.
    installBusyWait(db, busyTimeout_);
    // The busy time-out is the connection's own from here on, but its
    // set-up for a write waits only until that write's time-out ends.
    std::optional<BusyUntil> bounded;
    if (lockBy) bounded.emplace(db, *lockBy, busyTimeout_);
    for (const char* setting : kSettings) {
      rc = sqlite3_exec(db, setting, nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) break;
    }
    if (rc == SQLITE_OK && inWalMode(db))
      rc = sqlite3_exec(db, kWalSynchronous, nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    util::Error err = sqliteError(db, rc);
    closeWithBusyWait(db);
    return std::unexpected(std::move(err));
  }
  return db;
}

std::expected<std::unique_ptr<Conn>, util::Error> Pool::open(
    std::optional<Clock::time_point> lockBy) {
  // The file the connection opened, taken from the path: when the file has
  // moved in between, the open starts again (a few times, then it stands).
  sqlite3* db = nullptr;
  FileId opened;
  for (int tries = 0;; ++tries) {
    auto handle = openHandle(lockBy);
    if (!handle) return std::unexpected(std::move(handle.error()));
    db = *handle;
    opened = fileAt(path_);
    if (tries == 2 || !openedFileHasMoved(db)) break;
    closeWithBusyWait(db);
  }
  auto conn = std::make_unique<Conn>(db);
  std::vector<std::unique_ptr<Conn>> toClose;
  {
    std::lock_guard lock(mu_);
    see(opened, toClose);
    conn->fileSeen = filesSeen_;
    ++openOnFile_;
  }
  for (std::unique_ptr<Conn>& c : toClose) close(std::move(c));
  open_.fetch_add(1);
  return conn;
}

void Pool::close(std::unique_ptr<Conn> conn) {
  for (const Conn::Compiled& c : conn->compiled) sqlite3_finalize(c.stmt);
  conn->forget();
  bool stale;
  {
    std::lock_guard lock(mu_);
    stale = conn->fileSeen != filesSeen_;
  }
  if (stale) {
    // SQLite does not checkpoint a moved file when its last connection
    // closes, and so leaves its write-ahead log at the path, where the
    // file now there would take the log's frames for its own. Each stale
    // connection moves what it can of the log into the file moved away and
    // empties it; the last one, with no reader left, always can. A
    // rollback-journal file has no log: the statement does nothing there.
    sqlite3_busy_timeout(conn->handle, 0);
    sqlite3_exec(conn->handle, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  }
  closeWithBusyWait(conn->handle);
  open_.fetch_sub(1);
  {
    std::lock_guard lock(mu_);
    // Stale now if not before: a file seen meanwhile counted it among the stale.
    stale = conn->fileSeen != filesSeen_;
    if (stale) stale_.fetch_sub(1, std::memory_order_release);
    else --openOnFile_;
  }
  if (stale) util::wakeOne(&stale_);
}

}  // namespace tally::data
