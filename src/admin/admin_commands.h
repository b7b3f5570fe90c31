#pragma once
// The commands of tally-admin. Each opens the database file itself, does its
// work with bound statements, writes what it shows to standard output and
// gives a failure back as a value; none of them ever writes a password to
// any output. Every command that writes does so in one transaction that
// waits for the service's writes under the busy time-out, so neither loses
// the other's. The arguments have passed the checks of admin_rules.h.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tally::admin {

// Exit statuses of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // refused, or the command could not be carried out
inline constexpr int kExitUsage = 2;    // the command line is wrong

struct Failure {
  int status = kExitFailure;
  std::string text;  // the message for the user, without the tool's name
};

using Outcome = std::expected<void, Failure>;

// Makes dir/database/data.db (and dir/database when missing) from the schema,
// in WAL journal mode. Refuses an existing file; a failure leaves no file.
Outcome initDeployment(const std::filesystem::path& dir);

// Members. add-member and set-password read the password with readNewPassword
// and store an argon2id hash. A member name is refused when it equals
// another member's under NFC and Unicode case folding. A rename to the name
// the member has, or a role the member has, says so and changes nothing.
Outcome addMember(const std::filesystem::path& db, std::string_view name, std::string_view role);
Outcome setPassword(const std::filesystem::path& db, std::string_view name);
Outcome renameMember(const std::filesystem::path& db, std::string_view name,
                     std::string_view newName);
Outcome setRole(const std::filesystem::path& db, std::string_view name, std::string_view role);
// Refused while history rows name the member, unless `withHistory`: then
// those rows go too, and the message says how many.
Outcome removeMember(const std::filesystem::path& db, std::string_view name, bool withHistory);
// Every member's uid, name, role and points, in uid order.
Outcome listMembers(const std::filesystem::path& db, bool json);

// Activities. Names are refused when they equal another activity's under
// NFC and case folding, or the name of the adjustment activity. A reward is
// an activity worth minus its cost: completing it spends points.
Outcome addActivity(const std::filesystem::path& db, std::string_view name, std::int64_t points);
Outcome addReward(const std::filesystem::path& db, std::string_view name, std::int64_t cost);
// Changes the name, and the points of an activity or the cost of a reward
// (the other is refused). Asked for what the activity has already, it says
// so and changes nothing.
Outcome editActivity(const std::filesystem::path& db, std::int64_t tid,
                     std::optional<std::string> name, std::optional<std::int64_t> points,
                     std::optional<std::int64_t> cost);
// Refused while history rows name the activity; the message says how many.
Outcome removeActivity(const std::filesystem::path& db, std::int64_t tid);
// Every activity's tid, name and points, in tid order; the table lists the
// rewards apart, with their cost, and JSON gives each a kind.
Outcome listActivities(const std::filesystem::path& db, bool json);

// History. Every change of points is refused, with nothing written, when the
// member's points are not a whole number or would leave the 64-bit range.
// A history row for the member `name` and activity `tid` at `time` (now when
// empty) with the activity's points, and the credit of those points.
Outcome recordCompletion(const std::filesystem::path& db, std::string_view name, std::int64_t tid,
                         std::string_view time);
// Deletes the history row `id` (its rowid) and takes its points back.
Outcome undoCompletion(const std::filesystem::path& db, std::int64_t id);
// A history row of the adjustment activity with `delta` as its points, and
// the credit of `delta`.
Outcome adjustPoints(const std::filesystem::path& db, std::string_view name, std::int64_t delta,
                     std::string_view time);

struct HistoryFilter {
  std::optional<std::string> member;  // exact name
  std::optional<std::string> since;   // RFC 3339; rows at or after it
};
// The history rows in the order they were recorded, each with its id.
Outcome listHistory(const std::filesystem::path& db, const HistoryFilter& filter, bool json);

// Files. `dest` must not exist yet; a failure leaves nothing there.
// Copies the database to `dest` through SQLite's online backup.
Outcome backupDatabase(const std::filesystem::path& db, const std::filesystem::path& dest);

enum class ExportFormat { json, csv };
// Members without passwords, activities and history: one JSON file, or a
// directory of three CSV files.
Outcome exportData(const std::filesystem::path& db, ExportFormat format,
                   const std::filesystem::path& dest);
// In one transaction: the export to `dest`, every member's points set to 0
// and the history cleared.
Outcome newSeason(const std::filesystem::path& db, ExportFormat format,
                  const std::filesystem::path& dest);
// Checks that `from` is a sound Tally database, copies the live file to
// `db`.before-restore-<time>, then copies `from` into the live file through
// SQLite's online backup, with no write of the service in between.
Outcome restoreDatabase(const std::filesystem::path& db, const std::filesystem::path& from);

// Reports what is wrong in the file without changing it; fails (status 1)
// when anything is.
Outcome checkDatabase(const std::filesystem::path& db, bool json);
// Sets every member's points to the sum of their history rows' points
// gained, in one transaction, after printing each change. Refused, with
// nothing written, when a sum cannot be made (a points gained that is not
// a whole number, a sum outside the 64-bit range).
Outcome repairPoints(const std::filesystem::path& db);

}  // namespace tally::admin
