/*
 * Checks, with tables of inputs and expected texts, how a stored cell becomes an integer, a text
 * or a point in time. The building blocks come first: numbers to their shortest text, text to
 * integers, and text or counts to times. The convertInto tests then check the combined result,
 * where an integer error quotes the value in the same form that a text member would receive. The
 * last test adds the rule that a failed conversion does not touch its target.
 */
#include "data/cell.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tally::data {
namespace {

// The rows on either side of each limit fix where the notation changes: 0.0001 is plain but 1e-05
// has an exponent, and 1e20 is plain but 1e21 has one. Plain notation fills up with zeros once the
// significant digits run out, so 1.2345678901234567e19 ends in 000. Exponents have at least two
// digits, and negative zero keeps its sign.
TEST(ShortestText, FewestDigitsThatReadBack) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {7.0, "7"},
      {7.5, "7.5"},
      {-2.5, "-2.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-05, "1e-05"},
      {1.5e-07, "1.5e-07"},
      {1e20, "100000000000000000000"},
      {1.2345678901234567e19, "12345678901234567000"},
      {1e21, "1e+21"},
      {-1.25e21, "-1.25e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortestText(c.v), c.text) << c.text;
}

// The smallest value has a magnitude one above the largest, so a parser that builds the positive
// number first and negates it afterwards would overflow on the last row.
TEST(ParseInteger, AcceptsSignedDecimalDigitsInRange) {
  const struct {
    const char* text;
    std::int64_t v;
  } cases[] = {
      {"0", 0},
      {"10", 10},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInteger(c.text), c.v) << c.text;
}

// Bad syntax outranks overflow: "99999999999999999999x" is already too large before the x, yet
// must be called invalid syntax. The range error may therefore be given only once the whole text
// has proved to be digits.
TEST(ParseInteger, RefusesEverythingElse) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "invalid syntax"},
      {"+", "invalid syntax"},
      {"-", "invalid syntax"},
      {"ten", "invalid syntax"},
      {" 1", "invalid syntax"},
      {"1 ", "invalid syntax"},
      {"1_000", "invalid syntax"},
      {"+-1", "invalid syntax"},
      {"7.5", "invalid syntax"},
      {"1e+21", "invalid syntax"},
      {"0x10", "invalid syntax"},
      {"true", "invalid syntax"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"100000000000000000000", "value out of range"},
      {"99999999999999999999x", "invalid syntax"},
  };
  for (const auto& c : cases) {
    const auto r = parseInteger(c.text);
    // Has to be an ASSERT, because the next line reads the error, which exists only on failure.
    ASSERT_FALSE(r) << c.text;
    // Both sides are C strings, so this compares their characters; EXPECT_EQ would compare the
    // pointers.
    EXPECT_STREQ(r.error(), c.error) << c.text;
  }
}

// Fractions are cut after nine digits, not rounded, and lose trailing zeros. The hour may have one
// digit, but the month may not. Dates must exist: 29 February passes in 2024 and fails in 2023.
// Text that fits no layout gives the zero time instead of an error, so a caller cannot tell it
// from a stored zero time.
TEST(StoredTime, EachLayoutAndNone) {
  const struct {
    const char* text;
    const char* rfc3339;
  } cases[] = {
      // 1, 2: time with optional fraction and an offset.
      {"2024-03-05 13:04:05+02:00", "2024-03-05T13:04:05+02:00"},
      {"2024-03-05T13:04:05.25-05:30", "2024-03-05T13:04:05.25-05:30"},
      {"2024-03-05 13:04:05,5+00:00", "2024-03-05T13:04:05.5Z"},
      // 3, 4: time with optional fraction.
      {"2024-03-05 13:04:05.123456789", "2024-03-05T13:04:05.123456789Z"},
      {"2024-03-05T13:04:05.1234567891", "2024-03-05T13:04:05.123456789Z"},
      {"2024-03-05 13:04:05.000", "2024-03-05T13:04:05Z"},
      // 5, 6: time.
      {"2024-03-05 13:04:05", "2024-03-05T13:04:05Z"},
      {"2024-03-05T3:04:05", "2024-03-05T03:04:05Z"},
      // 7, 8: hours and minutes.
      {"2024-03-05 13:04", "2024-03-05T13:04:00Z"},
      {"2024-03-05T13:04", "2024-03-05T13:04:00Z"},
      // 9: date alone.
      {"2024-02-29", "2024-02-29T00:00:00Z"},
      // One trailing "Z" is dropped first.
      {"2024-03-05T13:04:05Z", "2024-03-05T13:04:05Z"},
      {"2024-03-05Z", "2024-03-05T00:00:00Z"},
      // No layout: the zero time.
      {"2024-03-05T13:04:05ZZ", "0001-01-01T00:00:00Z"},
      {"", "0001-01-01T00:00:00Z"},
      {"yesterday", "0001-01-01T00:00:00Z"},
      {"2023-02-29", "0001-01-01T00:00:00Z"},
      {"2024-13-01", "0001-01-01T00:00:00Z"},
      {"2024-03-05 24:00:00", "0001-01-01T00:00:00Z"},
      {"2024-03-05 13:60", "0001-01-01T00:00:00Z"},
      {"2024-03-05 13:04:05.", "0001-01-01T00:00:00Z"},
      {"2024-03-05 13:04+01:00", "0001-01-01T00:00:00Z"},
      {"2024-03-05 13:04:05 +01:00", "0001-01-01T00:00:00Z"},
      {"2024-03-05 13:04:05+0100", "0001-01-01T00:00:00Z"},
      {"2024-3-05", "0001-01-01T00:00:00Z"},
      {"24-03-05", "0001-01-01T00:00:00Z"},
      {"2024-03-05  13:04:05", "0001-01-01T00:00:00Z"},
      {"2024-03-05 113:04:05", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRfc3339(parseStoredTime(c.text)), c.rfc3339) << c.text;
  }
}

