#pragma once
// The rules every tally-admin command applies to what it is asked to write:
// names, roles, point values, times and whole numbers. Each check gives the
// message of a refusal, which names the rule and quotes the value.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tally::admin {

// Longest name, in characters (Unicode code points).
inline constexpr std::size_t kMaxNameChars = 64;
// The range of an activity's points without --allow-any-points.
inline constexpr std::int64_t kMinActivityPoints = 1;
inline constexpr std::int64_t kMaxActivityPoints = 1'000'000;

using Check = std::expected<void, std::string>;

// A member's or activity's name, or a role given with --role-any: non-empty
// well-formed UTF-8, no control character, no blank (Unicode White_Space) at
// either end, at most kMaxNameChars characters. `what` names the argument
// ("NAME") in the message.
Check checkName(std::string_view what, std::string_view text);

// "user" or "admin"; with `anyRole`, any text that checkName accepts.
Check checkRole(std::string_view role, bool anyRole);

// The full Unicode case folding of `text` (well-formed UTF-8), so that
// "Alice", "ALICE" and "alice", or "Strasse" and "STRASSE" and "straße",
// compare equal.
std::string foldCase(std::string_view text);

// `text` as a base-10 integer: an optional "+" or "-", then one or more
// digits and nothing else, within the 64-bit signed range. A failure's text
// says which of the two rules the text breaks.
std::expected<std::int64_t, std::string> parseInteger(std::string_view text);

// An activity's points: a whole number from kMinActivityPoints to
// kMaxActivityPoints, or any 64-bit whole number with `anyPoints`.
std::expected<std::int64_t, std::string> parsePoints(std::string_view what, std::string_view text,
                                                     bool anyPoints);

// A point-adjustment's delta: a whole number other than 0 whose magnitude is
// at most kMaxActivityPoints, or any 64-bit whole number but 0 with
// `anyPoints`.
std::expected<std::int64_t, std::string> parseDelta(std::string_view text, bool anyPoints);

// An instant read from an RFC 3339 date-time.
struct Instant {
  std::chrono::sys_seconds seconds;
  std::int64_t nanos = 0;  // 0..999999999, below the second
  auto operator<=>(const Instant&) const = default;
};

// `text` as an RFC 3339 date-time: "2006-01-02T15:04:05Z", with an optional
// fraction of a second, "t" or "T" and "z" or "Z", or an offset "+hh:mm" or
// "-hh:mm"; the date must exist, and a leap second (":60") is accepted.
std::expected<Instant, std::string> parseTime(std::string_view what, std::string_view text);

// The current time in UTC as RFC 3339 to the second: "2006-01-02T15:04:05Z".
std::string utcNow();

}  // namespace tally::admin
