#pragma once
// A parameterised case's text as its test name shows it: CTest takes the name
// from the printed value, so every byte outside printable ASCII is escaped
// and the name stays one line of plain characters.

#include <cstdio>
#include <string>
#include <string_view>

namespace tally::testing {

// `s` in double quotes; \" and \\ escaped, and \xNN for every byte that is
// not printable ASCII.
inline std::string asciiQuoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    }
  }
  return out + '"';
}

}  // namespace tally::testing
