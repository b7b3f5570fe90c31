/*
 * Builds calendar times from stored text or epoch counts and writes them out again. For text,
 * parseLayouts passes one Cursor through the date, clock and offset parsers in turn, each
 * continuing where the last stopped and filling its part of a shared TimeValue. A failure at any
 * point discards that partly filled value, and parseStoredTime returns the zero time instead.
 * Counts take a purely arithmetic path, and neither path shifts a time to another zone.
 */
#include "data/cell_time.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "util/ascii.h"

namespace tally::data {

namespace {

using util::isDigit;

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Indexes the table directly, so `m` must be 1 to 12; parseDate checks that before calling.
int daysInMonth(std::int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads the text left to right; every step either consumes what it expects
// or fails, and a layout matches only when the whole text is consumed.
class Cursor {
 public:
  // Holds a view only, so the text must outlive the cursor.
  explicit Cursor(std::string_view s) : s_(s) {}
  bool atEnd() const { return pos_ == s_.size(); }
  std::optional<char> peek() const {
    if (atEnd()) return std::nullopt;
    return s_[pos_];
  }
  bool take(char c) {
    if (atEnd() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // Exactly `n` digits.
  std::optional<int> digits(int n) {
    // `pos_` never passes the end, so the unsigned subtraction cannot wrap. The position moves
    // only once all `n` digits have been accepted.
    if (s_.size() - pos_ < static_cast<std::size_t>(n)) return std::nullopt;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      const char c = s_[pos_ + i];
      if (!isDigit(c)) return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    return v;
  }
  // One or two digits.
  std::optional<int> shortNumber() {
    if (atEnd() || !isDigit(s_[pos_])) return std::nullopt;
    int v = s_[pos_++] - '0';
    // Takes a second digit whenever there is one: "7:05" gives 7 and "17:05" gives 17. A third
    // digit is left for the caller's take(':') to refuse.
    if (!atEnd() && isDigit(s_[pos_])) v = v * 10 + (s_[pos_++] - '0');
    return v;
  }
  // One or more digits as nanoseconds: the first nine count, the rest are dropped.
  std::optional<int> fraction() {
    if (atEnd() || !isDigit(s_[pos_])) return std::nullopt;
    int nanos = 0;
    // The weight of the first digit, so ".5" gives 500000000. After the ninth digit it reaches 0,
    // and further digits are consumed without adding anything.
    int scale = 100000000;
    for (; !atEnd() && isDigit(s_[pos_]); ++pos_) {
      nanos += (s_[pos_] - '0') * scale;
      scale /= 10;
    }
    return nanos;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

bool parseDate(Cursor& c, TimeValue& t) {
  const auto y = c.digits(4);
  if (!y || !c.take('-')) return false;
  const auto m = c.digits(2);
  if (!m || *m < 1 || *m > 12 || !c.take('-')) return false;
  const auto d = c.digits(2);
  if (!d || *d < 1 || *d > daysInMonth(*y, *m)) return false;
  t.year = *y;
  t.month = *m;
  t.day = *d;
  return true;
}

// h[h]:mm, then optionally :ss; `withSeconds` tells which was read.
bool parseClock(Cursor& c, TimeValue& t, bool& withSeconds) {
  const auto h = c.shortNumber();
  if (!h || *h > 23 || !c.take(':')) return false;
  const auto mi = c.digits(2);
  if (!mi || *mi > 59) return false;
  t.hour = *h;
  t.minute = *mi;
  // A colon here commits to seconds, so "12:30:" fails instead of reading as 12:30.
  withSeconds = c.take(':');
  if (!withSeconds) return true;
  const auto s = c.digits(2);
  if (!s || *s > 59) return false;
  t.second = *s;
  return true;
}

bool parseOffset(Cursor& c, TimeValue& t) {
  // Looked at before take() consumes the sign.
  const bool negative = c.peek() == '-';
  if (!c.take('+') && !c.take('-')) return false;
  const auto h = c.digits(2);
  if (!h || *h > 23 || !c.take(':')) return false;
  const auto m = c.digits(2);
  if (!m || *m > 59) return false;
  // The sign covers hours and minutes together: "-05:30" gives -330.
  t.offsetMinutes = (negative ? -1 : 1) * (*h * 60 + *m);
  return true;
}

std::optional<TimeValue> parseLayouts(std::string_view text) {
  Cursor c(text);
  TimeValue t;
  if (!parseDate(c, t)) return std::nullopt;
  if (c.atEnd()) return t;
  if (!c.take(' ') && !c.take('T')) return std::nullopt;
  bool withSeconds = false;
  if (!parseClock(c, t, withSeconds)) return std::nullopt;
  // Hours and minutes alone take neither a fraction nor an offset.
  if (!withSeconds) return c.atEnd() ? std::optional(t) : std::nullopt;
  if (c.take('.') || c.take(',')) {
    const auto nanos = c.fraction();
    if (!nanos) return std::nullopt;
    t.nanos = *nanos;
  }
  if (c.atEnd()) return t;
  // Text left over after the offset rejects the whole value.
  if (!parseOffset(c, t) || !c.atEnd()) return std::nullopt;
  return t;
}

// C++ division truncates towards zero, which would put times before 1970 on the wrong day: second
// -1 must fall on day -1, not day 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

TimeValue parseStoredTime(std::string_view text) {
  // parseOffset knows only numeric offsets, so the "Z" has to go first; without one the offset
  // stays 0, which is UTC.
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  return parseLayouts(text).value_or(TimeValue{});
}

TimeValue timeFromEpoch(std::int64_t count) {
  constexpr std::int64_t kMsThreshold = 1'000'000'000'000;
  // Strictly beyond the threshold: a count of exactly 10^12 is still seconds.
  const bool millis = count > kMsThreshold || count < -kMsThreshold;
  const std::int64_t perSecond = millis ? 1000 : 1;
  const std::int64_t seconds = floorDiv(count, perSecond);
  // Floor division keeps this remainder from going negative, so `nanos` counts forward even before
  // 1970.
  const std::int64_t subUnits = count - seconds * perSecond;
  const std::int64_t days = floorDiv(seconds, 86400);
  const std::int64_t secOfDay = seconds - days * 86400;

  // Civil date from days since 1970-01-01 (proleptic Gregorian, 400-year eras).
  const std::int64_t z = days + 719468;
  // Years are counted from March here, which puts the leap day at the end of the year. Day 0 gives
  // z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which is 1 January 1970.
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  TimeValue t;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  t.year = yoe + era * 400 + (t.month <= 2 ? 1 : 0);
  t.hour = static_cast<int>(secOfDay / 3600);
  t.minute = static_cast<int>(secOfDay / 60 % 60);
  t.second = static_cast<int>(secOfDay % 60);
  t.nanos = static_cast<int>(subUnits * (1'000'000'000 / perSecond));
  return t;
}

std::string formatRfc3339(const TimeValue& t) {
  char buf[96];
  const long long year = t.year;
  // The sign is written apart from the number so that the padding keeps four digits: year -5 gives
  // "-0005".
  int n = std::snprintf(buf, sizeof buf, "%s%04lld-%02d-%02dT%02d:%02d:%02d", year < 0 ? "-" : "",
                        year < 0 ? -year : year, t.month, t.day, t.hour, t.minute, t.second);
  std::string out(buf, static_cast<std::size_t>(n));
  // A nonzero value also guarantees that the trimming loop stops at a digit: 120000000 ends as
  // ".12".
  if (t.nanos != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09d", t.nanos);
    std::string_view frac(buf, static_cast<std::size_t>(n));
    while (frac.back() == '0') frac.remove_suffix(1);
    out += frac;
  }
  if (t.offsetMinutes == 0) {
    out += 'Z';
  } else {
    // The sign is printed separately because an offset of -30 has 0 whole hours and would lose it;
    // it gives "-00:30".
    const int abs = std::abs(t.offsetMinutes);
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offsetMinutes < 0 ? '-' : '+', abs / 60,
                  abs % 60);
    out += buf;
  }
  return out;
}

}  // namespace tally::data
