/*
 * Turns UTF-8 bytes into code points and back. The lead byte picks the sequence length, the bytes
 * after it are checked and their payload bits joined, and longer forms are then tested against the
 * values they may hold. Decoding reports bad input in its result, while encoding only asserts that
 * its input is valid.
 */
#include "util/utf8.h"

#include <cassert>

namespace tally::util {

DecodedRune decodeRune(std::string_view s, std::size_t i) {
  assert(i < s.size() && "a rune starts inside the text");
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c0 = b(i);
  if (c0 < 0x80) return {c0, 1, true};
  // Size 1 lets a caller go on at the very next byte: E2 82 at the end of the text gives two bad
  // runes of one byte each.
  const DecodedRune bad{kReplacementChar, 1, false};
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k) { return k < left && (b(i + k) & 0xC0) == 0x80; };
  // C0 and C1 could only spell values below 0x80, so they fall through to bad.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return bad;
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(i + 1) & 0x3F)), 2, true};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return bad;
    const char32_t r = ((c0 & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return bad;
    return {r, 3, true};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return bad;
    const char32_t r = ((c0 & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                       (b(i + 3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return bad;
    return {r, 4, true};
  }
  return bad;
}

void appendRune(std::string& out, char32_t r) {
  assert(r <= 0x10FFFF && (r < 0xD800 || r > 0xDFFF) &&
         "a scalar value: no surrogate, none past U+10FFFF");
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // For example, 0xE9 becomes C3 A9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace tally::util
