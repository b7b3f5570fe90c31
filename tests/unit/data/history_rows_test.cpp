#include "data/history_rows.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "data/json_encoder.h"

namespace tally::data {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Every row comes back as it went in, in order: the integers at the edges
// of their range and of each byte of their encoding, the empty time, a time
// with zero bytes, one longer than a block.
TEST(HistoryRowsTest, RowsComeBackAsTheyWentIn) {
  const std::vector<newHistoryData> rows = {
      {0, 0, "", 0},
      {1, -1, "t", 63},
      {-64, 64, std::string("a\0b", 3), -65},
      {127, 128, "2024-05-06T18:30:00Z", 8191},
      {kMin, kMax, "min max", kMin},
      {kMax, kMin, std::string(HistoryRows::kBlockBytes + 7, 'x'), kMax},
      {42, 7, "after the long one", -5},
  };
  HistoryRows kept;
  EXPECT_TRUE(kept.empty());
  for (const newHistoryData& r : rows) kept.push_back(r);
  EXPECT_EQ(kept.size(), rows.size());
  std::vector<newHistoryData> back(kept.begin(), kept.end());
  ASSERT_EQ(back.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(toJson(back[i]), toJson(rows[i])) << i;
}

// Enough rows to fill many blocks: none is lost or torn at a block's end,
// and the JSON text of the whole is that of the same rows in a list.
TEST(HistoryRowsTest, ManyBlocksWriteAsTheSameList) {
  List<newHistoryData> plain{std::in_place};
  HistoryRows kept;
  for (std::int64_t i = 0; i < 40'000; ++i) {
    const newHistoryData r{i * 7919 - 100'000, i % 300 - 150,
                           std::string(static_cast<std::size_t>(i % 37), 'a' + i % 26), -i};
    plain->push_back(r);
    kept.push_back(r);
  }
  EXPECT_EQ(toJson(std::optional<HistoryRows>(kept)), toJson(plain));
}

}  // namespace
}  // namespace tally::data
