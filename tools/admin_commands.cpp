/*
 * Carries out commands on the SQLite database and its files. An operation opens its own
 * connection, looks up what its arguments name, prepares, binds and steps its statements, and
 * prints one line once the change is stored; the listings go through printQuery and printTable
 * instead. Errors are turned into a Failure by fail() and returned at once. Connections,
 * transactions and new files are held by local objects, so their scopes and the places of commit()
 * and keep() are part of the logic.
 */
#include "admin_commands.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <vector>

#include "admin_db.h"
#include "password_input.h"
#include "schema_sql.h"
#include "util/password.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace tally::admin {
namespace {

namespace fs = std::filesystem;

// Gives std::unexpected and not an Outcome, so the same call can be returned from functions with
// different value types, such as memberId and addMember.
std::unexpected<Failure> fail(std::string text) {
  return std::unexpected(Failure{kExitFailure, std::move(text)});
}

// Keeps the text and drops the SQLite code, so a caller that acts on the code, as addMember does,
// has to look at it first.
std::unexpected<Failure> fail(const DbError& err) { return fail(err.text); }

void print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

// A stored text as the listings show it: as it is when it is well-formed
// UTF-8 of printable characters, else quoted with escapes, so that a stray
// line feed or terminal control byte cannot disguise the output.
std::string shown(std::string_view text) {
  // Steps by whole characters. A single bad or unprintable one has the complete text quoted, not
  // just that character.
  for (std::size_t i = 0; i < text.size();) {
    const auto rune = util::decodeRune(text, i);
    if (!rune.valid || !util::isPrintable(rune.rune)) return util::quote(text);
    i += static_cast<std::size_t>(rune.size);
  }
  return std::string(text);
}

std::string cellText(const Statement& stmt, int col) {
  if (stmt.columnType(col) == SQLITE_NULL) return "(null)";
  return shown(stmt.columnText(col));
}

// Characters on screen, near enough: UTF-8 continuation bytes take no column.
std::size_t columnsOf(const std::string& text) {
  std::size_t n = 0;
  // An e with an acute accent is the bytes C3 A9: C3 & C0 is C0 and counts, A9 & C0 is 80 and does
  // not, which makes one column. Wide and combining characters count as one too.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

struct Column {
  const char* title;
  bool alignRight;
};

// Measures first, then prints: under the title UID, the uid 7 becomes two spaces and a 7. No row
// may have more cells than there are columns, since the cell index is used on widths. Without rows
// the titles are still printed.
void printTable(const std::vector<Column>& columns,
                const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& column : columns) widths.push_back(columnsOf(column.title));
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], columnsOf(row[i]));
  }
  auto printRow = [&](const std::vector<std::string>& cells) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      // The unsigned subtraction cannot wrap, because widths[i] is the maximum over every title
      // and cell printed here.
      const std::string pad(widths[i] - columnsOf(cells[i]), ' ');
      if (i > 0) line += "  ";
      if (columns[i].alignRight) {
        line += pad + cells[i];
      } else {
        line += cells[i];
        if (i + 1 < cells.size()) line += pad;
      }
    }
    print(line);
  };
  std::vector<std::string> titles;
  for (const auto& column : columns) titles.emplace_back(column.title);
  printRow(titles);
  for (const auto& row : rows) printRow(row);
}

// The SELECT has to give one value for each entry of columns, in the same order. Rows are
// collected before printing because the widths depend on all of them, so a step that fails midway
// leaves no partial table.
Outcome printQuery(const fs::path& dbPath, std::string_view sql,
                   const std::vector<Column>& columns) {
  auto db = Database::openExisting(dbPath);
  if (!db) return fail(db.error());
  auto stmt = db->prepare(sql);
  if (!stmt) return fail(stmt.error());
  std::vector<std::vector<std::string>> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    std::vector<std::string> cells;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      cells.push_back(cellText(*stmt, static_cast<int>(i)));
    }
    rows.push_back(std::move(cells));
  }
  printTable(columns, rows);
  return {};
}

std::string quoted(std::string_view text) { return util::quote(text); }

// The uids of the members called `name`: one at most under the UNIQUE
// constraint, but a database made elsewhere may lack it.
std::expected<std::vector<std::int64_t>, Failure> memberIds(Database& db, std::string_view name) {
  auto stmt = db.prepare("SELECT uid FROM users WHERE name=?");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, name); !bound) return fail(bound.error());
  std::vector<std::int64_t> uids;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return uids;
    uids.push_back(stmt->columnInt(0));
  }
}

// The uid of the one member called `name`.
std::expected<std::int64_t, Failure> memberId(Database& db, std::string_view name) {
  auto uids = memberIds(db, name);
  if (!uids) return std::unexpected(uids.error());
  if (uids->empty()) return fail("no member named " + quoted(name));
  // Refusing here keeps callers from changing a member picked by chance among namesakes.
  if (uids->size() > 1) {
    return fail("several members are named " + quoted(name) + "; this tool cannot tell them apart");
  }
  return uids->front();
}

