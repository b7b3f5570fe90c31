#pragma once
// Double-quoted text with backslash escapes, as the access log shows a path
// and as conversion errors show a value.

#include <string>
#include <string_view>

namespace tally::util {

// True for letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t r);

// `s` in double quotes: \" and \\; \a \b \f \n \r \t \v; \xNN for other bytes
// below 0x20, for 0x7F and for bytes that are not well-formed UTF-8; \uNNNN or
// \UNNNNNNNN for other characters that are not printable; the rest unchanged.
std::string quote(std::string_view s);

}  // namespace tally::util
