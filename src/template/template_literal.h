#pragma once
// The values of the constants written in actions: quoted, raw and character
// constants, and numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tally::tmpl {

// The value of a constant written as `token`, its delimiters included: a raw
// one (`...`, `raw`) keeps its text without carriage returns; a quoted
// ("...") or character ('...') one decodes its backslash escapes. Nullopt
// when an escape is malformed.
std::optional<std::string> decodeQuoted(std::string_view token, bool raw);

// What a character constant stands for, from its decoded value: the code
// point of its one UTF-8 sequence, or its one byte when that is no valid
// sequence. Nullopt when the value is empty or holds more than that.
std::optional<std::int64_t> charConstValue(std::string_view decoded);

struct Number {
  bool isDouble = false;
  std::int64_t intValue = 0;
  double doubleValue = 0;
};

// A number constant, signed or not, decimal, hexadecimal (0x), octal (0o or
// a leading 0) or binary (0b), with underscores between digits; decimal text
// with a point or an exponent, or too large for an integer, is a
// floating-point value. Nullopt on bad syntax or out of range.
std::optional<Number> decodeNumber(std::string_view token);

}  // namespace tally::tmpl