struct Activity {
  std::string name;
  std::int64_t points = 0;
};

std::expected<Activity, Failure> activityById(Database& db, std::int64_t tid) {
  auto stmt = db.prepare("SELECT name, points FROM activities WHERE taskId=?");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, tid); !bound) return fail(bound.error());
  auto found = stmt->step();
  if (!found) return fail(found.error());
  if (!*found) return fail("no activity with tid " + std::to_string(tid));
  // A SQLite column can hold another type than the declared one, and text such as abc read as an
  // integer gives 0. Testing the type first refuses such an activity instead of crediting 0
  // points.
  if (stmt->columnType(1) != SQLITE_INTEGER) {
    return fail("activity " + std::to_string(tid) + " has no whole-number points value");
  }
  return Activity{stmt->columnText(0), stmt->columnInt(1)};
}

std::string duplicateMember(std::string_view name) {
  return "a member named " + quoted(name) + " already exists";
}

// A new argon2id hash of a password read for `name`; the clear text is wiped.
std::expected<std::string, Failure> newPasswordHash(std::string_view name) {
  auto password = readNewPassword(name);
  if (!password) return fail(password.error());
  auto hash = util::hashPassword(*password);
  // Wiped before the hash result is looked at, so the clear text goes when hashing fails too.
  wipe(*password);
  if (!hash) return fail(hash.error().text);
  return std::move(*hash);
}

