/*
 * Turns the spelling of a constant into its value and keeps no state between calls. Quoted text is
 * walked byte by byte; at each backslash one escape decoder takes over and moves the shared index
 * to the last byte it used. A character constant takes two steps: its escapes are decoded first,
 * then the resulting bytes are read as one code point. Numbers lose sign, underscores and base
 * prefix before they are read as a double or summed in 128 bits. Malformed input gives nullopt
 * without a message, so the caller words the error.
 */
#include "template/template_literal.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "util/ascii.h"
#include "util/utf8.h"

namespace tally::tmpl {

namespace {

// Decodes the escape at s[i] (a backslash) into out, leaving i on its last
// character.
bool unescape(std::string_view s, std::size_t& i, char quote, std::string& out) {
  const std::size_t end = s.size() - 1;  // the closing quote
  if (i + 1 >= end) return false;
  const char c = s[++i];
  switch (c) {
    case 'a': out += '\a'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'v': out += '\v'; return true;
    case '\\': out += '\\'; return true;
    case '\'':
    case '"':
      // A quote can be escaped only inside its own kind: \" in a string, \' in a character
      // constant.
      if (c != quote) return false;
      out += c;
      return true;
    case 'x':
    case 'u':
    case 'U': {
      const std::size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      // Here i is on the letter, so the digits are i + 1 to i + n. For "\x41" with its quotes, i
      // is 2, n is 2 and end is 5: 4 < 5 passes.
      if (i + n >= end) return false;
      std::uint32_t v = 0;
      for (std::size_t k = 1; k <= n; ++k) {
        const int h = util::hexValue(s[i + k]);
        if (h < 0) return false;
        v = v * 16 + static_cast<std::uint32_t>(h);
      }
      i += n;
      if (c == 'x') {
        out += static_cast<char>(v);
        return true;
      }
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      util::appendRune(out, v);
      return true;
    }
    default:
      // An octal escape has exactly three digits: \101 is 64 + 0 + 1 = 65, while \400 is 256 and
      // does not fit a byte.
      if (c >= '0' && c <= '7') {
        if (i + 2 >= end) return false;
        unsigned v = 0;
        for (std::size_t k = 0; k < 3; ++k) {
          const char d = s[i + k];
          if (d < '0' || d > '7') return false;
          v = v * 8 + static_cast<unsigned>(d - '0');
        }
        if (v > 255) return false;
        i += 2;
        out += static_cast<char>(v);
        return true;
      }
      return false;
  }
}

}  // namespace

std::optional<std::string> decodeQuoted(std::string_view s, bool raw) {
  std::string out;
  if (raw) {
    for (char c : s.substr(1, s.size() - 2))
      if (c != '\r') out += c;
    return out;
  }
  const char quote = s.front();
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (!unescape(s, i, quote, out)) return std::nullopt;
  }
  return out;
}

std::optional<std::int64_t> charConstValue(std::string_view decoded) {
  if (decoded.empty()) return std::nullopt;
  const util::DecodedRune r = util::decodeRune(decoded, 0);
  if (static_cast<std::size_t>(r.size) != decoded.size() || (!r.valid && decoded.size() != 1))
    return std::nullopt;
  // The cast keeps a lone byte such as 0xFF at 255 where char is signed.
  return r.valid ? r.rune : static_cast<unsigned char>(decoded[0]);
}

std::optional<Number> decodeNumber(std::string_view token) {
  std::string_view s = token;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Underscores may stand between digits (and after a base prefix) only.
  std::string digits;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '_') {
      digits += s[i];
      continue;
    }
    if (i == 0 || i + 1 == s.size() || s[i + 1] == '_' || s[i - 1] == '.' || s[i + 1] == '.')
      return std::nullopt;
  }
  if (digits.empty()) return std::nullopt;
  int base = 10;
  std::string_view body = digits;
  // A lone "0" stays decimal. "017" becomes octal 15, but "01.5" stays decimal because of its
  // point.
  if (body.size() > 1 && body[0] == '0') {
    const char p = static_cast<char>(body[1] | 0x20);
    if (p == 'x') base = 16;
    else if (p == 'o') base = 8;
    else if (p == 'b') base = 2;
    if (base != 10) body.remove_prefix(2);
    else if (body.find_first_of(".eE") == std::string_view::npos) base = 8;
  }
  if (body.empty()) return std::nullopt;
  if (base == 10 && body.find_first_of(".eE") != std::string_view::npos) {
    for (char c : body)
      if (!(util::isDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
        return std::nullopt;
    const std::string text = (negative ? "-" : "") + std::string(body);
    char* end = nullptr;
    // strtod reports overflow through errno but does not clear it on success.
    errno = 0;
    const double d = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || errno == ERANGE) return std::nullopt;
    return Number{.isDouble = true, .intValue = 0, .doubleValue = d};
  }
  unsigned __int128 v = 0;
  bool big = false;
  for (char c : body) {
    const int d = util::hexValue(c);
    if (d < 0 || d >= base) return std::nullopt;
    // Once v passes 2^64 it is frozen, so the sum cannot overflow; the loop goes on only to check
    // the remaining digits.
    if (!big) v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    big = big || v > (static_cast<unsigned __int128>(1) << 64);
  }
  // A negative number may reach 2^63, one more than a positive one.
  const unsigned __int128 limit =
      static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (big || v > limit) {
    if (base != 10) return std::nullopt;
    // A decimal constant too large for an integer is a floating-point one.
    return Number{
        .isDouble = true,
        .intValue = 0,
        .doubleValue = std::strtod(((negative ? "-" : "") + std::string(body)).c_str(), nullptr)};
  }
  // Negating in 128 bits lets 2^63 become the smallest int64 without overflow.
  return Number{.isDouble = false,
                .intValue = negative ? static_cast<std::int64_t>(-static_cast<__int128>(v))
                                     : static_cast<std::int64_t>(v),
                .doubleValue = 0};
}

}  // namespace tally::tmpl
