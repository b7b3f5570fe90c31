/*
 * Parses a Range header into byte ranges for a resource of known size and produces the text that
 * frames them in a multipart/byteranges body. parseByteRanges() turns each form into a start and a
 * length that lie within the size, and the other functions rely on this without checking again. In
 * a multipart body each partHeader() is followed by that range's bytes, and closing() ends the
 * whole; bodyLength() adds up the same pieces.
 */
#include "web/byte_ranges.h"

#include <sodium.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "util/ascii.h"

namespace tally::web {

namespace {

std::string_view trimBlanks(std::string_view s) { return util::trim(s, util::kHttpBlanks); }

// A non-empty run of decimal digits; values past the int64 range saturate,
// since a position that large lies beyond any file anyway.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // The limit is tested before multiplying, as signed overflow is undefined. Once at kMax the
    // value stays there, but later characters are still checked to be digits.
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  return v;
}

// Lengths are not negative. Many ranges of a huge (sparse) file can add up
// past the int64 range, which is more than any file holds anyway.
std::int64_t addSaturating(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  return a > kMax - b ? kMax : a + b;
}

}  // namespace

// Ranges keep the order of the header and are neither sorted nor merged, so they may overlap. One
// malformed range makes the whole header invalid, even if others are fine.
std::expected<std::vector<ByteRange>, RangeError> parseByteRanges(std::string_view header,
                                                                  std::int64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return std::unexpected(RangeError::invalid);
  std::string_view rest = header.substr(kPrefix.size());

  std::vector<ByteRange> ranges;
  bool dropped = false;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view range = trimBlanks(rest.substr(0, comma));
    // Empty list elements are skipped, so "bytes=0-1,,5-6" gives two ranges.
    if (!range.empty()) {
      const auto dash = range.find('-');
      if (dash == std::string_view::npos) return std::unexpected(RangeError::invalid);
      const std::string_view first = trimBlanks(range.substr(0, dash));
      const std::string_view last = trimBlanks(range.substr(dash + 1));
      if (first.empty()) {
        // "-N": the last N bytes.
        const auto n = parseDecimal(last);
        if (!n) return std::unexpected(RangeError::invalid);
        // With size 100, "-20" gives start 80 and length 20, while "-500" is cut to the whole
        // file.
        const std::int64_t length = std::min(*n, size);
        if (length == 0) {
          dropped = true;  // starts at the end
        } else {
          ranges.push_back({size - length, length});
        }
      } else {
        const auto a = parseDecimal(first);
        if (!a) return std::unexpected(RangeError::invalid);
        std::optional<std::int64_t> b;
        if (!last.empty()) {
          b = parseDecimal(last);
          // Tested before the size, so "300-200" is invalid even for a file of 100 bytes.
          if (!b || *b < *a) return std::unexpected(RangeError::invalid);
        }
        if (*a >= size) {
          dropped = true;
        } else {
          // The last position is inclusive and cut to the file: with size 100, both "90-200" and
          // "90-" end at 99 and have length 10.
          const std::int64_t end = b && *b < size ? *b : size - 1;
          ranges.push_back({*a, end - *a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Ranges outside the file are an error only when nothing else is left. A header with no ranges
  // at all, such as "bytes=", returns an empty list instead.
  if (ranges.empty() && dropped) return std::unexpected(RangeError::noOverlap);
  return ranges;
}

// Overlapping ranges count in full each time, so the sum can exceed the file size.
std::int64_t totalLength(const std::vector<ByteRange>& ranges) {
  std::int64_t sum = 0;
  for (const ByteRange& r : ranges) sum = addSaturating(sum, r.length);
  return sum;
}

std::string contentRange(const ByteRange& r, std::int64_t size) {
  // The end is inclusive, hence the - 1: start 80 and length 20 of 100 give "bytes 80-99/100". A
  // length of zero would put the end before the start.
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

std::string randomBoundary() {
  // sodium_init() is itself safe to call from several threads; once is enough.
  [[maybe_unused]] static const int initialised = sodium_init();
  unsigned char bytes[30];
  randombytes_buf(bytes, sizeof bytes);
  // Two digits per byte and one for the terminating zero that sodium_bin2hex() writes; the
  // returned string leaves the zero out and has 60 characters.
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return std::string(hex, sizeof bytes * 2);
}

std::string MultipartRanges::contentType() const {
  return "multipart/byteranges; boundary=" + boundary_;
}

std::string MultipartRanges::partHeader(std::size_t index, const ByteRange& r) const {
  // The line break before a later delimiter ends the previous part's data, so the first part has
  // none.
  std::string out = index == 0 ? "--" : "\r\n--";
  out += boundary_;
  out += "\r\nContent-Range: ";
  out += contentRange(r, size_);
  out += "\r\nContent-Type: ";
  out += partType_;
  out += "\r\n\r\n";
  return out;
}

std::string MultipartRanges::closing() const { return "\r\n--" + boundary_ + "--\r\n"; }

std::int64_t MultipartRanges::bodyLength(const std::vector<ByteRange>& ranges) const {
  std::int64_t n = static_cast<std::int64_t>(closing().size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // Measured on the real header text, so a change to partHeader() is counted here too. The index
    // matters because the first header is two bytes shorter.
    n = addSaturating(n, static_cast<std::int64_t>(partHeader(i, ranges[i]).size()));
    n = addSaturating(n, ranges[i].length);
  }
  return n;
}

}  // namespace tally::web
