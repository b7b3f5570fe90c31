/*
 * Checks the character classes, hex helpers, case changes, prefix match and trimming for ASCII
 * text against expected answers. Many cases sit just inside or just outside a range, where a
 * comparison that is off by one would show. The bytes above 0x7F used here belong to no class and
 * pass through a case change as they are.
 */
#include "util/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace tally::util {
namespace {

// '/' and ':' are the neighbours of '0' to '9', '@' comes just before 'A', '`' just before 'a'. A
// form feed is HTML space but no blank, a vertical tab is neither.
TEST(AsciiTest, ClassesHoldAsciiOnly) {
  struct Case {
    char c;
    bool digit, alpha, hex, blank, htmlSpace;
  } cases[] = {
      {'0', true, false, true, false, false},    {'9', true, false, true, false, false},
      {'a', false, true, true, false, false},    {'F', false, true, true, false, false},
      {'g', false, true, false, false, false},   {'Z', false, true, false, false, false},
      {'/', false, false, false, false, false},  {':', false, false, false, false, false},
      {'@', false, false, false, false, false},  {'`', false, false, false, false, false},
      {' ', false, false, false, true, true},    {'\t', false, false, false, true, true},
      {'\r', false, false, false, true, true},   {'\n', false, false, false, true, true},
      {'\f', false, false, false, false, true},  {'\v', false, false, false, false, false},
      {'\0', false, false, false, false, false}, {'\xe9', false, false, false, false, false},
  };
  for (const Case& c : cases) {
    // Printed as a number, since '\0' is unreadable and '\xe9' would be negative where char is
    // signed: it shows as 233.
    const int code = static_cast<unsigned char>(c.c);
    EXPECT_EQ(isDigit(c.c), c.digit) << code;
    EXPECT_EQ(isAlpha(c.c), c.alpha) << code;
    EXPECT_EQ(isAlnum(c.c), c.digit || c.alpha) << code;
    EXPECT_EQ(isHexDigit(c.c), c.hex) << code;
    EXPECT_EQ(isBlank(c.c), c.blank) << code;
    EXPECT_EQ(isHtmlSpace(c.c), c.htmlSpace) << code;
  }
}

TEST(AsciiTest, HexValuesAndDigits) {
  const struct {
    char c;
    int value;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'A', 10}, {'f', 15}, {'F', 15},
               {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'`', -1}, {'@', -1}};
  for (const auto& c : cases) EXPECT_EQ(hexValue(c.c), c.value) << c.c;
  EXPECT_EQ(hexDigits(HexCase::lower), "0123456789abcdef");
  EXPECT_EQ(hexDigits(HexCase::upper), "0123456789ABCDEF");
}

TEST(AsciiTest, CaseChangesTouchAsciiLettersOnly) {
  // The two bytes \xC3\x89 are one UTF-8 letter with a lower-case form, yet they must stay as they
  // are.
  EXPECT_EQ(toLowerAscii("Content-TYPE: Text/HTML \xC3\x89@[`{"),
            "content-type: text/html \xC3\x89@[`{");
  EXPECT_EQ(toUpperAscii('a'), 'A');
  EXPECT_EQ(toUpperAscii('z'), 'Z');
  EXPECT_EQ(toUpperAscii('{'), '{');
  EXPECT_EQ(toUpperAscii('-'), '-');
  EXPECT_EQ(toLowerAscii('@'), '@');
  EXPECT_EQ(toLowerAscii('['), '[');

  EXPECT_TRUE(startsWithNoCase("<!DOCTYPE html>", "<!doctype"));
  EXPECT_TRUE(startsWithNoCase("url(", "url("));
  // The text is shorter than the prefix, so it cannot match even though all its characters do.
  EXPECT_FALSE(startsWithNoCase("ur", "url("));
  EXPECT_FALSE(startsWithNoCase("uri(", "url("));
}

// The second argument is the whole set of characters to strip: "\r\n a \r\n" stays untouched with
// kHttpBlanks but becomes "a" with kBlanks.
TEST(AsciiTest, TrimTakesOnlyTheGivenBlanks) {
  const struct {
    std::string_view in;
    std::string_view blanks;
    std::string_view out;
  } cases[] = {
      {" \t a b \t ", kHttpBlanks, "a b"},
      {"\r\n a \r\n", kHttpBlanks, "\r\n a \r\n"},
      {"\r\n a \r\n", kBlanks, "a"},
      {"\v\f a \f\v", kBlanks, "\v\f a \f\v"},
      {"\v\f a \f\v", kCSpace, "a"},
      {" \t ", kHttpBlanks, ""},
      {"", kCSpace, ""},
      {"x", kCSpace, "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in, c.blanks), c.out) << c.in;
}

}  // namespace
}  // namespace tally::util
