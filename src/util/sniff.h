#pragma once
// Content sniffing by the pattern-matching algorithm of the WHATWG MIME
// Sniffing Standard. Shared by the HTTP server (a body written without a
// Content-Type) and the static file server (a file whose extension is unknown).

#include <cstddef>
#include <string>
#include <string_view>

namespace tally::util {

inline constexpr std::size_t kSniffLength = 512;

// The content type of `data`, judged from at most its first kSniffLength
// bytes. Always returns a type; "application/octet-stream" when nothing fits
// and the bytes are not plain text.
std::string detectContentType(std::string_view data);

}  // namespace tally::util
