#include "data/json_encoder.h"

#include "util/ascii.h"
#include "util/utf8.h"

namespace tally::data {

namespace {

void appendUnicodeEscape(std::string& out, char32_t c) {
  const std::string_view hex = util::hexDigits(util::HexCase::lower);
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xF];
}

// Bytes that a JSON string carries as they are.
bool plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of bytes that need no escape goes in one piece.
    std::size_t run = i;
    while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      if (i == text.size()) break;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const util::DecodedRune r = util::decodeRune(text, i);
      if (!r.valid) {
        out += "\\ufffd";
      } else if (r.rune == 0x2028 || r.rune == 0x2029) {
        // Line and paragraph separators end a line in a script that embeds the text.
        appendUnicodeEscape(out, r.rune);
      } else {
        out.append(text.substr(i, static_cast<std::size_t>(r.size)));
      }
      i += static_cast<std::size_t>(r.size);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Escaped so a reply read as HTML cannot open a tag or an entity.
      case '<':
      case '>':
      case '&': appendUnicodeEscape(out, c); break;
      default:
        if (c < 0x20)
          appendUnicodeEscape(out, c);
        else
          out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
}

}  // namespace tally::data
