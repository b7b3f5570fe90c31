#pragma once
// Byte ranges of a file: the Range header ("bytes=" range lists), the
// Content-Range text and the multipart/byteranges framing of a reply with
// several ranges.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tally::web {

// More ranges than this in one header are not served as ranges: the whole
// file goes out instead, since a header of many tiny ranges would make a
// reply many times the size of the file and of the request.
inline constexpr std::size_t kMaxRanges = 200;

struct ByteRange {
  std::int64_t start = 0;   // first byte, counted from 0
  std::int64_t length = 0;  // at least 1
};

enum class RangeError {
  invalid,    // not "bytes=" with well-formed ranges
  noOverlap,  // every range starts at or beyond the end
};

// Parses a Range header value for a file of `size` bytes. Ranges are
// "A-B", "A-" or "-N", separated by commas, blanks allowed around them and
// their numbers; empty ones are skipped. A last position at or beyond the
// end is cut to the end and a suffix longer than the file covers all of it.
// A range that starts at or beyond the end is dropped; if that
// drops every one, the result is noOverlap. Any other form, or a last
// position before the first, is invalid. Ranges keep the request's order and
// are not merged. An empty result (only empty ranges) means the
// header has no effect.
std::expected<std::vector<ByteRange>, RangeError> parseByteRanges(std::string_view header,
                                                                  std::int64_t size);

// The sum of the ranges' lengths, saturating at INT64_MAX.
std::int64_t totalLength(const std::vector<ByteRange>& ranges);

// "bytes A-B/S", the value of Content-Range for `r`.
std::string contentRange(const ByteRange& r, std::int64_t size);

// 60 lowercase hex digits from 30 bytes of a cryptographic random source.
// Safe from any thread.
std::string randomBoundary();

// The multipart/byteranges body around the ranges' bytes:
//   "--B" CRLF "Content-Range: bytes A-B/S" CRLF "Content-Type: T" CRLF CRLF <bytes>
//   CRLF "--B" CRLF ... (one such part per range, the later ones after a CRLF)
//   CRLF "--B--" CRLF
// The first delimiter has no CRLF before it: the body starts with "--B", as
// the multipart grammar allows and as clients expect.
class MultipartRanges {
 public:
  MultipartRanges(std::string boundary, std::string partType, std::int64_t size)
      : boundary_(std::move(boundary)), partType_(std::move(partType)), size_(size) {}

  // "multipart/byteranges; boundary=B", the reply's Content-Type.
  std::string contentType() const;
  // The delimiter and headers that come before part number `index` (from 0).
  std::string partHeader(std::size_t index, const ByteRange& r) const;
  // The close delimiter after the last part.
  std::string closing() const;
  // The exact length of the whole body for `ranges` (saturating at INT64_MAX,
  // which only a file of nearly that size can reach).
  std::int64_t bodyLength(const std::vector<ByteRange>& ranges) const;

 private:
  std::string boundary_;
  std::string partType_;
  std::int64_t size_;
};

}  // namespace tally::web
