/*
 * Checks the text for nanosecond counts from two functions: formatDuration, which keeps the full
 * precision, and formatLatency, which drops fractions of a second from one minute on. Both suites
 * share one case type and run one test per case, so a failure names the single value that broke.
 */
#include "util/duration.h"

#include <cstdint>
#include <limits>
#include <ostream>

#include <gtest/gtest.h>

namespace tally::util {
namespace {

using std::chrono::nanoseconds;

struct DurationCase {
  std::int64_t ns;
  // The micro sign is U+00B5, not the Greek letter mu, which looks alike but has other bytes and
  // would not compare equal.
  const char* text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DurationCase; without it a failing case would be shown as raw bytes.
void PrintTo(const DurationCase& c, std::ostream* os) { *os << c.ns << "ns"; }

class FormatDurationTest : public ::testing::TestWithParam<DurationCase> {};

// Below a second the largest fitting unit is used, so 1'500 gives 1.5 microseconds; above,
// 3'725'250'000'000 splits into 1h, 2m and 5.25s. Hours never roll over into days. The smallest
// int64 is a case of its own because its magnitude does not fit in int64.
TEST_P(FormatDurationTest, WritesShortestText) {
  EXPECT_EQ(formatDuration(nanoseconds(GetParam().ns)), GetParam().text);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Units, FormatDurationTest,
    ::testing::Values(
        DurationCase{0, "0s"},
        DurationCase{1, "1ns"},
        DurationCase{999, "999ns"},
        DurationCase{1'000, "1\u00b5s"},
        DurationCase{1'500, "1.5\u00b5s"},
        DurationCase{1'234, "1.234\u00b5s"},
        DurationCase{999'999, "999.999\u00b5s"},
        DurationCase{1'000'000, "1ms"},
        DurationCase{1'234'000, "1.234ms"},
        DurationCase{1'000'001, "1.000001ms"},
        DurationCase{999'999'999, "999.999999ms"},
        DurationCase{1'000'000'000, "1s"},
        DurationCase{1'000'000'001, "1.000000001s"},
        DurationCase{2'500'000'000, "2.5s"},
        DurationCase{59'999'999'999, "59.999999999s"},
        DurationCase{60'000'000'000, "1m0s"},
        DurationCase{65'700'000'000, "1m5.7s"},
        DurationCase{3'599'000'000'000, "59m59s"},
        DurationCase{3'600'000'000'000, "1h0m0s"},
        DurationCase{3'725'250'000'000, "1h2m5.25s"},
        DurationCase{90'000'000'000'000, "25h0m0s"}));
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Negative, FormatDurationTest,
    ::testing::Values(
        DurationCase{-1, "-1ns"},
        DurationCase{-1'500, "-1.5\u00b5s"},
        DurationCase{-65'700'000'000, "-1m5.7s"},
        DurationCase{std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
        DurationCase{std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"}));
// clang-format on

class FormatLatencyTest : public ::testing::TestWithParam<DurationCase> {};

TEST_P(FormatLatencyTest, CutsPastOneMinuteToWholeSeconds) {
  EXPECT_EQ(formatLatency(nanoseconds(GetParam().ns)), GetParam().text);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cut, FormatLatencyTest,
    ::testing::Values(
        DurationCase{1'234'000, "1.234ms"},
        DurationCase{59'999'999'999, "59.999999999s"},
        DurationCase{60'000'000'000, "1m0s"},
        DurationCase{60'000'000'001, "1m0s"},
        DurationCase{65'700'000'000, "1m5s"},
        DurationCase{75'400'000'000, "1m15s"},
        DurationCase{3'725'250'000'000, "1h2m5s"}));
// clang-format on

}  // namespace
}  // namespace tally::util
