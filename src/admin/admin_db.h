#pragma once
// The one SQLite connection of a tally-admin run, used through the C API
// directly: open an existing database file (never creating one), create a
// new file exclusively, run statements with bound parameters, and group
// writes in a transaction. Single-threaded; every type here is move-only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace tally::admin {

struct DbError {
  int code = 0;      // SQLite's extended result code; 0 for a failure outside SQLite
  std::string text;  // the message for the user
};

template <class T>
using DbResult = std::expected<T, DbError>;

// The error that SQLite reports on `db` for result code `rc`, with the
// operating system's reason appended as data::sqliteError does.
DbError sqliteError(sqlite3* db, int rc);

class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Bind to the parameter at `pos` (from 1); a text is copied, with its exact
  // byte length, so an empty text binds as a text and never as NULL.
  DbResult<void> bind(int pos, std::int64_t value);
  DbResult<void> bind(int pos, std::string_view value);

  // Steps once: true when a row is current, false when the statement is done.
  DbResult<bool> step();

  // Cells of the current row, by position from 0.
  int columnType(int col) const;
  std::int64_t columnInt(int col) const;
  double columnReal(int col) const;
  std::string columnText(int col) const;

 private:
  sqlite3_stmt* stmt_;
};

class Database {
 public:
  Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Database& operator=(Database&&) = delete;
  ~Database();

  // Opens the database file at `path` for reading and writing. A missing file
  // is an error, never created. Sets the busy time-out of 5000 ms.
  static DbResult<Database> openExisting(const std::filesystem::path& path);

  // Opens the existing database file at `path` for reading only.
  static DbResult<Database> openReadOnly(const std::filesystem::path& path);

  // Opens the existing database file at `path`, which nobody else uses, for
  // reading only, and leaves its directory as it was: a file in WAL mode
  // with no -wal or -shm beside it is read as immutable, for a reader of a
  // WAL file would make both and leave them there. With either already
  // there, a commit may still lie in the -wal, so it is read as any other.
  static DbResult<Database> openAtRest(const std::filesystem::path& path);

  // Opens `path`, which must be a file that the caller has just created
  // (empty), as a new database. Sets the busy time-out of 5000 ms.
  static DbResult<Database> openCreated(const std::filesystem::path& path);

  DbResult<void> exec(const char* sql);
  DbResult<Statement> prepare(std::string_view sql);

  std::int64_t lastInsertId() const;
  std::int64_t changes() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  // Opens `name` (the path, or a URI naming it) with `flags`; errors name `path`.
  static DbResult<Database> open(const std::filesystem::path& path, int flags,
                                 const std::string& name);

  sqlite3* db_;
};

// A write transaction (BEGIN IMMEDIATE, so that the write lock is taken at
// once and waited for under the busy time-out), rolled back unless committed.
// Every command that writes does all its reads and writes inside one, so the
// service's writes and the command's never interleave.
class Transaction {
 public:
  static DbResult<Transaction> begin(Database& db);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  DbResult<void> commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}

  Database* db_;  // null once committed or rolled back
};

// A file that this run created exclusively (it did not exist before), with
// the journal files SQLite may keep beside it. Removed again when the guard
// ends, unless kept, so that a failed run leaves nothing half made.
class CreatedFile {
 public:
  // Creates `path` empty with mode 0600 (it will hold password hashes); fails
  // when anything already exists there, or a journal file of that name does.
  static std::expected<CreatedFile, std::string> create(const std::filesystem::path& path);
  CreatedFile(CreatedFile&& other) noexcept
      : path_(std::move(other.path_)), keep_(std::exchange(other.keep_, true)) {}
  CreatedFile& operator=(CreatedFile&&) = delete;
  ~CreatedFile();

  void keep() { keep_ = true; }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit CreatedFile(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
  bool keep_ = false;
};

}  // namespace tally::admin