DbResult<std::string> journalModeWal(Database& db) {
  auto stmt = db.prepare("PRAGMA journal_mode = WAL");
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
  // The switch to WAL has to come before this, since SQLite does not make it inside a transaction.
  // The schema is then stored as a whole or not at all.
  auto tx = Transaction::begin(*db);
  if (!tx) return fail(tx.error());
  if (auto made = db->exec(kSchemaSql); !made) {
    return fail("the schema failed: " + made.error().text);
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return {};
}

// Gives RFC 3339 time to the second, with Z for UTC: 20 characters, which fit the buffer with the
// closing zero.
std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace

// A database directory that already exists is no error to create_directories. The connection of
// makeSchema is gone when it returns, so keep() is reached with the schema committed.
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

// No transaction is open while the password is typed, so the service can go on writing meanwhile.
Outcome addMember(const fs::path& dbPath, std::string_view name, std::string_view role) {
  auto db = Database::openExisting(dbPath);
  if (!db) return fail(db.error());
  // Checked before the password is asked for, so nobody types one in vain;
  // the UNIQUE constraint still decides if another run adds the name meanwhile.
  auto existing = memberIds(*db, name);
  if (!existing) return std::unexpected(existing.error());
  if (!existing->empty()) return fail(duplicateMember(name));
  auto hash = newPasswordHash(name);
  if (!hash) return std::unexpected(hash.error());
  auto stmt = db->prepare("INSERT INTO users (name, password, role, points) VALUES (?, ?, ?, 0)");
  if (!stmt) return fail(stmt.error());
  for (auto bound : {stmt->bind(1, name), stmt->bind(2, *hash), stmt->bind(3, role)}) {
    if (!bound) return fail(bound.error());
  }
  if (auto done = stmt->step(); !done) {
    if (done.error().code == SQLITE_CONSTRAINT_UNIQUE) return fail(duplicateMember(name));
    return fail(done.error());
  }
  print("added member " + shown(name) + " (uid " + std::to_string(db->lastInsertId()) +
        ", role " + shown(role) + ")");
  return {};
}

// Finds the uid before asking for the password and updates by uid, so a rename during the typing
// still reaches the same member.
Outcome setPassword(const fs::path& dbPath, std::string_view name) {
  auto db = Database::openExisting(dbPath);
  if (!db) return fail(db.error());
  auto uid = memberId(*db, name);
  if (!uid) return std::unexpected(uid.error());
  auto hash = newPasswordHash(name);
  if (!hash) return std::unexpected(hash.error());
  auto stmt = db->prepare("UPDATE users SET password=? WHERE uid=?");
  if (!stmt) return fail(stmt.error());
  for (auto bound : {stmt->bind(1, *hash), stmt->bind(2, *uid)}) {
    if (!bound) return fail(bound.error());
  }
  if (auto done = stmt->step(); !done) return fail(done.error());
  // The member may have been removed while the password was typed.
  if (db->changes() == 0) return fail("no member named " + quoted(name));
  print("changed the password of " + shown(name));
  return {};
}

Outcome listMembers(const fs::path& db) {
  return printQuery(db, "SELECT uid, name, role, points FROM users ORDER BY uid",
                    {{"UID", true}, {"NAME", false}, {"ROLE", false}, {"POINTS", true}});
}

Outcome addActivity(const fs::path& dbPath, std::string_view name, std::int64_t points) {
  auto db = Database::openExisting(dbPath);
  if (!db) return fail(db.error());
  auto stmt = db->prepare("INSERT INTO activities (name, points) VALUES (?, ?)");
  if (!stmt) return fail(stmt.error());
  for (auto bound : {stmt->bind(1, name), stmt->bind(2, points)}) {
    if (!bound) return fail(bound.error());
  }
  if (auto done = stmt->step(); !done) return fail(done.error());
  // The id is that of the last insert on this connection, so an activity added by another process
  // meanwhile does not change it.
  print("added activity " + std::to_string(db->lastInsertId()) + ": " + shown(name) + " (" +
        std::to_string(points) + " points)");
  return {};
}

Outcome listActivities(const fs::path& db) {
  return printQuery(db, "SELECT taskId, name, points FROM activities ORDER BY taskId",
                    {{"TID", true}, {"NAME", false}, {"POINTS", true}});
}

// The transaction opens before the lookups, so the points read, the history row and the credit
// belong together. For an activity worth 50 and a member with 120 points, the row gets
// pointsGained 50 and the member ends with 170. A return before commit() stores neither, as SQLite
// rolls back an uncommitted transaction when its connection closes.
Outcome recordCompletion(const fs::path& dbPath, std::string_view name, std::int64_t tid,
                         std::string_view time) {
  auto db = Database::openExisting(dbPath);
  if (!db) return fail(db.error());
  auto tx = Transaction::begin(*db);
  if (!tx) return fail(tx.error());
  auto uid = memberId(*db, name);
  if (!uid) return std::unexpected(uid.error());

  auto activity = activityById(*db, tid);
  if (!activity) return std::unexpected(activity.error());
  const std::int64_t points = activity->points;

  const std::string when = time.empty() ? utcNow() : std::string(time);
  auto insert =
      db->prepare("INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)");
  if (!insert) return fail(insert.error());
  for (auto bound : {insert->bind(1, *uid), insert->bind(2, tid), insert->bind(3, when),
                     insert->bind(4, points)}) {
    if (!bound) return fail(bound.error());
  }
  if (auto done = insert->step(); !done) return fail(done.error());
  // The sum is made in SQL from the stored value. The credit equals the row's pointsGained, so it
  // can be taken back exactly even after the activity's points change.
  auto credit = db->prepare("UPDATE users SET points = points + ? WHERE uid=?");
  if (!credit) return fail(credit.error());
  for (auto bound : {credit->bind(1, points), credit->bind(2, *uid)}) {
    if (!bound) return fail(bound.error());
  }
  if (auto done = credit->step(); !done) return fail(done.error());
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  print("recorded: " + shown(name) + " completed activity " + std::to_string(tid) + " (" +
        shown(activity->name) + ") at " + shown(when) + ", " + std::to_string(points) + " points");
  return {};
}

// Creates DEST before opening it as a database. The inner block closes the target connection
// before keep(), which a failure on the way never reaches.
Outcome backupDatabase(const fs::path& dbPath, const fs::path& dest) {
  auto source = Database::openExisting(dbPath);
  if (!source) return fail(source.error());
  auto file = CreatedFile::create(dest);
  if (!file) return fail(file.error());
  {
    auto target = Database::openCreated(dest);
    if (!target) return fail(target.error());
    sqlite3_backup* backup =
        sqlite3_backup_init(target->handle(), "main", source->handle(), "main");
    if (backup == nullptr) return fail(sqliteError(target->handle(), SQLITE_ERROR));
    // All pages in one step: one read transaction on the source, so the copy
    // is one consistent state of it. A writer in the service holds it back
    // at most for the busy time-out; a few more tries cover a long write.
    constexpr int kTries = 3;
    int rc = SQLITE_OK;
    for (int attempt = 0; attempt < kTries; ++attempt) {
      // Three tries have at most two waits between them. A busy or locked step can be repeated on
      // the same backup object; other results, SQLITE_DONE included, end the loop.
      if (attempt > 0) sqlite3_sleep(100);
      rc = sqlite3_backup_step(backup, -1);
      if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    }
    // Called whatever the step gave, since it frees the backup object; returning on rc before this
    // would leak it.
    const int finished = sqlite3_backup_finish(backup);
    // Checked before finished, because sqlite3_backup_finish does not report a step that ended
    // busy or locked: after three busy tries it can give SQLITE_OK for an incomplete copy.
    if (rc != SQLITE_DONE) return fail(sqliteError(target->handle(), rc));
    if (finished != SQLITE_OK) return fail(sqliteError(target->handle(), finished));
  }
  file->keep();
  print("copied " + dbPath.string() + " to " + dest.string());
  return {};
}

}  // namespace tally::admin
