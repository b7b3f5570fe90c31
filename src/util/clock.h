#pragma once
// Time sources, injectable so that tests can pin time stamps and durations.

#include <chrono>
#include <string>

namespace tally::util {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, for time stamps.
  virtual std::chrono::system_clock::time_point now() const {
    return std::chrono::system_clock::now();
  }
  // Monotonic time, for durations.
  virtual std::chrono::steady_clock::time_point steadyNow() const {
    return std::chrono::steady_clock::now();
  }
};

// The process's real clock. Safe from any thread.
const Clock& systemClock();

// `t` in the local time zone as "YYYY/MM/DD<sep>hh:mm:ss", e.g. with sep " - ".
std::string formatLocalTime(std::chrono::system_clock::time_point t, const char* sep = " ");

// `t` as an HTTP date (IMF-fixdate), e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::chrono::system_clock::time_point t);
// The same for whole seconds, whose range reaches far beyond the few
// centuries around 1970 that system_clock's nanoseconds cover.
std::string formatHttpDate(std::chrono::sys_seconds t);

}  // namespace tally::util
