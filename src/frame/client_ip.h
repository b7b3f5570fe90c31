#pragma once
// The client address the access log shows, and the proxies whose forwarding
// headers are believed when they name it.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "frame/request.h"
#include "util/error.h"

namespace tally::frame {

// Written at start-up in the debug run mode when the proxy setting trusts
// every address: the tagged warning, then an untagged line on where to set it.
inline constexpr std::string_view kTrustAllProxiesWarning =
    "[WARNING] You trusted all proxies, this is NOT safe. We recommend you to set a value.\n"
    "Please read the TALLY_TRUSTED_PROXIES build setting in CMakeLists.txt for details.\n";

// A set of address ranges. Immutable once parsed: safe from any thread.
class TrustedProxies {
 public:
  // Parses a comma-separated list of CIDR ranges ("10.0.0.0/8", "fd00::/8");
  // an entry without "/n" is a single host. Blanks around entries are
  // ignored, host bits below the prefix are dropped, IPv4-mapped IPv6 ranges
  // count as IPv4 ranges. A setting that is empty or only blanks trusts
  // nobody. Any entry that is not a range (an empty one included) is an error
  // naming it.
  static std::expected<TrustedProxies, util::Error> parse(std::string_view setting);

  // Whether `ip` (an IPv4 or IPv6 address in text form, IPv4-mapped IPv6
  // matching IPv4 ranges) lies in one of the ranges; false for a text that is
  // not an IP address.
  bool contains(std::string_view ip) const;

  // True when the ranges cover every IPv4 and every IPv6 address.
  bool trustsEverything() const;

 private:
  // One range of one address family, both ends included. IPv4 values sit in
  // the low 32 bits.
  struct Range {
    bool v4;
    unsigned __int128 first;
    unsigned __int128 last;
  };

  std::vector<Range> ranges_;
};

// The trusted-proxy setting compiled into the service.
std::string_view defaultTrustedProxySetting();

// The client address of `req`: its peer address (surrounding blanks removed,
// port split off; the empty text when that fails or the host is not an IP
// address). When the peer is a trusted proxy, "X-Forwarded-For" and then
// "X-Real-IP" (first occurrence of each) may name the client instead: walking
// a header's comma-separated entries from the last, the first entry that is
// not a trusted proxy, or else the list's first entry, is the answer as
// written; an entry that is not an IP address disqualifies the whole header.
// Otherwise the peer's IP in canonical form (dotted decimal for IPv4 and
// IPv4-mapped IPv6, RFC 5952 for IPv6).
std::string clientIp(const Request& req, const TrustedProxies& trusted);

}  // namespace tally::frame