// Counts beyond 10^12 in either direction are milliseconds. Negative ones round down to the whole
// second: -1000000000001 ms is second -1000000001 plus 999 ms, hence 19.999 and not 20.001.
TEST(StoredTime, IntegerCountsSecondsOrMilliseconds) {
  const struct {
    std::int64_t count;
    const char* rfc3339;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {1700000000, "2023-11-14T22:13:20Z"},
      {1000000000000, "33658-09-27T01:46:40Z"},  // 10^12 itself counts seconds
      {1000000000001, "2001-09-09T01:46:40.001Z"},
      {1700000000123, "2023-11-14T22:13:20.123Z"},
      {-1000000000001, "1938-04-24T22:13:19.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRfc3339(timeFromEpoch(c.count)), c.rfc3339) << c.count;
  }
}

// The outcome of converting a cell, as one string: the value or "error: <text>".
template <class M>
std::string convert(Cell cell) {
  M member{};
  const auto r = convertInto(std::move(cell), member);
  if (!r) return "error: " + r.error().text;
  // The branch must be chosen at compile time, since std::to_string has no overload for a string.
  if constexpr (std::is_same_v<M, std::string>) {
    return member;
  } else {
    return std::to_string(member);
  }
}

// The outcomes follow from the value's text. 7.0 reads as "7" and passes; 1e20 is written as plain
// digits and so fails on range, while 1e21 carries an exponent and fails on syntax. Truth values
// read as "true" and "false", so they do not become 1 and 0.
TEST(ConvertInto, IntegerMember) {
  // The last field is the offset from UTC in minutes: 60 appears as +01:00 in the expected error.
  const TimeValue noon{2024, 3, 5, 12, 0, 0, 0, 60};
  const struct {
    Cell cell;
    const char* want;
  } cases[] = {
      {std::int64_t{-42}, "-42"},
      {7.0, "7"},
      {-0.0, "0"},
      {7.5, "error: converting driver.Value type float64 (\"7.5\") to a int: invalid syntax"},
      {1e20,
       "error: converting driver.Value type float64 (\"100000000000000000000\") to a int: "
       "value out of range"},
      {1e21, "error: converting driver.Value type float64 (\"1e+21\") to a int: invalid syntax"},
      {std::string("10"), "10"},
      {std::string("+10"), "10"},
      {std::string("ten"),
       "error: converting driver.Value type string (\"ten\") to a int: "
       "invalid syntax"},
      {std::string("say \"hi\"\n"),
       "error: converting driver.Value type string "
       "(\"say \\\"hi\\\"\\n\") to a int: invalid syntax"},
      {std::string("9223372036854775808"),
       "error: converting driver.Value type string (\"9223372036854775808\") to a int: value "
       "out of range"},
      {BytesCell{"12"}, "12"},
      {BytesCell{""},
       "error: converting driver.Value type []uint8 (\"\") to a int: invalid syntax"},
      {true, "error: converting driver.Value type bool (\"true\") to a int: invalid syntax"},
      {false, "error: converting driver.Value type bool (\"false\") to a int: invalid syntax"},
      {noon,
       "error: converting driver.Value type time.Time (\"2024-03-05T12:00:00+01:00\") to a "
       "int: invalid syntax"},
      {NullCell{}, "error: converting NULL to int is unsupported"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert<std::int64_t>(c.cell), c.want);
}

// NULL is the one kind in this table that has no text form; strings and bytes pass through
// unchanged.
TEST(ConvertInto, TextMember) {
  const struct {
    Cell cell;
    const char* want;
  } cases[] = {
      {std::int64_t{-42}, "-42"},
      {7.0, "7"},
      {0.5, "0.5"},
      {std::string("ten"), "ten"},
      {BytesCell{"raw"}, "raw"},
      {true, "true"},
      {false, "false"},
      {TimeValue{2024, 3, 5, 12, 0, 0, 500, 0}, "2024-03-05T12:00:00.0000005Z"},
      {NullCell{}, "error: converting NULL to string is unsupported"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert<std::string>(c.cell), c.want);
}

TEST(ConvertInto, FailureLeavesTheMemberAsItWas) {
  // Starts from values other than zero and empty, so that a member reset on failure would show.
  std::int64_t i = 5;
  EXPECT_FALSE(convertInto(std::string("x"), i));
  EXPECT_EQ(i, 5);
  std::string s = "kept";
  EXPECT_FALSE(convertInto(NullCell{}, s));
  EXPECT_EQ(s, "kept");
}

}  // namespace
}  // namespace tally::data
