/*
 * Puts error texts into the lower-case form used inside longer messages, leaving empty texts
 * alone.
 */
#include "util/error.h"

#include <system_error>

#include "util/ascii.h"

namespace tally::util {

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = toLowerAscii(text[0]);
  return text;
}

std::string systemErrorText(int err) { return lowerFirst(std::system_category().message(err)); }

}  // namespace tally::util
