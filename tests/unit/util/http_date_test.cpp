/*
 * Checks the parsing and formatting of HTTP dates against counts of Unix seconds. Table rows send
 * valid texts through a helper that parses with a clock fixed in 2023, and malformed texts
 * straight to the parser. Further tests pin how a two-digit year gets its century from the clock,
 * and that a formatted time parses back to itself.
 */
#include "util/http_date.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/ascii_quoted.h"

namespace tally::util {
namespace {

using std::chrono::system_clock;

// 1994-11-06 08:49:37 UTC
constexpr std::int64_t kNov1994 = 784111777;

// Stands still at the given second, so the century picked for a two-digit year is the same on each
// run.
class FixedClock : public Clock {
 public:
  explicit FixedClock(std::int64_t unixSeconds) : now_(std::chrono::seconds(unixSeconds)) {}
  system_clock::time_point now() const override { return now_; }

 private:
  system_clock::time_point now_;
};

// Reduces a parsed time to whole seconds and passes a refusal on as nullopt, so a test can compare
// the result with a number without dereferencing an empty optional.
std::optional<std::int64_t> parsedSeconds(std::string_view text, const Clock& clock) {
  const auto t = parseHttpDate(text, clock);
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

struct DateCase {
  std::string text;
  std::int64_t unixSeconds;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DateCase.
void PrintTo(const DateCase& c, std::ostream* os) { *os << testing::asciiQuoted(c.text); }

class HttpDateValidTest : public ::testing::TestWithParam<DateCase> {};

TEST_P(HttpDateValidTest, Parses) {
  const FixedClock clock(1700000000);  // 2023
  EXPECT_EQ(parsedSeconds(GetParam().text, clock), GetParam().unixSeconds) << GetParam().text;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    ThreeForms, HttpDateValidTest,
    ::testing::Values(DateCase{"Sun, 06 Nov 1994 08:49:37 GMT", kNov1994},
                      DateCase{"Sunday, 06-Nov-94 08:49:37 GMT", kNov1994},
                      DateCase{"Sun Nov  6 08:49:37 1994", kNov1994},
                      DateCase{"Sun Nov 06 08:49:37 1994", kNov1994},
                      DateCase{"Thu, 01 Jan 1970 00:00:00 GMT", 0},
                      DateCase{"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
                      // The day name is not checked against the date.
                      DateCase{"Mon, 06 Nov 1994 08:49:37 GMT", kNov1994},
                      // A leap second runs into the next minute.
                      DateCase{"Sun, 06 Nov 1994 08:49:60 GMT", kNov1994 + 23},
                      // Years beyond what nanoseconds since 1970 can hold.
                      DateCase{"Sun, 06 Nov 3988 08:49:37 GMT", 63708713377},
                      DateCase{"Mon, 01 Jan 0001 00:00:00 GMT", -62135596800},
                      DateCase{"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799}));
// clang-format on

class HttpDateInvalidTest : public ::testing::TestWithParam<std::string> {};

TEST_P(HttpDateInvalidTest, IsRefused) {
  // No clock is passed: these texts fail by their shape or by a value out of range, so the current
  // year plays no part.
  EXPECT_FALSE(parseHttpDate(GetParam()).has_value()) << GetParam();
}

// Many rows sit right beside an accepted form: second 61 is refused where 60 passes, 29 Feb fails
// in 2023 but passes in 2024, and the asctime form needs two spaces before a one-digit day.
INSTANTIATE_TEST_SUITE_P(
    Malformed, HttpDateInvalidTest,
    ::testing::Values("", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 UTC",
                      "Sun, 06 Nov 1994 08:49:37 gmt", "sun, 06 Nov 1994 08:49:37 GMT",
                      "Sun, 06 nov 1994 08:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT",
                      "Sun, 06 Nov 94 08:49:37 GMT", "Sun,  06 Nov 1994 08:49:37 GMT",
                      "Sun, 06 Nov 1994 08:49:37 GMT ", " Sun, 06 Nov 1994 08:49:37 GMT",
                      "Sun, 06 Nov 1994 8:49:37 GMT", "Sun, 31 Nov 1994 08:49:37 GMT",
                      "Sun, 29 Feb 2023 08:49:37 GMT", "Sun, 00 Nov 1994 08:49:37 GMT",
                      "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 08:60:00 GMT",
                      "Sun, 06 Nov 1994 08:49:61 GMT", "Sun, 06-Nov-94 08:49:37 GMT",
                      "Sunday, 06-Nov-1994 08:49:37 GMT", "Sunday, 06 Nov 1994 08:49:37 GMT",
                      "Sun Nov 6 08:49:37 1994", "Sun Nov  6 08:49:37 94",
                      "Sun Nov  6 08:49:37 1994 GMT", "Sun, 06 Nov 1994 08:49:37 +0000",
                      "784111777"));

TEST(HttpDateRfc850YearTest, TwoDigitYearsNeverLieMoreThan50YearsAhead) {
  const FixedClock in2023(1700000000);
  EXPECT_EQ(parsedSeconds("Sunday, 06-Nov-94 08:49:37 GMT", in2023), kNov1994);
  // 2073 is exactly 50 years ahead and stays; 2074 becomes 1974.
  EXPECT_EQ(parsedSeconds("Sunday, 01-Jan-73 00:00:00 GMT", in2023), 3250454400);
  EXPECT_EQ(parsedSeconds("Tuesday, 01-Jan-74 00:00:00 GMT", in2023), 126230400);
  // The same rule seen from 1994: 2070 would lie 76 years ahead, so 70 means 1970, while 2001 is 7
  // years ahead and stays.
  const FixedClock in1994(kNov1994);
  EXPECT_EQ(parsedSeconds("Thursday, 01-Jan-70 00:00:00 GMT", in1994), 0);
  EXPECT_EQ(parsedSeconds("Monday, 01-Jan-01 00:00:00 GMT", in1994), 978307200);
}

TEST(HttpDateRoundTripTest, ParsesWhatFormatHttpDateWrites) {
  // A whole second, because the written form has no fraction to bring back.
  const system_clock::time_point t{std::chrono::seconds(1712345678)};
  EXPECT_EQ(parseHttpDate(formatHttpDate(t)), t);
  for (const std::int64_t s : {-62135596800LL, 63708713377LL, 253402300799LL}) {
    const std::chrono::sys_seconds far{std::chrono::seconds(s)};
    EXPECT_EQ(parseHttpDate(formatHttpDate(far)), far) << formatHttpDate(far);
  }
}

}  // namespace
}  // namespace tally::util
