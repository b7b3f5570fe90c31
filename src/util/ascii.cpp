/*
 * Trims texts and folds ASCII case byte by byte, using the header's one-character helpers.
 */
#include "util/ascii.h"

namespace tally::util {

std::string_view trim(std::string_view s, std::string_view blanks) {
  const auto first = s.find_first_not_of(blanks);
  // Needed for an empty or all-blank text: substr would throw if given npos as its start.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLowerAscii(c);
  return out;
}

bool startsWithNoCase(std::string_view s, std::string_view lowerPrefix) {
  if (s.size() < lowerPrefix.size()) return false;
  for (std::size_t i = 0; i < lowerPrefix.size(); ++i)
    if (toLowerAscii(s[i]) != lowerPrefix[i]) return false;
  return true;
}

}  // namespace tally::util
