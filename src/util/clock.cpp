/*
 * Gives out one shared real clock and turns time points into text, in local time or as an HTTP
 * date in GMT. The HTTP overload for clock time points only rounds to whole seconds and leaves the
 * formatting to the other.
 */
#include "util/clock.h"

#include <cstdio>
#include <ctime>

namespace tally::util {

const Clock& systemClock() {
  static const Clock clock;
  return clock;
}

std::string formatLocalTime(std::chrono::system_clock::time_point t, const char* sep) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d%s%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, sep, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string formatHttpDate(std::chrono::system_clock::time_point t) {
  // floor rounds towards the past, also before 1970: half a second before the epoch becomes -1,
  // not 0.
  return formatHttpDate(std::chrono::floor<std::chrono::seconds>(t));
}

std::string formatHttpDate(std::chrono::sys_seconds t) {
  // Indexed by tm_wday, which counts from Sunday as 0; strftime's names would follow the locale
  // instead.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = t.time_since_epoch().count();
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

}  // namespace tally::util
