#pragma once
// ASCII classes, case and hex digits, and trimming: the byte-level helpers
// that the parsers and writers share. A byte outside ASCII is never a letter,
// digit or blank here, and case changes touch A-Z only, whatever the locale.

#include <string>
#include <string_view>

namespace tally::util {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }

// The value of a hex digit of either case, or -1.
constexpr int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool isHexDigit(char c) { return hexValue(c) >= 0; }

// Space, tab, CR and LF: the blanks between JSON tokens and in template actions.
inline constexpr std::string_view kBlanks = " \t\r\n";
// Space and tab: the optional whitespace around HTTP header values and list items.
inline constexpr std::string_view kHttpBlanks = " \t";
// The blanks above with VT and FF: C's white space in the "C" locale.
inline constexpr std::string_view kCSpace = " \t\r\n\v\f";

constexpr bool isBlank(char c) { return kBlanks.find(c) != std::string_view::npos; }
// HTML's white space: space, tab, LF, FF and CR.
constexpr bool isHtmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// `s` without the leading and trailing bytes that are in `blanks`.
std::string_view trim(std::string_view s, std::string_view blanks);

constexpr char toLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char toUpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string toLowerAscii(std::string_view s);

// Whether `s` starts with `lowerPrefix` (written in lower case), ignoring
// the case of ASCII letters in `s`.
bool startsWithNoCase(std::string_view s, std::string_view lowerPrefix);

enum class HexCase { lower, upper };

// The sixteen hex digits in order, in one case; the one table of them.
constexpr std::string_view hexDigits(HexCase hexCase) {
  constexpr std::string_view kDigits = "0123456789abcdef0123456789ABCDEF";
  return kDigits.substr(hexCase == HexCase::upper ? 16 : 0, 16);
}

}  // namespace tally::util
