#pragma once
// Inside the data layer only: the pooled connections behind Db, the compiled
// forms of prepared statements on them.
//
// Life of a pooled connection:
//
//   (none) --an operation finds no idle one--> opened: sqlite3_open_v2, then
//            the three settings statements; a failure closes what was
//            opened and keeps nothing
//   opened --> busy: held by exactly one operation (a preparation or a run
//            until it returns, a result set until it is closed, a
//            transaction until it ends) and touched only by that thread
//   busy   --returned, fewer than maxIdle idle--> idle: first the compiled
//            forms of statements released meanwhile are discarded
//   busy   --returned, maxIdle idle already--> closed: every compiled form
//            is discarded, then sqlite3_close_v2
//   idle   --an operation needs one--> busy (the most recently returned first)
//   idle   --a statement is released--> idle, its compiled form discarded
//   idle   --the pool is destroyed--> closed
//   any    --the file at the path is found to be another (device and inode)
//            than when it was opened--> stale: closed at once when idle, when
//            returned when busy; a write group on it rolls back before its
//            COMMIT and runs again
//
// SQLite finds a file's journal, write-ahead log and shared memory by the
// file's path, so a connection to a file moved away would share them with
// connections to the file now at the path, and each would take the other's
// pages for its own (a hot journal rolled back into the wrong file, log
// frames read as the new file's). So no connection to the new file is
// opened until every stale one is closed: operations wait for that, within
// their time-out.
//
// Idle connections are touched only under the pool mutex. Connections are
// never renewed for age; before use the only test is whether their file is still
// the one at the path.

#include <sqlite3.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/db.h"
#include "data/sqlite_error.h"
#include "data/write_queue.h"
#include "util/error.h"
#include "util/owned_turn.h"

namespace tally::data {

// What a path names: a file's device and inode; {0, 0} when nothing is there.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

struct Conn {
  // A prepared statement's compiled form on this connection.
  struct Compiled {
    std::uint64_t statementId;
    std::weak_ptr<const void> owner;  // expires when the statement is released
    sqlite3_stmt* stmt;
    std::uint64_t epoch;  // the connection's epoch when it was compiled
  };

  sqlite3* handle = nullptr;
  std::vector<Compiled> compiled;
  // Compiled forms that no statement or result set holds any more, reset
  // and without bindings, kept for the next compile() of the same text on
  // this connection. A reused form behaves as compiling the text anew here
  // would: SQLite checks a compiled form against the file's schema when it
  // runs (and compiles it again where the schema changed), and the kept
  // forms are forgotten whenever this connection meets a failure or a
  // schema change, after which its compilations fail where a fresh one does;
  // a form compiled before that (one epoch earlier) is never kept.
  std::vector<sqlite3_stmt*> kept;
  std::uint64_t epoch = 0;
  // The pool's count of files seen at the path when this one opened; the
  // connection is stale once the pool has seen another.
  std::uint64_t fileSeen = 0;

  // The compiled form of statement `id`, or null when it is not compiled here.
  sqlite3_stmt* find(std::uint64_t id) const;
  // Gives up the compiled forms whose statement has been released.
  void sweep();
  // Takes a compiled form, compiled here in `compiledIn`, that nothing holds
  // any more: kept for reuse, or finalized when it is of an earlier epoch or
  // enough are kept.
  void recycle(sqlite3_stmt* stmt, std::uint64_t compiledIn);
  // Finalizes the kept forms and starts a new epoch.
  void forget();
  // Steps `stmt` (compiled on this connection); forgets the kept forms when
  // the step fails or SQLite had to compile `stmt` again for a changed schema.
  int step(sqlite3_stmt* stmt);
};

// A transaction's pinned connection, shared with the statements and result
// sets made inside it; `conn` is null once the transaction has ended.
struct Pin {
  Conn* conn = nullptr;
  int openResults = 0;
};

// The pool-wide state of a prepared statement; immutable once made.
struct StatementCore {
  Pool* pool;
  std::uint64_t id;
  std::string sql;
  std::shared_ptr<Pin> pin;  // null unless prepared in a transaction
};

// Compiles `sql` on `conn`; the caller owns the statement.
std::expected<sqlite3_stmt*, util::Error> compile(Conn& conn, std::string_view sql);

// A statement prepared on the pinned connection of a transaction or a
// snapshot that has not ended (`pin->conn` is set): compiled now and kept with
// the connection, so that it runs there and nowhere else.
std::expected<Statement, util::Error> preparePinned(Pool& pool, std::shared_ptr<Pin> pin,
                                                    std::string_view sql);

// Resets `stmt` and binds `args` by position. On failure the statement is
// reset and its bindings cleared.
std::expected<void, util::Error> bindArgs(sqlite3* db, sqlite3_stmt* stmt,
                                          std::initializer_list<Arg> args);

// While alive, the connection `handle` waits for a lock held elsewhere only
// until `lockBy` (not at all once it has passed); then its own busy time-out
// again.
class BusyUntil {
 public:
  BusyUntil(sqlite3* handle, std::chrono::steady_clock::time_point lockBy,
            std::chrono::milliseconds busyTimeout);
  BusyUntil(const BusyUntil&) = delete;
  BusyUntil& operator=(const BusyUntil&) = delete;
  ~BusyUntil();

