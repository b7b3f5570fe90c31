/*
 * Pins percentEncode with keep rules of differing strictness, then escapePath, whose output
 * unescapePath must turn back into the same bytes. A keep rule gets the whole input and a
 * position, so it can look ahead.
 */
#include "util/url.h"

#include <gtest/gtest.h>

#include <string>

namespace tally::util {
namespace {

bool keepNothing(std::string_view, std::size_t) { return false; }
bool keepUnreserved(std::string_view s, std::size_t i) { return isUnreserved(s[i]); }
// Also keeps an escape that is already there, as a URL normaliser does.
bool keepEscapes(std::string_view s, std::size_t i) {
  // The length test comes first, so a cut-off escape is not read past the end. In "%41%4g%a" only
  // the first % stays: g is no hex digit, and the last % has one byte after it.
  if (s[i] == '%') return i + 2 < s.size() && isHexDigit(s[i + 1]) && isHexDigit(s[i + 2]);
  return isUnreserved(s[i]);
}

TEST(PercentEncodeTest, KeepsWhatItIsToldInTheCaseItIsTold) {
  const struct {
    std::string_view in;
    KeepByte keep;
    HexCase hexCase;
    std::string_view out;
  } cases[] = {
      {"", keepNothing, HexCase::upper, ""},
      {"a", keepNothing, HexCase::upper, "%61"},
      {std::string_view("\xff\x00\x0f", 3), keepNothing, HexCase::lower, "%ff%00%0f"},
      {std::string_view("\xff\x00\x0f", 3), keepNothing, HexCase::upper, "%FF%00%0F"},
      {"a-Z.0_~ /?\xc3\xa9", keepUnreserved, HexCase::upper, "a-Z.0_~%20%2F%3F%C3%A9"},
      {"a-Z.0_~ /?\xc3\xa9", keepUnreserved, HexCase::lower, "a-Z.0_~%20%2f%3f%c3%a9"},
      {"%41%4g%a", keepEscapes, HexCase::upper, "%41%254g%25a"},
  };
  for (const auto& c : cases) EXPECT_EQ(percentEncode(c.in, c.keep, c.hexCase), c.out) << c.in;
}

TEST(PercentEncodeTest, PathsKeepTheirSubDelimiters) {
  EXPECT_EQ(escapePath("/a b/$&+,:;=@-_.~/%?#\xc3\xa9"), "/a%20b/$&+,:;=@-_.~/%25%3F%23%C3%A9");
  EXPECT_EQ(unescapePath(escapePath("/a b/%?#\xc3\xa9")), "/a b/%?#\xc3\xa9");
}

}  // namespace
}  // namespace tally::util
