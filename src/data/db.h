#pragma once
// The process's database handle: a pool of SQLite connections to one file,
// shared by every request thread, with prepared statements that belong to the
// pool rather than to one connection, and result sets that hold a connection
// until they are closed.
//
// Every operation either succeeds or fails with a util::Error whose text is
// the one the console shows. Statements and result sets are RAII handles:
// destroying one releases or closes it, so every path of a handler does.

#include <array>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"

struct sqlite3_stmt;

namespace tally::data {

class Pool;
struct Conn;
struct Pin;
struct StatementCore;

// Idle connections the pool keeps for the next operations.
inline constexpr std::size_t kDefaultMaxIdle = 2;

// How long an operation waits for a lock held by another connection.
inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};

// An argument, bound to the parameter of its position (from 1): an integer as
// a 64-bit integer, a text as exactly its bytes (an empty text is an empty
// text, never NULL). SQLite copies a text, so it need outlive the call only.
using Arg = std::variant<std::int64_t, std::string_view>;

// A member to fill from the column of the same position.
using Member = std::variant<std::int64_t*, std::string*>;

// The members of a record in column order, as its forEachField lists them:
// at most kMaxRecordMembers, kept in place, since every row read makes one.
inline constexpr std::size_t kMaxRecordMembers = 8;
struct RecordMembers {
  std::array<Member, kMaxRecordMembers> at;
  std::size_t count = 0;
  operator std::span<const Member>() const { return {at.data(), count}; }
};
template <class R>
RecordMembers membersOf(R& record) {
  RecordMembers members;
  forEachField(record, [&](const char*, auto& field) {
    assert(members.count < kMaxRecordMembers && "a record with more members than rows hold");
    members.at[members.count++] = &field;
  });
  return members;
}

// What running a statement that changes rows gives.
struct RunResult {
  std::int64_t lastInsertId = 0;  // sqlite3_last_insert_rowid after the run
  std::int64_t changes = 0;       // sqlite3_changes after the run
};

// The open rows of a query. Holds its connection from the run of the query
// until it is closed: by close(), by the destructor, or by next() reaching
// the end or an error. One thread at a time; move-only.
class ResultSet {
 public:
  ResultSet(ResultSet&& other) noexcept;
  ResultSet& operator=(ResultSet&& other) noexcept;
  ResultSet(const ResultSet&) = delete;
  ResultSet& operator=(const ResultSet&) = delete;
  ~ResultSet();

  // Steps once. True: a row is current. False: the rows ended, either at
  // their end or on an error (kept in err()); the result set is then closed.
  bool next();

  // Converts the current row's columns, left to right, into `members`.
  // Fails when the counts differ ("sql: expected %d destination arguments in
  // Scan, not %d") or a cell cannot be converted ("sql: Scan error on column
  // index %d, name %q: ..."); members before a failing column keep the values
  // already read. Fails as well when no row is current.
  std::expected<void, util::Error> readMembers(std::span<const Member> members);
  template <class R>
  std::expected<void, util::Error> read(R& record) {
    return readMembers(membersOf(record));
  }

  // The error that ended the rows, if stepping failed.
  const std::optional<util::Error>& err() const { return err_; }

  // Discards a direct query's compiled statement, or resets a prepared one,
  // and returns the connection. Closing a closed result set does nothing.
  void close();

 private:
  friend class Db;
  friend class Snapshot;
  friend class Statement;
  ResultSet(Pool* pool, Conn* conn, std::shared_ptr<Pin> pin, sqlite3_stmt* stmt, bool ownsStmt);

  Pool* pool_ = nullptr;      // null for a result set inside a transaction
  Conn* conn_ = nullptr;      // the connection held; null once closed
  std::shared_ptr<Pin> pin_;  // the transaction whose connection is used
  sqlite3_stmt* stmt_ = nullptr;
  bool ownsStmt_ = false;    // a direct query's statement: given up on close
  std::uint64_t epoch_ = 0;  // its connection's epoch when it was compiled
  bool rowCurrent_ = false;
  std::optional<util::Error> err_;
  std::vector<char> asStored_;  // per column: its cells read as stored
};

