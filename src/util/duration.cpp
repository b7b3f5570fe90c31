#include "util/duration.h"

#include <cstdint>

namespace tally::util {

namespace {

constexpr std::uint64_t kMicro = 1'000;
constexpr std::uint64_t kMilli = 1'000'000;
constexpr std::uint64_t kSecond = 1'000'000'000;

// `whole` then, when `frac` is not zero, "." and the `digits` decimal digits
// of `frac` without their trailing zeros.
std::string decimal(std::uint64_t whole, std::uint64_t frac, int digits) {
  std::string out = std::to_string(whole);
  if (frac == 0) return out;
  std::string f(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    f[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  f.erase(f.find_last_not_of('0') + 1);
  return out + "." + f;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  // The magnitude in unsigned arithmetic, so that the most negative value has one.
  const std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out = n < 0 ? "-" : "";
  if (u < kMicro) return out + std::to_string(u) + "ns";
  if (u < kMilli) return out + decimal(u / kMicro, u % kMicro, 3) + "\u00b5s";
  if (u < kSecond) return out + decimal(u / kMilli, u % kMilli, 6) + "ms";
  const std::uint64_t secs = u / kSecond;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  return out + decimal(secs % 60, u % kSecond, 9) + "s";
}

std::string formatLatency(std::chrono::nanoseconds d) {
  if (d > std::chrono::minutes(1)) d = std::chrono::floor<std::chrono::seconds>(d);
  return formatDuration(d);
}

}  // namespace tally::util