 private:
  sqlite3* handle_;
  std::chrono::milliseconds busyTimeout_;
};

class Pool {
 public:
  using Clock = std::chrono::steady_clock;

  Pool(std::string path, std::size_t maxIdle, std::chrono::milliseconds busyTimeout)
      : path_(std::move(path)), maxIdle_(maxIdle), busyTimeout_(busyTimeout) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // An idle connection, or a newly opened one, owned by the caller until it
  // hands it to giveBack() or drop(). With `lockBy`, a new connection's
  // settings statements wait for a lock held elsewhere only until then (they
  // read the file's schema, which a foreign exclusive lock holds back), so
  // that a write's set-up takes no more than what is left of its time-out.
  // Safe from any thread.
  std::expected<Conn*, util::Error> acquire(std::optional<Clock::time_point> lockBy = std::nullopt);
  // Takes back a connection from acquire(): kept idle or closed. Safe from
  // any thread.
  void giveBack(Conn* held);
  // Closes a connection from acquire() that must not be used again.
  void drop(Conn* held) { close(std::unique_ptr<Conn>(held)); }
  // Whether `held`'s file is still the one at the path. When not, the pool
  // takes every connection open so far as stale. Safe from any thread.
  bool stillAtPath(const Conn& held);
  // Discards statement `id`'s compiled form on every idle connection; its
  // owner token must have expired already. Safe from any thread.
  void discard(std::uint64_t id);
  std::uint64_t newStatementId() { return nextId_.fetch_add(1, std::memory_order_relaxed); }

  // The busy time-out of every connection.
  std::chrono::milliseconds busyTimeout() const { return busyTimeout_; }

  // The turn of one write of this process at SQLite's one write lock. Writers
  // of this process wait here, in order, instead of each polling SQLite's
  // busy handler with its growing sleeps; other processes are still met by
  // the busy time-out. Fails with SQLite's "database is locked" when the turn
  // has not come by `lockBy`. A thread that already holds the turn gets it
  // again.
  using WriteTurn = util::OwnedTurn::Held;
  std::expected<WriteTurn, util::Error> awaitWriteTurn(Clock::time_point lockBy);

  // This process's queue of write transactions (WriteQueue).
  WriteQueue& writes() { return writes_; }

  Db::Probe probe() const;

 private:
  std::expected<std::unique_ptr<Conn>, util::Error> open(std::optional<Clock::time_point> lockBy);
  // sqlite3_open_v2 and the settings statements.
  std::expected<sqlite3*, util::Error> openHandle(std::optional<Clock::time_point> lockBy);
  void close(std::unique_ptr<Conn> conn);
  // Under mu_: takes `now` as the file at the path. When it is another than
  // the one seen before, every open connection becomes stale, and the idle
  // ones are moved into `toClose`.
  void see(FileId now, std::vector<std::unique_ptr<Conn>>& toClose);
  // Waits until no stale connection is open, at most until `deadline`.
  bool awaitNoStale(Clock::time_point deadline);

  const std::string path_;
  const std::size_t maxIdle_;
  const std::chrono::milliseconds busyTimeout_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;  // the most recently returned last
  std::atomic<std::size_t> open_{0};
  // The file at the path as last seen, and how many different ones were
  // seen (0: none yet), under mu_.
  FileId file_;
  std::uint64_t filesSeen_ = 0;
  std::size_t openOnFile_ = 0;  // open connections to file_, under mu_
  // Open connections to files seen earlier; changed under mu_, slept on
  // without it.
  std::atomic<int> stale_{0};
  std::atomic<std::uint64_t> nextId_{1};
  util::OwnedTurn writeTurn_;
  WriteQueue writes_{*this};
};

}  // namespace tally::data
