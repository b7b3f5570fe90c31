#include "frame/client_ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "util/ascii.h"
#include "util/quote.h"

#ifndef TALLY_TRUSTED_PROXIES
#error "TALLY_TRUSTED_PROXIES must be defined by the build"
#endif

namespace tally::frame {

namespace {

using U128 = unsigned __int128;

// An address as a number; IPv4 (also when it came in IPv4-mapped IPv6 form)
// in the low 32 bits.
struct Ip {
  bool v4;
  U128 value;
};

std::string_view trim(std::string_view s) { return util::trim(s, util::kCSpace); }

bool isV4Mapped(const std::array<unsigned char, 16>& b) {
  return std::all_of(b.begin(), b.begin() + 10, [](unsigned char c) { return c == 0; }) &&
         b[10] == 0xFF && b[11] == 0xFF;
}

std::optional<Ip> parseIp(std::string_view text) {
  // inet_pton wants a terminated string; no address text is this long.
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  std::array<unsigned char, 16> b{};
  if (inet_pton(AF_INET, s.c_str(), b.data()) == 1)
    return Ip{true, U128(b[0]) << 24 | U128(b[1]) << 16 | U128(b[2]) << 8 | U128(b[3])};
  if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return std::nullopt;
  const bool v4 = isV4Mapped(b);
  U128 value = 0;
  for (std::size_t i = v4 ? 12 : 0; i < 16; ++i) value = value << 8 | b[i];
  return Ip{v4, value};
}

// Dotted decimal for IPv4; for IPv6 lowercase hex groups without leading
// zeros, the longest run of two or more zero groups (the first of equals)
// written "::".
std::string canonicalText(const Ip& ip) {
  char buf[64];
  if (ip.v4) {
    const auto v = static_cast<std::uint32_t>(ip.value);
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v >> 24, v >> 16 & 0xFF, v >> 8 & 0xFF, v & 0xFF);
    return buf;
  }
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i)
    groups[i] = static_cast<unsigned>(ip.value >> (112 - 16 * i)) & 0xFFFF;
  std::size_t bestStart = 8;
  std::size_t bestLen = 1;
  for (std::size_t i = 0; i < 8; ++i) {
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    if (j > i) i = j - 1;
  }
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

// The host of "host:port" or "[host]:port": the port is whatever follows the
// last colon, which must lie outside brackets. A host holding a colon (an
// IPv6 address) must therefore be bracketed, the "]" standing right before
// that colon; an unbracketed host holds no colon, and no bracket may appear
// anywhere else. Nullopt when there is no colon or the rule is broken.
std::optional<std::string_view> splitHost(std::string_view hostPort) {
  const auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (!hostPort.empty() && hostPort.front() == '[') {
    const auto close = hostPort.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = hostPort.substr(1, close - 1);
  } else {
    host = hostPort.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.find_first_of("[]") != std::string_view::npos ||
      hostPort.substr(colon + 1).find_first_of("[]") != std::string_view::npos)
    return std::nullopt;
  return host;
}

std::optional<int> parsePrefixLength(std::string_view s, int max) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  int n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

// Whether `ranges` (all of one family, whose space has `bits` bits) leave no
// address of that family out.
bool coversAll(std::vector<std::pair<U128, U128>> ranges, int bits) {
  const U128 top = bits == 128 ? ~U128(0) : (U128(1) << bits) - 1;
  std::sort(ranges.begin(), ranges.end());
  U128 next = 0;  // the lowest address not yet covered
  for (const auto& [first, last] : ranges) {
    if (first > next) return false;
    if (last >= top) return true;
    next = std::max(next, last + 1);
  }
  return false;
}

}  // namespace

std::expected<TrustedProxies, util::Error> TrustedProxies::parse(std::string_view setting) {
  TrustedProxies out;
  if (trim(setting).empty()) return out;
  while (true) {
    const auto comma = setting.find(',');
    const std::string_view entry = trim(setting.substr(0, comma));
    const auto slash = entry.find('/');
    const auto ip = parseIp(entry.substr(0, slash));
    const int bits = ip && ip->v4 ? 32 : 128;
    std::optional<int> prefix = bits;
    if (ip && slash != std::string_view::npos) {
      prefix = parsePrefixLength(entry.substr(slash + 1), 128);
      // An IPv4 range counts its prefix in IPv4 bits, a mapped one in IPv6 bits.
      const bool mapped = ip->v4 && entry.substr(0, slash).find(':') != std::string_view::npos;
      if (prefix && mapped)
        prefix = *prefix >= 96 ? std::optional<int>(*prefix - 96) : std::nullopt;
      if (prefix && *prefix > bits) prefix = std::nullopt;
    }
    if (!ip || !prefix)
      return std::unexpected(util::Error{"invalid trusted proxy " + util::quote(entry)});
    const U128 hostMask = *prefix == 0 ? (bits == 128 ? ~U128(0) : (U128(1) << bits) - 1)
                                       : (U128(1) << (bits - *prefix)) - 1;
    out.ranges_.push_back({ip->v4, ip->value & ~hostMask, ip->value | hostMask});
    if (comma == std::string_view::npos) break;
    setting.remove_prefix(comma + 1);
  }
  return out;
}

bool TrustedProxies::contains(std::string_view ip) const {
  const auto addr = parseIp(ip);
  if (!addr) return false;
  return std::any_of(ranges_.begin(), ranges_.end(), [&](const Range& r) {
    return r.v4 == addr->v4 && r.first <= addr->value && addr->value <= r.last;
  });
}

bool TrustedProxies::trustsEverything() const {
  std::vector<std::pair<U128, U128>> v4;
  std::vector<std::pair<U128, U128>> v6;
  for (const Range& r : ranges_) (r.v4 ? v4 : v6).emplace_back(r.first, r.last);
  return coversAll(std::move(v4), 32) && coversAll(std::move(v6), 128);
}

std::string_view defaultTrustedProxySetting() { return TALLY_TRUSTED_PROXIES; }

std::string clientIp(const Request& req, const TrustedProxies& trusted) {
  const auto host = splitHost(trim(req.remoteAddr));
  if (!host) return "";
  const auto peer = parseIp(*host);
  if (!peer) return "";
  if (trusted.contains(*host)) {
    for (const std::string_view name : {"X-Forwarded-For", "X-Real-IP"}) {
      const auto value = req.headers.get(name);
      if (!value || value->empty()) continue;
      std::vector<std::string_view> entries;
      for (std::string_view rest = *value;;) {
        const auto comma = rest.find(',');
        entries.push_back(trim(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      for (std::size_t i = entries.size(); i-- > 0;) {
        if (!parseIp(entries[i])) break;
        if (i == 0 || !trusted.contains(entries[i])) return std::string(entries[i]);
      }
    }
  }
  return canonicalText(*peer);
}

}  // namespace tally::frame
