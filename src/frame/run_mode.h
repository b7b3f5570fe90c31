#pragma once
// The run mode, fixed once at start-up from TALLY_MODE.

#include <expected>
#include <string_view>

#include "util/error.h"

namespace tally::frame {

enum class RunMode { debug, release, test };

inline constexpr const char* kRunModeVariable = "TALLY_MODE";

// Unset or empty selects debug; exactly "debug", "release" or "test" selects
// that mode; anything else is an error naming the value and the accepted ones.
std::expected<RunMode, util::Error> parseRunMode(const char* value);

}  // namespace tally::frame