// A prepared statement. It belongs to the pool: each run compiles it on the
// connection that runs it when it is not compiled there yet, so it runs on
// any pooled connection. Released by release() or the destructor, which
// discards its compiled form on every connection: at once on idle ones,
// when returned on busy ones.
//
// run(), query() and lookup() may be called from several threads at once
// (each run gets a connection of its own); release() and the destructor must
// not overlap them. A statement must not outlive its Db (or its Transaction,
// if prepared in one). Move-only.
class Statement {
 public:
  Statement(Statement&& other) noexcept = default;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds `args` and steps once. Success on SQLITE_DONE, SQLITE_ROW or
  // SQLITE_OK, with the row id and change count; the statement is then reset,
  // so one that stopped on a row keeps no read lock. On failure (compiling on
  // this connection, binding, stepping) the compiled statement is reset and
  // its bindings cleared, and the error is SQLite's.
  std::expected<RunResult, util::Error> run(std::initializer_list<Arg> args = {}) const;

  // Binds `args` and gives the result set; stepping starts with next().
  // Closing it resets the statement, which stays compiled for later runs.
  std::expected<ResultSet, util::Error> query(std::initializer_list<Arg> args = {}) const;

  // Runs the statement as a query and reads its first row into `members`.
  // Fails with the query's error, the error of the first step, "sql: no rows
  // in result set", or the read's error. Rows after the first are never read.
  // The result set is closed on every path.
  std::expected<void, util::Error> lookupMembers(std::initializer_list<Arg> args,
                                                 std::span<const Member> members) const;
  template <class R>
  std::expected<void, util::Error> lookup(std::initializer_list<Arg> args, R& record) const {
    return lookupMembers(args, membersOf(record));
  }

  // Discards the compiled forms. Releasing twice does nothing; a released
  // statement's runs fail.
  void release();

 private:
  friend class Db;
  friend std::expected<Statement, util::Error> preparePinned(Pool& pool, std::shared_ptr<Pin> pin,
                                                             std::string_view sql);
  explicit Statement(std::shared_ptr<const StatementCore> core);

  std::shared_ptr<const StatementCore> core_;  // null once released
};

// Whether `err` is a single-row lookup's "sql: no rows in result set": the
// lookup ran and found nothing, as opposed to failing.
bool isNoRows(const util::Error& err);

// The handle. Creating it touches no file and cannot fail: the first
// operation opens the first connection. Every operation may be called from
// any number of threads at once; each gets a connection of its own.
//
// A connection is opened with READWRITE | CREATE | URI | FULLMUTEX and set up
// with the busy time-out (5000 ms unless a test asks for less), NORMAL
// locking and NORMAL synchronous mode, then FULL on a WAL file, so that every
// commit answered as done is on the disk. A write waits for a lock at most the
// busy time-out counted from when it was asked for, its wait for the writes
// of this process before it included. At most `maxIdle` connections wait idle; any number may be
// open. Every operation fails with the opening error when no connection can be opened ("unable to
// open database file: no such file or directory", "file is not a database", ...); a failed open
// leaves nothing behind, so the next operation tries again from the start.
class Db {
 public:
  // `path`: the database file, relative to the working directory or
  // absolute (a "file:" URI is taken as one, since connections open with URI).
  explicit Db(std::string path, std::size_t maxIdle = kDefaultMaxIdle,
              std::chrono::milliseconds busyTimeout = kDefaultBusyTimeout);
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  // Closes the idle connections. Every statement, result set and transaction
  // must be gone by then.
  ~Db();

  // Compiles `sql` (no parameters) on a connection and gives its result set,
  // which owns the compiled form and the connection until it is closed.
  // Fails with the compile error ("no such table: %s", ...).
  std::expected<ResultSet, util::Error> query(std::string_view sql);

  // Compiles `sql` on a connection, which goes back to the pool at once.
  // Fails with the compile error.
  std::expected<Statement, util::Error> prepare(std::string_view sql);

  // Counts for tests and diagnostics: connections open (busy or idle), idle
  // ones, statements compiled on the idle ones (sqlite3_next_stmt), and
  // callers in the queue of write transactions (waiting or being served).
  struct Probe {
    std::size_t open = 0;
    std::size_t idle = 0;
    std::size_t idleStatements = 0;
    std::size_t queuedWrites = 0;
  };
  Probe probe() const;

 private:
  friend class Snapshot;
  friend class Transaction;
  std::unique_ptr<Pool> pool_;
};

}  // namespace tally::data
