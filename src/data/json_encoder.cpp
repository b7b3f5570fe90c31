#include "data/json_encoder.h"

#include <algorithm>
#include <cstring>

#include "util/ascii.h"
#include "util/utf8.h"

namespace tally::data {

namespace {

void appendUnicodeEscape(JsonOut& out, char32_t c) {
  const std::string_view hex = util::hexDigits(util::HexCase::lower);
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.put(hex[(c >> shift) & 0xF]);
}

// Bytes that a JSON string carries as they are.
bool plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void JsonOut::appendAcross(std::string_view text) {
  while (!text.empty()) {
    if (used_ == kJsonPieceBytes) handOn();
    const std::size_t n = std::min(text.size(), kJsonPieceBytes - used_);
    std::memcpy(buf_.get() + used_, text.data(), n);
    used_ += n;
    text.remove_prefix(n);
  }
}

void JsonOut::blanksAcross(std::size_t n) {
  while (n > 0) {
    if (used_ == kJsonPieceBytes) handOn();
    const std::size_t k = std::min(n, kJsonPieceBytes - used_);
    std::memset(buf_.get() + used_, ' ', k);
    used_ += k;
    n -= k;
  }
}

void JsonOut::handOn() {
  if (!failed_ && !sink_.take(std::string_view(buf_.get(), used_), false)) failed_ = true;
  used_ = 0;
}

bool JsonOut::finish() {
  if (!failed_ && !sink_.take(std::string_view(buf_.get(), used_), true)) failed_ = true;
  used_ = 0;
  return !failed_;
}

void appendJsonString(JsonOut& out, std::string_view text) {
  out.put('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of bytes that need no escape goes in one piece.
    std::size_t run = i;
    while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      if (i == text.size()) break;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const util::DecodedRune r = util::decodeRune(text, i);
      if (!r.valid) {
        out.append("\\ufffd");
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
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      // Escaped so a reply read as HTML cannot open a tag or an entity.
      case '<':
      case '>':
      case '&': appendUnicodeEscape(out, c); break;
      default:
        if (c < 0x20) appendUnicodeEscape(out, c);
        else out.put(static_cast<char>(c));
    }
    ++i;
  }
  out.put('"');
}

}  // namespace tally::data
