#pragma once
// Parsing of HTTP dates (conditional request headers). Formatting is
// formatHttpDate in util/clock.h.

#include <chrono>
#include <optional>
#include <string_view>

#include "util/clock.h"

namespace tally::util {

// Parses `text` in one of the three forms a recipient must accept:
//   IMF-fixdate  "Sun, 06 Nov 1994 08:49:37 GMT"
//   RFC 850      "Sunday, 06-Nov-94 08:49:37 GMT"
//   asctime      "Sun Nov  6 08:49:37 1994"
// Names are case-sensitive and the whole text must match; the day name is
// checked for form only. A two-digit RFC 850 year is the latest year with
// those digits that lies no more than 50 years after the current year of
// `clock`. Returns nullopt for anything else (including an impossible date).
// Whole seconds, since the four-digit years reach beyond what system_clock's
// nanoseconds hold. Safe from any thread.
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text,
                                                      const Clock& clock = systemClock());

}  // namespace tally::util
