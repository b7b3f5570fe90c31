#pragma once
// Inside the data layer only: the pooled connections behind Db, the compiled
// forms of prepared statements on them, and SQLite's error texts.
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
//   idle   --an operation needs one, but the file it opened has been removed,
//            renamed or replaced since--> closed; the next idle one is tried
//   idle   --a statement is released--> idle, its compiled form discarded
//   idle   --the pool is destroyed--> closed
//
// Idle connections are touched only under the pool mutex. Connections are
// never renewed for age; before use the only test is whether their file is still
// the one at the path.

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "data/db.h"
#include "util/error.h"

namespace tally::data {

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

// SQLite's error for result `rc` on `db` (which may be null): the
// connection's last message, or sqlite3_errstr(rc) when there is none; after
// SQLITE_CANTOPEN or an I/O error other than out-of-memory, ": " and the
// operating system's text for the recorded errno, when there is one.
util::Error sqliteError(sqlite3* db, int rc);

// Compiles `sql` on `conn`; the caller owns the statement.
std::expected<sqlite3_stmt*, util::Error> compile(Conn& conn, std::string_view sql);

// Resets `stmt` and binds `args` by position. On failure the statement is
// reset and its bindings cleared.
std::expected<void, util::Error> bindArgs(sqlite3* db, sqlite3_stmt* stmt,
                                          std::initializer_list<Arg> args);

class Pool {
 public:
  Pool(std::string path, std::size_t maxIdle) : path_(std::move(path)), maxIdle_(maxIdle) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // An idle connection, or a newly opened one. Safe from any thread.
  std::expected<Conn*, util::Error> acquire();
  // Takes back a connection from acquire(): kept idle or closed. Safe from
  // any thread.
  void giveBack(Conn* conn);
  // Closes a connection from acquire() that must not be used again.
  void drop(Conn* conn) { close(conn); }
  // Discards statement `id`'s compiled form on every idle connection; its
  // owner token must have expired already. Safe from any thread.
  void discard(std::uint64_t id);
  std::uint64_t newStatementId() { return nextId_.fetch_add(1, std::memory_order_relaxed); }

  // The turn of one write of this process at SQLite's one write lock. Writers
  // of this process wait here, in order, instead of each polling SQLite's
  // busy handler with its growing sleeps; other processes are still met by
  // the busy time-out. Fails with SQLite's "database is locked" when the turn
  // does not come within the busy time-out. A thread that already holds the
  // turn gets it again.
  using WriteTurn = std::unique_lock<std::recursive_timed_mutex>;
  std::expected<WriteTurn, util::Error> awaitWriteTurn();

  // Runs `work` in this process's queue of write transactions. The thread
  // that finds the queue unserved runs the waiting works one after another
  // on its own thread, its own among them, and hands the queue on after at
  // most kMaxServedInTurn; so a busy write lock does not pass from thread to
  // thread, each hand-over waiting for a thread to be woken. Returns when
  // `work` has run; a work that has not started within the busy time-out is
  // dropped with SQLite's "database is locked". A work called from a work
  // runs at once. An exception thrown by `work` reaches its caller.
  std::expected<void, util::Error> runQueued(const std::function<void()>& work);

  Db::Probe probe() const;

 private:
  std::expected<Conn*, util::Error> open();
  void close(Conn* conn);

  const std::string path_;
  const std::size_t maxIdle_;
  mutable std::mutex mu_;
  std::vector<Conn*> idle_;  // owned; the most recently returned last
  std::atomic<std::size_t> open_{0};
  std::atomic<std::uint64_t> nextId_{1};
  std::recursive_timed_mutex writeTurn_;

  // A work waiting in the queue; its caller sleeps on `wake` until the work
  // has run or the queue is its to serve.
  struct QueuedWork {
    const std::function<void()>* work;
    bool started = false;
    bool done = false;
    std::exception_ptr thrown;
    std::condition_variable wake;
  };
  std::mutex queueMu_;
  std::deque<QueuedWork*> queue_;
  bool serving_ = false;
};

}  // namespace tally::data
