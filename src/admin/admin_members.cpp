// The member commands: add-member, set-password, rename-member, set-role,
// remove-member and list-members.

#include <sqlite3.h>

#include "admin_commands.h"
#include "admin_lookup.h"
#include "admin_output.h"
#include "password_input.h"
#include "util/password.h"
#include "util/quote.h"

namespace tally::admin {
namespace {

namespace fs = std::filesystem;

// A new argon2id hash of a password read for `name`; the clear text is wiped.
std::expected<std::string, Failure> newPasswordHash(std::string_view name) {
  // The failures of readNewPassword and hashPassword are turned into the Failure that commands
  // return, so callers can pass hash.error() on unchanged.
  auto password = readNewPassword(name);
  if (!password) return fail(password.error());
  auto hash = util::hashPassword(*password);
  // Wiped before the hash result is looked at, so the clear text does not outlive a failed hash
  // either.
  wipe(*password);
  if (!hash) return fail(hash.error().text);
  return std::move(*hash);
}

// Runs `sql` with `text` and `uid` bound, in that order.
Outcome updateMember(Database& db, std::string_view sql, std::string_view text, std::int64_t uid) {
  // The SQL must have the text as its first placeholder and the uid as its second. The caller owns
  // the transaction, so a failure here only has to be returned before the caller reaches its
  // commit.
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error());
  // Both binds have run by the time the loop looks at the first result; the first failure in
  // placeholder order is the one reported.
  for (auto bound : {stmt->bind(1, text), stmt->bind(2, uid)}) {
    if (!bound) return fail(bound.error());
  }
  // The step carries out the UPDATE. An UPDATE that matches no row also ends without an error,
  // which is why each caller first looks the uid up in the same transaction.
  if (auto done = stmt->step(); !done) return fail(done.error());
  return {};
}

}  // namespace

// The password is read and hashed between two checks of the name, and only the second check shares
// a transaction with the INSERT. Any return before the commit leaves the INSERT uncommitted, and
// SQLite keeps nothing of a transaction that is never committed.
Outcome addMember(const fs::path& dbPath, std::string_view name, std::string_view role) {
  auto db = Database::openExisting(dbPath);
  if (!db) return fail(db.error());
  // Checked before the password is asked for, so nobody types one in vain,
  // and again in the transaction that adds the member.
  if (auto free = memberNameFree(*db, name, std::nullopt); !free) return free;
  auto hash = newPasswordHash(name);
  if (!hash) return std::unexpected(hash.error());
  // Begun only once the password has been typed and hashed, so that no transaction stays open
  // while the command waits for a person.
  auto tx = Transaction::begin(*db);
  if (!tx) return fail(tx.error());
  if (auto free = memberNameFree(*db, name, std::nullopt); !free) return free;
  // Points start at 0, which is also the sum repairPoints computes for a member without history
  // rows. The uid is left to the database to choose.
  auto stmt = db->prepare("INSERT INTO users (name, password, role, points) VALUES (?, ?, ?, 0)");
  if (!stmt) return fail(stmt.error());
  for (auto bound : {stmt->bind(1, name), stmt->bind(2, *hash), stmt->bind(3, role)}) {
    if (!bound) return fail(bound.error());
  }
  if (auto done = stmt->step(); !done) return fail(done.error());
  // Read right after the INSERT, before another insert on this connection could replace the value.
  const std::int64_t uid = db->lastInsertId();
  // The success line is printed after the commit, so it never announces a member that was not
  // stored.
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  print("added member " + shown(name) + " (uid " + std::to_string(uid) + ", role " + shown(role) +
        ")");
  return {};
}

