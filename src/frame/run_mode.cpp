/*
 * Turns the run mode's text into a RunMode by exact comparison, so case and spaces count:
 * "Release" is an error that quotes the value.
 */
#include "frame/run_mode.h"

#include <string>

namespace tally::frame {

std::expected<RunMode, util::Error> parseRunMode(const char* value) {
  const std::string_view v = value ? value : "";
  if (v.empty() || v == "debug") return RunMode::debug;
  if (v == "release") return RunMode::release;
  if (v == "test") return RunMode::test;
  return std::unexpected(util::Error{"tally mode unknown: " + std::string(v) +
                                     " (available mode: debug release test)"});
}

}  // namespace tally::frame
