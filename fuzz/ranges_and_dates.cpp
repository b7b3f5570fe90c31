// The Range header and the conditional dates, on arbitrary bytes. The first
// eight bytes give the file's size; the rest is the header value, parsed as a
// Range header against that size and as an HTTP date. Checked for every
// input: kept ranges lie inside the file, and a date that parses survives
// being written as an IMF-fixdate and read back.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "util/clock.h"
#include "util/http_date.h"
#include "web/byte_ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t raw = 0;
  const std::size_t sizeBytes = size < sizeof raw ? size : sizeof raw;
  std::memcpy(&raw, data, sizeBytes);
  const auto fileSize = static_cast<std::int64_t>(raw >> 1);  // 0 .. INT64_MAX
  const std::string_view header(reinterpret_cast<const char*>(data) + sizeBytes, size - sizeBytes);

  if (const auto ranges = tally::web::parseByteRanges(header, fileSize)) {
    for (const auto& r : *ranges) {
      if (r.start < 0 || r.length < 1 || r.start >= fileSize || r.length > fileSize - r.start)
        std::abort();
      (void)tally::web::contentRange(r, fileSize);
    }
    const std::int64_t total = tally::web::totalLength(*ranges);
    if (ranges->size() > 1 && total <= fileSize) {
      const tally::web::MultipartRanges parts("b", "text/plain", fileSize);
      (void)parts.bodyLength(*ranges);
    }
  }

  if (const auto t = tally::util::parseHttpDate(header)) {
    const auto again = tally::util::parseHttpDate(tally::util::formatHttpDate(*t));
    if (!again || *again != *t) std::abort();
  }
  return 0;
}
