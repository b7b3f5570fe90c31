// The commands that make or copy whole database files: init, backup and
// restore.

#include <sqlite3.h>

#include <ctime>
#include <system_error>

#include "admin_commands.h"
#include "admin_lookup.h"
#include "admin_output.h"
#include "schema_sql.h"
#include "util/quote.h"

namespace tally::admin {
namespace {

namespace fs = std::filesystem;

DbResult<std::string> journalModeWal(Database& db) {
  auto stmt = db.prepare("PRAGMA journal_mode = WAL");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->columnText(0) : std::string();
}

// The statement is finalized before this returns, so it leaves no read
// transaction open on `db`.
DbResult<std::string> journalMode(Database& db) {
  auto stmt = db.prepare("PRAGMA journal_mode");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->columnText(0) : std::string();
}

Outcome makeSchema(const fs::path& path) {
  auto db = Database::openCreated(path);
  if (!db) return fail(db.error());
  // The mode is kept in the file, so every later connection, the service's
  // included, finds the database in WAL mode.
  auto mode = journalModeWal(*db);
  if (!mode) return fail(mode.error());
  if (*mode != "wal") {
    return fail("cannot put " + path.string() + " in WAL journal mode (SQLite kept \"" + *mode +
                "\")");
  }
  auto tx = Transaction::begin(*db);
  if (!tx) return fail(tx.error());
  if (auto made = db->exec(kSchemaSql); !made) {
    return fail("the schema failed: " + made.error().text);
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return {};
}

// Steps `backup` until `pages` more pages are copied (all when negative).
// A writer in the service holds a step back at most for the busy time-out;
// a few more tries cover a long write.
int stepBackup(sqlite3_backup* backup, int pages) {
  constexpr int kTries = 3;
  int rc = SQLITE_OK;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (attempt > 0) sqlite3_sleep(100);
    rc = sqlite3_backup_step(backup, pages);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
  }
  return rc;
}

// Copies the whole of `source` into `target` through the online backup, in
// one step: one read transaction on the source, so the copy is one
// consistent state of it.
Outcome copyDatabase(Database& source, Database& target) {
  sqlite3_backup* backup = sqlite3_backup_init(target.handle(), "main", source.handle(), "main");
  if (backup == nullptr) return fail(sqliteError(target.handle(), SQLITE_ERROR));
  const int rc = stepBackup(backup, -1);
  const int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return fail(sqliteError(target.handle(), rc));
  if (finished != SQLITE_OK) return fail(sqliteError(target.handle(), finished));
  return {};
}

// Copies the live database at `source` to the new file `dest`.
Outcome copyToNewFile(Database& source, const fs::path& dest) {
  auto file = CreatedFile::create(dest);
  if (!file) return fail(file.error());
  {
    auto target = Database::openCreated(dest);
    if (!target) return fail(target.error());
    if (auto copied = copyDatabase(source, *target); !copied) return copied;
  }
  file->keep();
  return {};
}

// Why `from` cannot be restored: it is unsound or not shaped as the service
// reads it. Empty when it can.
std::expected<std::string, Failure> unrestorable(const fs::path& from) {
  auto db = Database::openAtRest(from);
  if (!db) return std::string(db.error().text);
  auto check = db->prepare("PRAGMA integrity_check");
  if (!check) return std::string(check.error().text);
  std::string report;
  for (;;) {
    auto row = check->step();
    if (!row) return std::string(row.error().text);
    if (!*row) break;
    report += (report.empty() ? "" : "; ") + shown(check->columnText(0));
  }
  if (report != "ok") return "PRAGMA integrity_check gives " + util::quote(report) + ", not \"ok\"";
  auto shape = shapeProblems(*db);
  if (!shape) return std::string(shape.error().text);
  std::string problems;
  for (const auto& problem : *shape) problems += (problems.empty() ? "" : "; ") + problem;
  return problems;
}

std::string timeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// `base`, or when something is there already (a restore in the same
// second), `base` with "-2", "-3" and so on.
fs::path freeName(const std::string& base) {
  constexpr int kCandidates = 1000;
  for (int n = 1; n < kCandidates; ++n) {
    const fs::path candidate = n == 1 ? base : base + "-" + std::to_string(n);
    std::error_code ec;
    if (fs::symlink_status(candidate, ec).type() == fs::file_type::not_found) return candidate;
  }
  return base;  // taken: the copy then fails and says so
}

}  // namespace

Outcome initDeployment(const fs::path& dir) {
  const fs::path databaseDir = dir / "database";
  std::error_code ec;
  fs::create_directories(databaseDir, ec);
  if (ec) return fail("cannot create " + databaseDir.string() + ": " + ec.message());
  const fs::path path = databaseDir / "data.db";
  auto file = CreatedFile::create(path);
  if (!file) return fail(file.error());
  if (auto made = makeSchema(path); !made) return made;
  file->keep();
  print("created " + path.string());
  return {};
}

Outcome backupDatabase(const fs::path& dbPath, const fs::path& dest) {
  auto source = Database::openExisting(dbPath);
  if (!source) return fail(source.error());
  if (auto copied = copyToNewFile(*source, dest); !copied) return copied;
  print("copied " + dbPath.string() + " to " + dest.string());
  return {};
}

Outcome restoreDatabase(const fs::path& dbPath, const fs::path& from) {
  auto live = Database::openExisting(dbPath);
  if (!live) return fail(live.error());
  std::error_code ec;
  if (fs::equivalent(dbPath, from, ec)) {
    return fail(from.string() + " is the live database file itself");
  }
  auto why = unrestorable(from);
  if (!why) return std::unexpected(why.error());
  if (!why->empty()) {
    return fail("refusing to restore " + from.string() +
                ", it is not a sound Tally database: " + *why);
  }
  if (auto mode = journalMode(*live); !mode || *mode != "wal") {
    return fail(
        "restore needs the live file in WAL journal mode, as 'tally-admin init' makes "
        "it, so that its copy can be read while the restore holds the write lock");
  }
  auto source = Database::openAtRest(from);
  if (!source) return fail(source.error());

  // The first step copies no page but takes the live file's write lock and
  // keeps it until the restore is done: no write of the service falls
  // between the safety copy below and the restore, so none is lost.
  sqlite3_backup* restore = sqlite3_backup_init(live->handle(), "main", source->handle(), "main");
  if (restore == nullptr) return fail(sqliteError(live->handle(), SQLITE_ERROR));
  const auto abandon = [&](Failure failure) {
    sqlite3_backup_finish(restore);  // rolls the live file back: nothing changed
    return std::unexpected(std::move(failure));
  };
  if (const int rc = stepBackup(restore, 0); rc != SQLITE_OK && rc != SQLITE_DONE) {
    return abandon(Failure{kExitFailure, sqliteError(live->handle(), rc).text});
  }
  const fs::path safety = freeName(dbPath.string() + ".before-restore-" + timeStamp());
  {
    // A reader of a WAL file sees its last commit while the write lock is held.
    auto reader = Database::openExisting(dbPath);
    if (!reader) return abandon(Failure{kExitFailure, reader.error().text});
    if (auto copied = copyToNewFile(*reader, safety); !copied) {
      return abandon(Failure{kExitFailure,
                             "cannot copy the live file before restoring: " + copied.error().text});
    }
  }
  const int rc = stepBackup(restore, -1);
  const int finished = sqlite3_backup_finish(restore);
  if (rc != SQLITE_DONE || finished != SQLITE_OK) {
    const DbError err = sqliteError(live->handle(), rc != SQLITE_DONE ? rc : finished);
    std::string text = "cannot restore " + from.string() + ": " + err.text;
    if ((err.code & 0xFF) == SQLITE_READONLY) {
      text += " (a WAL file keeps its page size: the copy's must match the live file's)";
    }
    return fail(text + "; the live file is unchanged, its copy is " + safety.string());
  }
  print("copied the live file to " + safety.string() + ", then restored " + from.string() +
        " into " + dbPath.string());
  return {};
}

}  // namespace tally::admin
