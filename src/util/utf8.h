#pragma once
// UTF-8 decoding with the strict rules shared by quoting and JSON: overlong
// forms, surrogates and values past U+10FFFF are not well formed.

#include <cstddef>
#include <string>
#include <string_view>

namespace tally::util {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kReplacementChar when the bytes are not well formed
  int size;       // bytes consumed: 1 for a byte that starts no valid sequence
  bool valid;
};

// Decodes the rune that starts at s[i]; i must be < s.size().
DecodedRune decodeRune(std::string_view s, std::size_t i);

// Appends the UTF-8 encoding of r (which must be a valid scalar value).
void appendRune(std::string& out, char32_t r);

}  // namespace tally::util
