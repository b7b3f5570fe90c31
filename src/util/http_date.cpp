/*
 * Reads an HTTP date by trying three fixed layouts in turn, each with a fresh cursor over the
 * whole text. The layout readers check form only and fill plain fields; one shared step then
 * checks the ranges and converts to seconds. The first layout that matches decides, so a
 * well-formed but impossible date gives no result without trying the others.
 */
#include "util/http_date.h"

#include <array>

namespace tally::util {

namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the text from left to right; every step fails for good once one has.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  // Consumes the text only on a match. A mismatch leaves it in place, which lets oneOf try name
  // after name and readAsctime probe for an optional blank.
  bool literal(std::string_view s) {
    if (!rest_.starts_with(s)) return false;
    rest_.remove_prefix(s.size());
    return true;
  }

  template <std::size_t N>
  std::optional<int> oneOf(const std::array<std::string_view, N>& names) {
    // The first match wins, so no name in a table may be the beginning of a later one.
    for (std::size_t i = 0; i < N; ++i)
      if (literal(names[i])) return static_cast<int>(i);
    return std::nullopt;
  }

  // Takes exactly n digits, without sign or padding, and consumes nothing if one of them is not a
  // digit. With the widths used here, at most 4, the value cannot overflow.
  std::optional<int> digits(std::size_t n) {
    if (rest_.size() < n) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = rest_[i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    rest_.remove_prefix(n);
    return v;
  }

  bool atEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

struct Fields {
  int year = 0;
  int month = 0;  // 1-12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// "hh:mm:ss"
bool readTime(Cursor& c, Fields& f) {
  const auto h = c.digits(2);
  if (!h || !c.literal(":")) return false;
  const auto m = c.digits(2);
  if (!m || !c.literal(":")) return false;
  const auto s = c.digits(2);
  if (!s) return false;
  f.hour = *h;
  f.minute = *m;
  f.second = *s;
  return true;
}

bool readMonth(Cursor& c, Fields& f) {
  const auto m = c.oneOf(kMonths);
  if (!m) return false;
  // The index counts from 0: "Nov" is found at 10 and stored as 11.
  f.month = *m + 1;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Fields> readImfFixdate(std::string_view text) {
  Cursor c(text);
  Fields f;
  if (!c.oneOf(kShortDays) || !c.literal(", ")) return std::nullopt;
  const auto d = c.digits(2);
  if (!d || !c.literal(" ") || !readMonth(c, f) || !c.literal(" ")) return std::nullopt;
  const auto y = c.digits(4);
  if (!y || !c.literal(" ") || !readTime(c, f) || !c.literal(" GMT") || !c.atEnd())
    return std::nullopt;
  f.day = *d;
  f.year = *y;
  return f;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<Fields> readRfc850(std::string_view text, int currentYear) {
  Cursor c(text);
  Fields f;
  if (!c.oneOf(kLongDays) || !c.literal(", ")) return std::nullopt;
  const auto d = c.digits(2);
  if (!d || !c.literal("-") || !readMonth(c, f) || !c.literal("-")) return std::nullopt;
  const auto yy = c.digits(2);
  if (!yy || !c.literal(" ") || !readTime(c, f) || !c.literal(" GMT") || !c.atEnd())
    return std::nullopt;
  f.day = *d;
  // The latest year with these two digits that is not more than 50 years ahead.
  f.year = currentYear - currentYear % 100 + 100 + *yy;
  while (f.year > currentYear + 50) f.year -= 100;
  return f;
}

// "Sun Nov  6 08:49:37 1994" (the day as two digits or as a blank and one)
std::optional<Fields> readAsctime(std::string_view text) {
  Cursor c(text);
  Fields f;
  if (!c.oneOf(kShortDays) || !c.literal(" ") || !readMonth(c, f) || !c.literal(" "))
    return std::nullopt;
  // A second blank pads a one-digit day, so exactly one digit must follow it: " 6" gives 6, "16"
  // is read as two digits, and a bare "6" fails.
  const auto d = c.literal(" ") ? c.digits(1) : c.digits(2);
  if (!d || !c.literal(" ") || !readTime(c, f) || !c.literal(" ")) return std::nullopt;
  const auto y = c.digits(4);
  if (!y || !c.atEnd()) return std::nullopt;
  f.day = *d;
  f.year = *y;
  return f;
}

std::optional<std::chrono::sys_seconds> toTimePoint(const Fields& f) {
  using namespace std::chrono;
  // The date's ok() also refuses 31 April, or 29 February outside a leap year. The fields come
  // from unsigned digits, so the time needs upper bounds only.
  const year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month)},
                            day{static_cast<unsigned>(f.day)}};
  // A leap second (60) is allowed and lands on the next minute.
  if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  // Midnight of the day plus the time of day: 08:49:37 adds 31777 seconds.
  return sys_seconds{sys_days{date}} + hours{f.hour} + minutes{f.minute} + seconds{f.second};
}

int currentYear(const Clock& clock) {
  using namespace std::chrono;
  // The current year in UTC, as floor to days applies no time zone.
  const year_month_day today{floor<days>(clock.now())};
  return static_cast<int>(today.year());
}

}  // namespace

std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text, const Clock& clock) {
  if (auto f = readImfFixdate(text)) return toTimePoint(*f);
  // The clock is asked only once the first layout has failed, because only the two-digit year
  // depends on it.
  if (auto f = readRfc850(text, currentYear(clock))) return toTimePoint(*f);
  if (auto f = readAsctime(text)) return toTimePoint(*f);
  return std::nullopt;
}

}  // namespace tally::util
