#pragma once
// The commands of tally-admin. Each opens the database file itself, does its
// work with bound statements, writes what it shows to standard output and
// gives a failure back as a value; none of them ever writes a password to
// any output.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tally::admin {

// Exit statuses of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the command could not be carried out
inline constexpr int kExitUsage = 2;    // the command line is wrong

struct Failure {
  int status = kExitFailure;
  std::string text;  // the message for the user, without the tool's name
};

using Outcome = std::expected<void, Failure>;

// Makes dir/database/data.db (and dir/database when missing) from the schema,
// in WAL journal mode. Refuses an existing file; a failure leaves no file.
Outcome initDeployment(const std::filesystem::path& dir);

// Adds a member with 0 points; the password comes from readNewPassword and is
// stored as an argon2id hash. Refuses a name that a member already has.
Outcome addMember(const std::filesystem::path& db, std::string_view name, std::string_view role);

// Replaces the stored password of the member `name` with a hash of a new one.
Outcome setPassword(const std::filesystem::path& db, std::string_view name);

// Every member's uid, name, role and points, in uid order.
Outcome listMembers(const std::filesystem::path& db);

Outcome addActivity(const std::filesystem::path& db, std::string_view name, std::int64_t points);

// Every activity's tid, name and points, in tid order.
Outcome listActivities(const std::filesystem::path& db);

// In one transaction: a history row for the member `name` and activity `tid`
// at `time` with the activity's points, and those points credited to the
// member. Both must exist.
Outcome recordCompletion(const std::filesystem::path& db, std::string_view name, std::int64_t tid,
                         std::string_view time);

// Copies the database to `dest`, a path where nothing exists yet, through
// SQLite's online backup, so the service may keep running meanwhile.
Outcome backupDatabase(const std::filesystem::path& db, const std::filesystem::path& dest);

}  // namespace tally::admin
