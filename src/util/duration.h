#pragma once
// Durations as the console shows them: "0s", "850ns", "1.5µs", "1.234ms",
// "2.5s", "1m5s", "1h0m0.25s".

#include <chrono>
#include <string>

namespace tally::util {

// The shortest text of `d`: below 1µs whole nanoseconds ("ns"); below 1ms
// microseconds ("µs", U+00B5); below 1s milliseconds ("ms"); from 1s on
// hours ("h", from one hour), minutes ("m", from one minute) and seconds
// ("s"). Decimals lose their trailing zeros, and the point with them.
// Negative durations get a leading "-".
std::string formatDuration(std::chrono::nanoseconds d);

// The access log's latency: a duration of more than one minute is cut to
// whole seconds first (65.7s reads "1m5s"); one minute and less keep their
// fractions.
std::string formatLatency(std::chrono::nanoseconds d);

}  // namespace tally::util
