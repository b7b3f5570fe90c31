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

// The range of a reward's cost; the reward is stored as an activity worth
// minus its cost.
inline constexpr std::int64_t kMinRewardCost = 1;
inline constexpr std::int64_t kMaxRewardCost = 1'000'000;

// A member's or activity's name, or a role given with --role-any: non-empty
// well-formed UTF-8, no control character, no format character (Unicode
// category Cf, such as U+200B, which no screen shows), no blank (Unicode
// White_Space) at either end, at most kMaxNameChars characters. `what` names
// the argument ("NAME") in the message.
Check checkName(std::string_view what, std::string_view text);

// `text` (well-formed UTF-8) in Unicode Normalization Form C, the form in
// which every name is stored, so that "é" typed as one character or as "e"
// and a combining accent is the same name.
std::string toNfc(std::string_view text);

// `text` as checkName accepts it, in NFC: the name that a command stores.
std::expected<std::string, std::string> storedName(std::string_view what, std::string_view text);

// "user" or "admin"; with `anyRole`, any text that checkName accepts.
Check checkRole(std::string_view role, bool anyRole);

// The full Unicode case folding of `text` (well-formed UTF-8), so that
// "Alice", "ALICE" and "alice", or "Strasse" and "STRASSE" and "straße",
// compare equal.
std::string foldCase(std::string_view text);

// What two names are compared by when the tool keeps names apart: the full
// case folding of the NFC form.
std::string nameKey(std::string_view text);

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

// A reward's cost: a whole number from kMinRewardCost to kMaxRewardCost.
std::expected<std::int64_t, std::string> parseCost(std::string_view text);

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

// The time of a completion or adjustment that a command records: an RFC 3339
// time as parseTime reads it, without a leap second (the page and most
// readers cannot place one), not before 1970-01-01T00:00:00Z and at most a
// day after `now`. The message names the rule the text breaks.
Check checkRecordTime(std::string_view what, std::string_view text,
                      std::chrono::system_clock::time_point now);

// The current time in UTC as RFC 3339 to the second: "2006-01-02T15:04:05Z".
std::string utcNow();

}  // namespace tally::admin
