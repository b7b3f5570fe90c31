/*
 * Tests how the client's address is worked out from the peer and the forwarding headers, and the
 * trusted-proxy setting this depends on. The first half parses settings and asks which addresses
 * they cover, which entries are refused and when a setting trusts everybody. The second half sends
 * a request built from a case through clientIp: the peer is read first, headers count only if that
 * peer is trusted, and a setting that trusts everything picks from the header differently.
 */
#include "frame/client_ip.h"

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/ascii_quoted.h"

namespace tally::frame {
namespace {

constexpr std::string_view kLoopbackOnly = "127.0.0.0/8,::1/128";
constexpr std::string_view kTrustAll = "0.0.0.0/0,::/0";

// A setting that doesn't parse fails the test but lets it go on with a default-constructed value.
// error() is reached only in that case, because gtest evaluates the streamed part just on failure.
TrustedProxies mustParse(std::string_view setting) {
  auto parsed = TrustedProxies::parse(setting);
  EXPECT_TRUE(parsed.has_value()) << setting << ": " << parsed.error().text;
  return parsed.value_or(TrustedProxies{});
}

// ---- The trusted-proxy setting ----

struct ContainsCase {
  std::string_view setting;
  std::string_view ip;
  bool trusted;
};

void PrintTo(const ContainsCase& c, std::ostream* os) { *os << c.setting << " ? " << c.ip; }

class TrustedProxiesContainsTest : public ::testing::TestWithParam<ContainsCase> {};

TEST_P(TrustedProxiesContainsTest, MatchesRanges) {
  EXPECT_EQ(mustParse(GetParam().setting).contains(GetParam().ip), GetParam().trusted);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Ranges, TrustedProxiesContainsTest,
    ::testing::Values(
        ContainsCase{kLoopbackOnly, "127.0.0.1", true},
        ContainsCase{kLoopbackOnly, "127.255.255.255", true},
        ContainsCase{kLoopbackOnly, "126.255.255.255", false},
        ContainsCase{kLoopbackOnly, "128.0.0.0", false},
        ContainsCase{kLoopbackOnly, "::1", true},
        ContainsCase{kLoopbackOnly, "::2", false},
        ContainsCase{kLoopbackOnly, "::ffff:127.0.0.1", true},   // mapped peers match IPv4
        ContainsCase{kLoopbackOnly, "::ffff:10.0.0.1", false},
        ContainsCase{kLoopbackOnly, "::7f00:1", false},          // IPv4-compatible is IPv6
        ContainsCase{kLoopbackOnly, "localhost", false},
        ContainsCase{kLoopbackOnly, "", false},
        ContainsCase{"10.1.2.3/8", "10.200.0.1", true},          // host bits dropped
        ContainsCase{"10.1.2.3/8", "11.0.0.0", false},
        ContainsCase{"192.168.1.1", "192.168.1.1", true},        // a single host
        ContainsCase{"192.168.1.1", "192.168.1.2", false},
        ContainsCase{" 192.168.1.1 , fd00::/8 ", "fdff::1", true},
        ContainsCase{"fd00::/8", "fe00::", false},
        ContainsCase{"2001:db8::1", "2001:db8:0:0:0:0:0:1", true},
        ContainsCase{"::ffff:10.0.0.0/104", "10.9.9.9", true},   // a mapped range is IPv4
        ContainsCase{"::ffff:10.0.0.0/104", "::ffff:10.9.9.9", true},
        ContainsCase{"::ffff:10.0.0.0/104", "11.0.0.0", false},
        ContainsCase{"::/0", "1.2.3.4", false},                  // families do not mix
        ContainsCase{"0.0.0.0/0", "::1", false},
        ContainsCase{"", "127.0.0.1", false},                    // trusts nobody
        ContainsCase{"0.0.0.0/32", "0.0.0.1", false},
        ContainsCase{"::/128", "::", true}));
// clang-format on

class TrustedProxiesInvalidTest : public ::testing::TestWithParam<std::string_view> {};

// One bad entry rejects the whole setting. The prefix length must be a plain decimal number
// without leading zeros, at most 32 or 128 by family, and a mapped range needs at least 96. An
// empty entry between or beside commas is an error, although an entirely empty setting is accepted
// and trusts nobody.
TEST_P(TrustedProxiesInvalidTest, IsAnErrorNamingTheEntry) {
  const auto parsed = TrustedProxies::parse(GetParam());
  ASSERT_FALSE(parsed.has_value());
  EXPECT_NE(parsed.error().text.find("invalid trusted proxy"), std::string::npos);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Entries, TrustedProxiesInvalidTest,
    ::testing::Values("10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "10.0.0.0/-1",
                      "10.0.0.0/8/8", "10.0.0.0/ 8", "a.b.c.d", "localhost", "10.0.0",
                      "127.0.0.1,,::1", "127.0.0.1,", ",::1", "fe80::1%eth0",
                      "::ffff:0.0.0.0/95", "::ffff:1.2.3.4/129", "1.2.3.4/08", "1.2.3.4/0008"));
// clang-format on

TEST(TrustedProxiesTest, ErrorQuotesTheBadEntry) {
  // The blanks around the entry are trimmed before it is quoted, and the good entries beside it
  // aren't mentioned.
  const auto parsed = TrustedProxies::parse("127.0.0.1, 10.0.0.0/40 ,::1");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().text, "invalid trusted proxy \"10.0.0.0/40\"");
}

// A mistake in the built-in default would otherwise be noticed only when that default is used.
TEST(TrustedProxiesTest, CompiledInSettingParses) {
  EXPECT_TRUE(TrustedProxies::parse(defaultTrustedProxySetting()).has_value())
      << defaultTrustedProxySetting();
}

struct EverythingCase {
  std::string_view setting;
  // True when the ranges together leave no gap in IPv4 or in IPv6; a single /0 entry isn't
  // required.
  bool everything;
};

void PrintTo(const EverythingCase& c, std::ostream* os) { *os << c.setting; }

class TrustsEverythingTest : public ::testing::TestWithParam<EverythingCase> {};

TEST_P(TrustsEverythingTest, NeedsBothFamiliesCovered) {
  EXPECT_EQ(mustParse(GetParam().setting).trustsEverything(), GetParam().everything);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Settings, TrustsEverythingTest,
    ::testing::Values(
        EverythingCase{kTrustAll, true},
        EverythingCase{"::/0, 0.0.0.0/0", true},
        EverythingCase{"1.2.3.4/0,1::/0", true},
        EverythingCase{"0.0.0.0/1,128.0.0.0/1,::/1,8000::/1", true},
        EverythingCase{"::ffff:0.0.0.0/96,::/0", true},
        EverythingCase{"10.0.0.0/8,0.0.0.0/0,::1,::/0", true},
        EverythingCase{kLoopbackOnly, false},
        EverythingCase{"", false},
        EverythingCase{"0.0.0.0/0", false},
        EverythingCase{"::/0", false},
        EverythingCase{"0.0.0.0/1,::/0", false},
        EverythingCase{"128.0.0.0/1,::/0", false},
        EverythingCase{"0.0.0.0/1,128.0.0.0/2,192.0.0.0/2,::/0", true},
        EverythingCase{"0.0.0.0/1,128.0.0.0/2,224.0.0.0/3,::/0", false},
        EverythingCase{"0.0.0.0/0,::/1,8000::/1,ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
        EverythingCase{"0.0.0.0/0,::/1,8000::/2", false}));
// clang-format on

// ---- The client address ----

using Fields = std::vector<std::pair<std::string, std::string>>;

// Shared by the three suites below. The setting isn't part of the case: each suite passes its own
// to clientIpOf.
struct ClientIpCase {
  std::string remoteAddr;
  // A list of pairs and not a map, so that a header can occur twice and the order of its
  // occurrences is kept.
  Fields headers;
  std::string expected;
};

// Prints the inputs but not the expected result. Quoting makes blanks and tabs in the values
// visible.
void PrintTo(const ClientIpCase& c, std::ostream* os) {
  *os << "peer " << testing::asciiQuoted(c.remoteAddr);
  for (const auto& [name, value] : c.headers)
    *os << ", " << name << ": " << testing::asciiQuoted(value);
}

// Headers are added in the order of the case, which decides which occurrence of a repeated name is
// the first.
std::string clientIpOf(const ClientIpCase& c, std::string_view setting) {
  Request req;
  req.remoteAddr = c.remoteAddr;
  for (const auto& [name, value] : c.headers) req.headers.add(name, value);
  return clientIp(req, mustParse(setting));
}

class PeerAddressTest : public ::testing::TestWithParam<ClientIpCase> {};

// The peer must be an address with a port separator, IPv6 in brackets; otherwise the result is
// empty. Readable peers are rewritten in short form: hex in lower case, mapped addresses as IPv4,
// and the longest run of zero groups as "::". On a tie the first run is shortened, so
// 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1, and a single zero group stays.
TEST_P(PeerAddressTest, CanonicalPeerIp) {
  EXPECT_EQ(clientIpOf(GetParam(), kLoopbackOnly), GetParam().expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Peers, PeerAddressTest,
    ::testing::Values(
        ClientIpCase{"127.0.0.1:5000", {}, "127.0.0.1"},
        ClientIpCase{" \t10.1.2.3:80 ", {}, "10.1.2.3"},
        ClientIpCase{"10.1.2.3:", {}, "10.1.2.3"},
        ClientIpCase{"[::1]:80", {}, "::1"},
        ClientIpCase{"[::]:80", {}, "::"},
        ClientIpCase{"[::ffff:10.0.0.1]:80", {}, "10.0.0.1"},
        ClientIpCase{"[2001:0DB8:0000:0000:0000:0000:0000:0001]:80", {}, "2001:db8::1"},
        ClientIpCase{"[2001:db8:0:1:0:0:0:1]:80", {}, "2001:db8:0:1::1"},
        ClientIpCase{"[2001:db8:0:0:1:0:0:1]:80", {}, "2001:db8::1:0:0:1"},
        ClientIpCase{"[2001:db8:0:1:1:1:1:1]:80", {}, "2001:db8:0:1:1:1:1:1"},
        ClientIpCase{"[1:0:0:0:0:0:0:0]:80", {}, "1::"},
        ClientIpCase{"[::102:304]:80", {}, "::102:304"},
        ClientIpCase{"[1:2:3:4:5:6:7:8]:80", {}, "1:2:3:4:5:6:7:8"}));
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Unreadable, PeerAddressTest,
    ::testing::Values(
        ClientIpCase{"", {}, ""},
        ClientIpCase{"127.0.0.1", {}, ""},
        ClientIpCase{"localhost:80", {}, ""},
        ClientIpCase{"::1:80", {}, ""},
        ClientIpCase{"[::1]", {}, ""},
        ClientIpCase{"[::1]80", {}, ""},
        ClientIpCase{"[::1]:80:90", {}, ""},
        ClientIpCase{"[127.0.0.1]:80", {}, "127.0.0.1"},
        ClientIpCase{"[fe80::1%eth0]:80", {}, ""},
        ClientIpCase{"1.2.3.4]:80", {}, ""},
        ClientIpCase{"01.2.3.4:80", {}, ""},
        // Unreadable peers stay empty whatever the headers say.
        ClientIpCase{"127.0.0.1", {{"X-Forwarded-For", "1.2.3.4"}}, ""}));
// clang-format on

class ForwardedLoopbackTest : public ::testing::TestWithParam<ClientIpCase> {};

TEST_P(ForwardedLoopbackTest, BelievesHeadersOnlyFromTrustedProxies) {
  EXPECT_EQ(clientIpOf(GetParam(), kLoopbackOnly), GetParam().expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Headers, ForwardedLoopbackTest,
    ::testing::Values(
        ClientIpCase{"127.0.0.1:80", {{"X-Forwarded-For", "1.2.3.4, 5.6.7.8"}}, "5.6.7.8"},
        ClientIpCase{"127.0.0.1:80", {{"X-Forwarded-For", "1.2.3.4, 127.0.0.2"}}, "1.2.3.4"},
        ClientIpCase{"127.0.0.1:80", {{"X-Forwarded-For", "1.2.3.4,::1, 127.9.9.9"}}, "1.2.3.4"},
        ClientIpCase{"127.0.0.1:80", {{"X-Forwarded-For", "127.0.0.5"}}, "127.0.0.5"},
        ClientIpCase{"127.0.0.1:80", {{"X-Forwarded-For", "127.0.0.5, ::1"}}, "127.0.0.5"},
        ClientIpCase{"127.0.0.1:80", {{"X-Forwarded-For", " \t9.9.9.9 , 127.0.0.3"}}, "9.9.9.9"},
        ClientIpCase{"127.0.0.1:80", {{"X-Forwarded-For", "2001:DB8::1"}}, "2001:DB8::1"},
        ClientIpCase{"127.0.0.1:80", {{"x-forwarded-for", "1.2.3.4"}}, "1.2.3.4"},
        ClientIpCase{"[::1]:80", {{"X-Forwarded-For", "1.2.3.4"}}, "1.2.3.4"},
        ClientIpCase{"[::ffff:127.0.0.1]:80", {{"X-Forwarded-For", "1.2.3.4"}}, "1.2.3.4"},
        // The walk stops at the first untrusted entry from the end, before a bad one.
        ClientIpCase{"127.0.0.1:80", {{"X-Forwarded-For", "bogus, 1.2.3.4"}}, "1.2.3.4"},
        // A bad entry on the walk disqualifies the header.
        ClientIpCase{"127.0.0.1:80", {{"X-Forwarded-For", "1.2.3.4, bogus"}}, "127.0.0.1"},
        ClientIpCase{"127.0.0.1:80", {{"X-Forwarded-For", "1.2.3.4,"}}, "127.0.0.1"},
        ClientIpCase{"127.0.0.1:80", {{"X-Forwarded-For", "bogus, 127.0.0.2"}}, "127.0.0.1"},
        ClientIpCase{"127.0.0.1:80",
                     {{"X-Forwarded-For", "1.2.3.4, bogus"}, {"X-Real-IP", "8.8.8.8"}},
                     "8.8.8.8"},
        ClientIpCase{"127.0.0.1:80", {{"X-Forwarded-For", ""}, {"X-Real-IP", "8.8.8.8"}},
                     "8.8.8.8"},
        ClientIpCase{"127.0.0.1:80",
                     {{"X-Forwarded-For", "1.1.1.1"}, {"X-Real-IP", "8.8.8.8"}},
                     "1.1.1.1"},
        ClientIpCase{"127.0.0.1:80", {{"X-Real-IP", " 8.8.8.8 "}}, "8.8.8.8"},
        ClientIpCase{"127.0.0.1:80", {{"X-Real-IP", "nope"}}, "127.0.0.1"},
        // Only the first occurrence of a header counts.
        ClientIpCase{"127.0.0.1:80",
                     {{"X-Forwarded-For", "bogus"}, {"X-Forwarded-For", "1.2.3.4"}},
                     "127.0.0.1"},
        ClientIpCase{"127.0.0.1:80",
                     {{"X-Forwarded-For", "bogus"},
                      {"X-Real-IP", "nope"},
                      {"X-Real-IP", "8.8.8.8"}},
                     "127.0.0.1"},
        // An untrusted peer is shown as itself.
        ClientIpCase{"10.0.0.1:80", {{"X-Forwarded-For", "1.2.3.4"}}, "10.0.0.1"},
        ClientIpCase{"[2001:db8::7]:80",
                     {{"X-Forwarded-For", "1.2.3.4"}, {"X-Real-IP", "8.8.8.8"}},
                     "2001:db8::7"},
        ClientIpCase{"[::ffff:10.0.0.1]:80", {{"X-Forwarded-For", "1.2.3.4"}}, "10.0.0.1"}));
// clang-format on

class ForwardedTrustAllTest : public ::testing::TestWithParam<ClientIpCase> {};

TEST_P(ForwardedTrustAllTest, FirstEntryOfAnAllIpHeader) {
  EXPECT_EQ(clientIpOf(GetParam(), kTrustAll), GetParam().expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Headers, ForwardedTrustAllTest,
    ::testing::Values(
        ClientIpCase{"10.0.0.1:80", {}, "10.0.0.1"},
        ClientIpCase{"10.0.0.1:80", {{"X-Forwarded-For", "1.2.3.4, 5.6.7.8"}}, "1.2.3.4"},
        ClientIpCase{"[2001:db8::1]:80", {{"X-Forwarded-For", "1.2.3.4, ::1"}}, "1.2.3.4"},
        ClientIpCase{"10.0.0.1:80",
                     {{"X-Forwarded-For", "1.2.3.4, x"}, {"X-Real-IP", "8.8.8.8"}},
                     "8.8.8.8"},
        ClientIpCase{"10.0.0.1:80",
                     {{"X-Forwarded-For", "x"}, {"X-Real-IP", "8.8.8.8, y"}},
                     "10.0.0.1"}));
// clang-format on

}  // namespace
}  // namespace tally::frame
