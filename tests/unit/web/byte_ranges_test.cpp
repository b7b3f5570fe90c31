#include "web/byte_ranges.h"

#include <gtest/gtest.h>

#include <limits>

namespace tally::web {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Ranges of a huge sparse file may add up past the int64 range: the sums
// saturate instead of overflowing, and so still exceed the file.
TEST(ByteRangesTest, LengthsOfHugeFilesSaturate) {
  const struct {
    const char* header;
    std::int64_t size;
    std::int64_t total;
  } cases[] = {
      {"bytes=0-,0-", kMax, kMax},
      {"bytes=0-,0-", kMax / 2 + 1, kMax},
      {"bytes=-99999999999999999999,1-", kMax - 1, kMax},
      {"bytes=0-0,1-1", kMax, 2},
  };
  for (const auto& c : cases) {
    const auto ranges = parseByteRanges(c.header, c.size);
    ASSERT_TRUE(ranges) << c.header;
    EXPECT_EQ(totalLength(*ranges), c.total) << c.header;
  }
}

TEST(ByteRangesTest, MultipartLengthOfHugeRangesSaturates) {
  const auto ranges = parseByteRanges("bytes=0-,-10", kMax);
  ASSERT_TRUE(ranges);
  const MultipartRanges parts("b", "text/plain", kMax);
  EXPECT_EQ(parts.bodyLength(*ranges), kMax);
  const auto small = parseByteRanges("bytes=0-1,4-4", 10);
  ASSERT_TRUE(small);
  const MultipartRanges smallParts("b", "text/plain", 10);
  EXPECT_EQ(smallParts.bodyLength(*small),
            static_cast<std::int64_t>(smallParts.partHeader(0, (*small)[0]).size() + 2 +
                                      smallParts.partHeader(1, (*small)[1]).size() + 1 +
                                      smallParts.closing().size()));
}

}  // namespace
}  // namespace tally::web
