#pragma once
// Path and URL text helpers: slash-separated path cleaning, percent-decoding
// and percent-encoding, and HTML escaping of a URL for an attribute.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/ascii.h"

namespace tally::util {

// Lexical clean of a slash-separated path: repeated slashes collapse, "."
// elements go, ".." removes the element before it (never climbing above the
// root of a rooted path), and a trailing slash goes. "" gives ".".
std::string cleanPath(std::string_view path);

// Resolves percent escapes ("+" stays "+"); nullopt for a "%" that is not
// followed by two hex digits.
std::optional<std::string> unescapePath(std::string_view escaped);

// Letters, digits and - . _ ~: the bytes that no part of a URL escapes.
constexpr bool isUnreserved(char c) {
  return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Whether the byte s[i] stays as it is; it sees the whole text, so that an
// escape already there can be kept.
using KeepByte = bool (*)(std::string_view s, std::size_t i);

// Every byte of `s` for which `keep` is false becomes "%" and two hex digits
// in `hexCase`; the others are copied. The one percent-encoder: its callers
// differ only in what they keep and in the case of their digits.
std::string percentEncode(std::string_view s, KeepByte keep, HexCase hexCase);

// Percent-encodes every byte that a path may not hold as it is (uppercase
// hex): everything but letters, digits and - _ . ~ $ & + , / : ; = @.
std::string escapePath(std::string_view path);

// Replaces & < > " ' by character references (&amp; &lt; &gt; &#34; &#39;).
std::string htmlEscape(std::string_view text);

}  // namespace tally::util
