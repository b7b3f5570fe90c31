#pragma once

#include <string_view>

namespace tally::frame {

// The reason phrase of an HTTP status ("Not Found"); empty for unknown codes.
std::string_view statusText(int code);

// Whether a reply with this status may carry a body (not 1xx, 204 or 304).
inline bool bodyAllowedForStatus(int code) {
  return !(code >= 100 && code <= 199) && code != 204 && code != 304;
}

}  // namespace tally::frame
