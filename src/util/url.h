#pragma once
// Path and URL text helpers: slash-separated path cleaning, percent-decoding
// and percent-encoding of paths, and HTML escaping of a URL for an attribute.

#include <optional>
#include <string>
#include <string_view>

namespace tally::util {

// Lexical clean of a slash-separated path: repeated slashes collapse, "."
// elements go, ".." removes the element before it (never climbing above the
// root of a rooted path), and a trailing slash goes. "" gives ".".
std::string cleanPath(std::string_view path);

// Resolves percent escapes ("+" stays "+"); nullopt for a "%" that is not
// followed by two hex digits.
std::optional<std::string> unescapePath(std::string_view escaped);

// Percent-encodes every byte that a path may not hold as it is (uppercase
// hex): everything but letters, digits and - _ . ~ $ & + , / : ; = @.
std::string escapePath(std::string_view path);

// Replaces & < > " ' by character references (&amp; &lt; &gt; &#34; &#39;).
std::string htmlEscape(std::string_view text);

}  // namespace tally::util
