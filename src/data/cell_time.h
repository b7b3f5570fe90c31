#pragma once
// Points in time read from cells of columns declared "date", "datetime" or
// "timestamp": parsed from a stored text or counted from the Unix epoch, and
// shown in RFC 3339 form. No time zone is applied: a point keeps UTC or the
// offset it was stored with.

#include <cstdint>
#include <string>
#include <string_view>

namespace tally::data {

// A civil date and time at a fixed offset from UTC (offset 0 is UTC).
struct TimeValue {
  std::int64_t year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanos = 0;
  int offsetMinutes = 0;

  bool operator==(const TimeValue&) const = default;
};

// The point in time of a stored text. One trailing "Z" is dropped, then the
// text must match one of these whole, tried in order (date = YYYY-MM-DD;
// time = h[h]:mm:ss; fraction = "." or "," and digits; offset = ±hh:mm):
//   date time[fraction]offset, with a blank or "T" before the time;
//   date time[fraction], with a blank or "T";
//   date h[h]:mm, with a blank or "T";
//   date alone.
// A text without offset is UTC. Fractions keep their first nine digits.
// A text that matches none gives the zero time, 0001-01-01 00:00:00 UTC.
TimeValue parseStoredTime(std::string_view text);

// The point in time of an integer cell, in UTC: milliseconds since the Unix
// epoch when its magnitude exceeds 10^12, else seconds.
TimeValue timeFromEpoch(std::int64_t count);

// RFC 3339: "YYYY-MM-DDThh:mm:ss", a fraction of up to nine digits without
// trailing zeros (none when zero), then "Z" for UTC or "±hh:mm".
std::string formatRfc3339(const TimeValue& t);

}  // namespace tally::data
