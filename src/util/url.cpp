/*
 * Rewrites path and URL text in single passes that build a new string; nothing here touches a file
 * system. cleanPath() acts on literal slashes and dots, so an escaped "%2e%2e" is an ordinary name
 * to it until unescapePath() has decoded it. The escaping functions do not notice text that is
 * already escaped, so applying one twice changes the text again.
 */
#include "util/url.h"

#include <vector>

namespace tally::util {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // leading ".." kept in an unrooted path
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t j = path.find('/', i);
    const std::string_view elem = path.substr(i, j == std::string_view::npos ? path.npos : j - i);
    i = j == std::string_view::npos ? path.size() : j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // True when a real name is left to remove after the kept ".." elements. "a/../../b" drops
      // "a", keeps the second ".." and gives "../b"; in a rooted path the surplus ".." just
      // vanishes.
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  // Empty when an unrooted path cancels out, as "a/.." does.
  return out.empty() ? "." : out;
}

namespace {

// "%", "?" and "#" are not kept, so a "%" in the input becomes "%25".
bool keptInPath(std::string_view s, std::size_t i) {
  if (isUnreserved(s[i])) return true;
  switch (s[i]) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@': return true;
    default: return false;
  }
}

}  // namespace

std::optional<std::string> unescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist: "%4" fails here, "%41" passes.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]);
    const int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string percentEncode(std::string_view s, KeepByte keep, HexCase hexCase) {
  const std::string_view digits = hexDigits(hexCase);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (keep(s, i)) {
      out += s[i];
      continue;
    }
    // Unsigned, so that bytes from 0x80 up do not give a negative index into `digits`.
    const auto c = static_cast<unsigned char>(s[i]);
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

std::string escapePath(std::string_view path) {
  return percentEncode(path, keptInPath, HexCase::upper);
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace tally::util