// Only the hash is carried over from before the transaction; the uid to update comes from the
// look-up inside it.
Outcome setPassword(const fs::path& dbPath, std::string_view name) {
  auto db = Database::openExisting(dbPath);
  if (!db) return fail(db.error());
  // This look-up only refuses an unknown name before a password is asked for. Its member goes out
  // of scope with the if, so a stale uid cannot reach the UPDATE below.
  if (auto member = memberNamed(*db, name); !member) return std::unexpected(member.error());
  auto hash = newPasswordHash(name);
  if (!hash) return std::unexpected(hash.error());
  auto tx = Transaction::begin(*db);
  if (!tx) return fail(tx.error());
  // Looked up again: the member may have been removed or renamed while the
  // password was typed.
  auto member = memberNamed(*db, name);
  if (!member) return std::unexpected(member.error());
  if (auto done = updateMember(*db, "UPDATE users SET password=? WHERE uid=?", *hash, member->uid);
      !done) {
    return done;
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  print("changed the password of " + shown(name));
  return {};
}

// The look-up, the test for a taken name and the UPDATE share one transaction, so that the answer
// of the test still holds when the new name is written.
Outcome renameMember(const fs::path& dbPath, std::string_view name, std::string_view newName) {
  auto db = Database::openExisting(dbPath);
  if (!db) return fail(db.error());
  auto tx = Transaction::begin(*db);
  if (!tx) return fail(tx.error());
  auto member = memberNamed(*db, name);
  if (!member) return std::unexpected(member.error());
  // Compared byte for byte, and only after the look-up, so that an unknown name is refused instead
  // of being reported as unchanged. A change of case alone, such as "ann" to "Ann", is not equal
  // here and goes on to the UPDATE.
  if (newName == name) {
    print(shown(name) + " is already named " + shown(newName) + "; nothing was changed");
    return {};
  }
  // The member's own name may change case: only the others count.
  if (auto free = memberNameFree(*db, newName, member->uid); !free) return free;
  if (auto done = updateMember(*db, "UPDATE users SET name=? WHERE uid=?", newName, member->uid);
      !done) {
    return done;
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  print("renamed member " + shown(name) + " to " + shown(newName) + " (uid " +
        std::to_string(member->uid) + ")");
  return {};
}

Outcome setRole(const fs::path& dbPath, std::string_view name, std::string_view role) {
  auto db = Database::openExisting(dbPath);
  if (!db) return fail(db.error());
  auto tx = Transaction::begin(*db);
  if (!tx) return fail(tx.error());
  auto member = memberNamed(*db, name);
  if (!member) return std::unexpected(member.error());
  // SQLite does the comparison: a row comes back only when the stored role equals the wanted one.
  // A NULL role equals nothing in SQL, so such a member goes on to the UPDATE.
  auto current = db->prepare("SELECT role FROM users WHERE uid=? AND role=?");
  if (!current) return fail(current.error());
  for (auto bound : {current->bind(1, member->uid), current->bind(2, role)}) {
    if (!bound) return fail(bound.error());
  }
  auto same = current->step();
  if (!same) return fail(same.error());
  if (*same) {
    print(shown(name) + " already has the role " + shown(role) + "; nothing was changed");
    return {};
  }
  if (auto done = updateMember(*db, "UPDATE users SET role=? WHERE uid=?", role, member->uid);
      !done) {
    return done;
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  print("set the role of " + shown(name) + " to " + shown(role));
  return {};
}

// The rows are counted in the transaction that deletes them, so the number in the final message is
// the number removed.
Outcome removeMember(const fs::path& dbPath, std::string_view name, bool withHistory) {
  auto db = Database::openExisting(dbPath);
  if (!db) return fail(db.error());
  auto tx = Transaction::begin(*db);
  if (!tx) return fail(tx.error());
  auto member = memberNamed(*db, name);
  if (!member) return std::unexpected(member.error());
  auto completions = completionsOfMember(*db, member->uid);
  if (!completions) return std::unexpected(completions.error());
  // A history row whose member is gone makes the service's history listing
  // fail for everyone.
  if (*completions > 0 && !withHistory) {
    // With 3 history rows and no withHistory the command ends here, before the first DELETE; with
    // 0 rows it goes on whatever the flag says.
    return fail("member " + util::quote(name) + " is named by " + std::to_string(*completions) +
                " history rows; undo them, or give --with-history to remove them too");
  }
  // One commit covers both deletes, so history rows cannot be left behind without their member.
  // The history delete also runs without withHistory, but the count was 0 then and it finds
  // nothing to remove.
  for (const char* sql : {"DELETE FROM history WHERE uid=?", "DELETE FROM users WHERE uid=?"}) {
    auto stmt = db->prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto bound = stmt->bind(1, member->uid); !bound) return fail(bound.error());
    if (auto done = stmt->step(); !done) return fail(done.error());
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  std::string text = "removed member " + shown(name) + " (uid " + std::to_string(member->uid) + ")";
  if (withHistory) text += " and " + std::to_string(*completions) + " history rows";
  print(text);
  return {};
}

Outcome listMembers(const fs::path& dbPath, bool json) {
  auto db = Database::openExisting(dbPath);
  if (!db) return fail(db.error());
  auto stmt = db->prepare("SELECT uid, name, role, points FROM users ORDER BY uid");
  if (!stmt) return fail(stmt.error());
  // The 4 must match the columns of the SELECT and the fields given to printListing, in the same
  // order, because cells and fields are paired by position alone.
  auto listing = readListing(*stmt, 4);
  if (!listing) return fail(listing.error());
  printListing({{"UID", "uid", true},
                {"NAME", "name", false},
                {"ROLE", "role", false},
                {"POINTS", "points", true}},
               *listing, json);
  return {};
}

}  // namespace tally::admin
