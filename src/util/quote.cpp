/*
 * Turns arbitrary bytes into one line of quoted text by walking them rune by rune with
 * decodeRune() and choosing an escape for each. Ill-formed bytes are sorted out first, then ASCII,
 * and only what remains needs the Unicode lookup in isPrintable(). Each step moves on by the size
 * the decoder reports, which is at least 1, so the loop ends on any input.
 */
#include "util/quote.h"

#include <unicode/uchar.h>

#include "util/ascii.h"
#include "util/utf8.h"

namespace tally::util {

namespace {

// Writes the low `digits` * 4 bits of `v`, highest digit first and zero-padded: 0x0A with 2 digits
// gives "0a". Higher bits are dropped.
void appendHex(std::string& out, unsigned long v, int digits) {
  const std::string_view hex = hexDigits(HexCase::lower);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(v >> shift) & 0xF];
}

}  // namespace

bool isPrintable(char32_t r) {
  if (r == U' ') return true;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL: return true;
    default: return false;
  }
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = decodeRune(s, i);
    const char32_t r = d.rune;
    // This test must come first: a bad byte decodes to U+FFFD, which is itself printable and would
    // otherwise be copied through.
    if (!d.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r < 0x80 && r >= 0x20 && r != 0x7F) {
      out += static_cast<char>(r);
    } else if (r < 0x20 || r == 0x7F) {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: out += "\\x"; appendHex(out, r, 2);
      }
    } else if (isPrintable(r)) {
      out.append(s.substr(i, d.size));
    } else if (r < 0x10000) {
      out += "\\u";
      appendHex(out, r, 4);
    } else {
      out += "\\U";
      appendHex(out, r, 8);
    }
    i += d.size;
  }
  out += '"';
  return out;
}

}  // namespace tally::util
