/*
 * Packs header fields into one growing byte string and finds them by linear scan. add() appends,
 * at() cuts a field back out by its offsets, and get(), erase() and the comparison read through
 * at(). Fields come back as views, so a change to the list can leave earlier ones dangling.
 */
#include "frame/headers.h"

#include <algorithm>

#include "util/ascii.h"

namespace tally::frame {

namespace {

using util::toLowerAscii;
using util::toUpperAscii;

bool isTokenChar(char c) {
  if (util::isAlnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
  return true;
}

std::string canonicalHeaderName(std::string_view name) {
  if (!std::all_of(name.begin(), name.end(), isTokenChar)) return std::string(name);
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    c = up ? toUpperAscii(c) : toLowerAscii(c);
    up = c == '-';
  }
  return out;
}

std::vector<std::string_view> splitList(std::string_view value) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // For "a," the first pass yields "a", the second an empty piece at 2 that is dropped, and start
  // = 3 ends the loop.
  while (start <= value.size()) {
    std::size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view t = value.substr(start, end - start);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (!t.empty()) out.push_back(t);
    start = end + 1;
  }
  return out;
}

bool hasToken(std::string_view value, std::string_view token) {
  for (const std::string_view t : splitList(value))
    if (equalsIgnoreCase(t, token)) return true;
  return false;
}

Headers::Field Headers::at(std::size_t i) const {
  const Entry& e = entries_[i];
  // With Host=a and Via=b the bytes are "HostaVia" plus "b": entry 0 is {0, 4} and ends at 5,
  // entry 1 is {5, 8} and ends at the total, 9.
  const std::size_t end = i + 1 < entries_.size() ? entries_[i + 1].name : bytes_.size();
  const std::string_view all(bytes_);
  return {all.substr(e.name, e.value - e.name), all.substr(e.value, end - e.value)};
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : *this)
    if (equalsIgnoreCase(n, name)) return v;
  return std::nullopt;
}

void Headers::set(std::string_view name, std::string_view value) {
  // The new field lands at the end of the list, not where the old one stood.
  erase(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  const auto at = static_cast<std::uint32_t>(bytes_.size());
  bytes_.append(name);
  bytes_.append(value);
  entries_.push_back({at, static_cast<std::uint32_t>(at + name.size())});
}

void Headers::erase(std::string_view name) {
  // Without a match nothing is rebuilt, and views taken earlier stay valid.
  if (!has(name)) return;
  Headers kept;
  for (const auto& [n, v] : *this)
    if (!equalsIgnoreCase(n, name)) kept.add(n, v);
  *this = std::move(kept);
}

// Names compare byte for byte here, so "host" and "Host" differ, unlike in get().
bool Headers::operator==(const Headers& o) const {
  if (size() != o.size()) return false;
  for (std::size_t i = 0; i < size(); ++i)
    if (at(i) != o.at(i)) return false;
  return true;
}

}  // namespace tally::frame
