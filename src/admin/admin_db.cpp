/*
 * Wraps SQLite's C API in owning, move-only objects and turns its result codes into DbError
 * values. A Database comes from one of the open functions, which share a private open that sets
 * the busy time-out; it prepares Statements, which are bound first and then stepped. A Transaction
 * points at its Database, so the Database must stay in place and outlive it. Cleanup lies in the
 * destructors: an early return finalizes statements, rolls back what was not committed, closes the
 * connection and deletes a created file that was not kept.
 */
#include "admin_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "data/sqlite_error.h"
#include "util/url.h"

namespace tally::admin {
namespace {

constexpr const char* kBusyTimeout = "PRAGMA busy_timeout = 5000;";

}  // namespace

DbError sqliteError(sqlite3* db, int rc) {
  // Without a connection there is no stored error to ask for, so the plain result code stands in.
  return DbError{db != nullptr ? sqlite3_extended_errcode(db) : rc,
                 data::sqliteError(db, rc, data::OsTextCase::asGiven).text};
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Nothing here resets a statement, so all binding comes before the first step; SQLite refuses a
// bind after that.
DbResult<void> Statement::bind(int pos, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, pos, value);
  if (rc != SQLITE_OK) return std::unexpected(sqliteError(sqlite3_db_handle(stmt_), rc));
  return {};
}

DbResult<void> Statement::bind(int pos, std::string_view value) {
  // A non-null pointer even for an empty text: a null one would bind NULL.
  const int rc = sqlite3_bind_text64(stmt_, pos, value.empty() ? "" : value.data(), value.size(),
                                     SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(sqliteError(sqlite3_db_handle(stmt_), rc));
  return {};
}

// Stop at false: another step would run the statement again from the start.
DbResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqliteError(sqlite3_db_handle(stmt_), rc));
}

// Ask for the type before columnText on the same cell, since a text conversion leaves the reported
// type undefined.
int Statement::columnType(int col) const { return sqlite3_column_type(stmt_, col); }

std::int64_t Statement::columnInt(int col) const { return sqlite3_column_int64(stmt_, col); }

double Statement::columnReal(int col) const { return sqlite3_column_double(stmt_, col); }

// NULL and an empty text both come back as an empty string; columnType tells them apart. The text
// is fetched before its length because the fetch may convert the cell, and the byte count keeps
// embedded NULs.
std::string Statement::columnText(int col) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

Database::~Database() { sqlite3_close_v2(db_); }

DbResult<Database> Database::open(const std::filesystem::path& path, int flags,
                                  const std::string& name) {
  // Never with create: a mistyped path must not leave an empty database
  // file behind.
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The message belongs to the connection, so it is copied before the close; a failed open
    // usually still yields a handle to release.
    auto err = sqliteError(db, rc);
    sqlite3_close_v2(db);
    err.text = "cannot open " + path.string() + ": " + err.text;
    return std::unexpected(err);
  }
  sqlite3_extended_result_codes(db, 1);
  Database opened(db);
  if (auto set = opened.exec(kBusyTimeout); !set) return std::unexpected(set.error());
  return opened;
}

DbResult<Database> Database::openExisting(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return std::unexpected(DbError{
        SQLITE_CANTOPEN, "no database file at " + path.string() +
                             " (make one with 'tally-admin init', or name one with --db PATH)"});
  }
  return open(path, SQLITE_OPEN_READWRITE, path);
}

DbResult<Database> Database::openReadOnly(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return std::unexpected(DbError{SQLITE_CANTOPEN, "no database file at " + path.string()});
  }
  return open(path, SQLITE_OPEN_READONLY, path);
}

DbResult<Database> Database::openAtRest(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return std::unexpected(DbError{SQLITE_CANTOPEN, "no database file at " + path.string()});
  }
  for (const char* beside : {"-wal", "-shm"}) {
    // Any answer but "not found", including a dangling link or a failed lookup, takes the ordinary
    // open: immutable mode would ignore commits still in the -wal.
    if (std::filesystem::symlink_status(path.string() + beside, ec).type() !=
        std::filesystem::file_type::not_found) {
      return open(path, SQLITE_OPEN_READONLY, path);
    }
  }
  // A URI's path ends at "?" or "#" and "%" escapes a byte; a second "/" in
  // a row would begin an authority.
  const auto keep = [](std::string_view s, std::size_t i) {
    // For example, "/a//b?c" becomes "/a/%2Fb%3Fc": the first slash of a run stays and the next is
    // escaped.
    return util::isUnreserved(s[i]) || (s[i] == '/' && (i == 0 || s[i - 1] != '/'));
  };
  const std::string uri = "file:" +
                          util::percentEncode(std::filesystem::absolute(path, ec).string(), keep,
                                              util::HexCase::upper) +
                          "?immutable=1";
  return open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, uri);
}

DbResult<Database> Database::openCreated(const std::filesystem::path& path) {
  return open(path, SQLITE_OPEN_READWRITE, path);
}

DbResult<void> Database::exec(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  // The text is freed unused, since sqliteError reads the error from the connection.
  sqlite3_free(message);
  if (rc != SQLITE_OK) return std::unexpected(sqliteError(db_, rc));
  return {};
}

DbResult<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in `sql` is compiled; exec is the one that runs several.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqliteError(db_, rc));
  return Statement(stmt);
}

std::int64_t Database::lastInsertId() const { return sqlite3_last_insert_rowid(db_); }

// Counts the last INSERT, UPDATE or DELETE only: after newSeason's UPDATE and DELETE it gives the
// deleted history rows.
std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

DbResult<Transaction> Transaction::begin(Database& db) {
  if (auto began = db.exec("BEGIN IMMEDIATE"); !began) return std::unexpected(began.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_ != nullptr) sqlite3_exec(db_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

DbResult<void> Transaction::commit() {
  auto committed = db_->exec("COMMIT");
  // After a failed COMMIT the pointer stays set, so the destructor still rolls back.
  if (committed) db_ = nullptr;
  return committed;
}

std::expected<CreatedFile, std::string> CreatedFile::create(const std::filesystem::path& path) {
  // A journal left beside the path would be replayed into the new database.
  for (const char* suffix : {"-wal", "-journal"}) {
    std::error_code ec;
    const std::filesystem::path journal = path.string() + suffix;
    if (std::filesystem::symlink_status(journal, ec).type() !=
        std::filesystem::file_type::not_found) {
      return std::unexpected(journal.string() + " exists; remove it before making a new database");
    }
  }
  // O_EXCL makes the check and the creation one step: an existing file, even
  // one that appears just now, is never opened, let alone truncated.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) return std::unexpected(path.string() + " already exists; leaving it alone");
    return std::unexpected("cannot create " + path.string() + ": " + std::strerror(err));
  }
  ::close(fd);
  // The guard exists only once the exclusive open has succeeded, so its destructor cannot delete a
  // file that was there before.
  return CreatedFile(path);
}

CreatedFile::~CreatedFile() {
  if (keep_) return;
  std::error_code ec;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::filesystem::remove(path_.string() + suffix, ec);
  }
  std::filesystem::remove(path_, ec);
}

}  // namespace tally::admin
