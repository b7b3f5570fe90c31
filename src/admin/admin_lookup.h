#pragma once
// What several tally-admin commands look up or change in the same way, each
// on the caller's connection and inside the caller's transaction: members by
// name, activities by id, names that are taken, the history that names a row,
// credits that must stay within the 64-bit range, the activity that records
// point adjustments, and the shape of the three tables.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin_commands.h"
#include "admin_db.h"

namespace tally::admin {

std::unexpected<Failure> fail(std::string text);
std::unexpected<Failure> fail(const DbError& err);
std::unexpected<Failure> usage(std::string text);

struct Member {
  std::int64_t uid = 0;
  std::string name;
  std::optional<std::int64_t> points;  // none when the cell holds no integer
};

// The one member called exactly `name`.
std::expected<Member, Failure> memberNamed(Database& db, std::string_view name);

// Refuses `name` for a member when another member (any but `self`) has a
// name equal to it under Unicode case folding.
Outcome memberNameFree(Database& db, std::string_view name, std::optional<std::int64_t> self);

struct Activity {
  std::int64_t tid = 0;
  std::string name;
  std::optional<std::int64_t> points;  // none when the cell holds no integer
};

std::expected<Activity, Failure> activityById(Database& db, std::int64_t tid);

// Refuses `name` for an activity when another activity (any but `self`) has
// a name equal to it under case folding, or when it is the adjustment name.
Outcome activityNameFree(Database& db, std::string_view name, std::optional<std::int64_t> self);

// How many history rows name the member `uid`, or the activity `tid`.
std::expected<std::int64_t, Failure> completionsOfMember(Database& db, std::int64_t uid);
std::expected<std::int64_t, Failure> completionsOfActivity(Database& db, std::int64_t tid);

// Adds `amount` to the points of `member`, or takes it back from them,
// refusing, with nothing written, points that are not a whole number or a
// result outside the 64-bit range.
enum class Credit { add, takeBack };
Outcome creditPoints(Database& db, const Member& member, std::int64_t amount, Credit credit);

// The activity whose history rows are point adjustments: named
// kAdjustmentActivity and worth 0 points, so that completing it in the front
// end gains nothing. Made when missing.
inline constexpr const char* kAdjustmentActivity = "Points adjustment";
std::expected<std::int64_t, Failure> adjustmentActivity(Database& db);

// True when `activity` is the one that records point adjustments.
bool isAdjustment(const Activity& activity);

// True when `activity` is a reward: worth a negative whole number of points.
bool isReward(const Activity& activity);

// What keeps the file from being a Tally database: a missing table, or one
// whose columns differ in number, names or order from those the service
// reads. Empty when the shape is right.
std::expected<std::vector<std::string>, Failure> shapeProblems(Database& db);

}  // namespace tally::admin
