#pragma once
// Every statement text the service runs, byte for byte, in one place.
// Parameters are bound by position, from 1.

#include <string_view>

namespace tally::data::sql {

// Login: prepared, one single-row lookup. 1: name (text). Into userData.
inline constexpr std::string_view kUserByName = "SELECT * FROM users WHERE name=?";

// Activity listing: run directly. Into a task per row.
inline constexpr std::string_view kAllActivities = "SELECT * FROM activities";

// New activity: prepared, run once. 1: name (text), 2: points (integer).
inline constexpr std::string_view kInsertActivity =
    "INSERT INTO activities (name, points) VALUES (?,?)";

// Completion: prepared, run once. 1: uid, 2: tid, 3: time (text), 4: pointsGained.
inline constexpr std::string_view kInsertHistory =
    "INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)";

// Credit of a completion: prepared, run once. 1: pointsGained, 2: uid.
// SQLite turns an integer sum beyond the 64-bit range into a real, which no
// later read of the member takes; such a credit matches no row instead, so
// it changes nothing. A member whose points are stored as a real already is
// credited as before.
inline constexpr std::string_view kCreditUser =
    "UPDATE users SET points = points + ?1 WHERE uid=?2"
    " AND NOT (typeof(points + ?1) = 'real' AND typeof(points + 0) = 'integer')";

// History listing: run directly. Into a newHistoryData per row.
inline constexpr std::string_view kAllHistory = "SELECT * FROM history";

// Member of a history row: prepared, one single-row lookup. 1: uid. Into userData.
inline constexpr std::string_view kUserById = "SELECT * FROM users WHERE uid=?";

// Activity of a history row: prepared, one single-row lookup. 1: tid. Into task.
inline constexpr std::string_view kActivityById = "SELECT * FROM activities WHERE taskId=?";

// Points board: run directly. Into a userPointsData per row.
inline constexpr std::string_view kUserPoints = "SELECT name, points FROM users WHERE role='user'";

}  // namespace tally::data::sql
