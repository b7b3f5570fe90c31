/*
 * Compares the access log's output, byte for byte in most tests, for requests run through a real
 * handler chain. A test fills an Exchange with what differs from a plain GET; logOf then builds
 * the chain, runs it once with a fake clock and a captured console, and returns what was printed.
 * The groups go through the line from left to right: status, method, path and query, latency and
 * client address, then the error lines below it. The final tests check on real descriptors when
 * colour is chosen.
 */
#include "frame/access_log.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "frame/abort.h"
#include "frame/recovery.h"
#include "support/ascii_quoted.h"
#include "support/captured_console.h"
#include "support/recording_sink.h"
#include "support/string_body.h"

namespace tally::frame {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Wall time pinned to 2026/12/20 10:00:00 UTC; the steady clock stands still
// at the start and has moved on by `latency` at every later reading.
class FakeClock : public util::Clock {
 public:
  explicit FakeClock(std::chrono::nanoseconds latency) : latency_(latency) {}
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::sys_days{std::chrono::year{2026} / 12 / 20} + 10h;
  }
  std::chrono::steady_clock::time_point steadyNow() const override {
    // The first reading is the start and later ones are `latency` after it, so the measured time
    // is exact however often the clock is read afterwards. This needs the access log to read
    // first, and a new clock for each request.
    return std::chrono::steady_clock::time_point{} + (readings_++ == 0 ? 0ns : latency_);
  }

 private:
  std::chrono::nanoseconds latency_;
  // Mutable because steadyNow() is const in the interface. Wall-time readings don't count here.
  mutable int readings_ = 0;
};

// One request through the access log and a handler; defaults give the plain
// GET "/getTasks" from a local peer that took 1.234ms.
struct Exchange {
  std::string method = "GET";
  std::string path = "/getTasks";
  // Without the leading '?', which logOf adds to the target when this isn't empty.
  std::string rawQuery;
  std::string remoteAddr = "127.0.0.1:5000";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::nanoseconds latency = 1234us;
  bool colour = false;
  std::string_view trusted = "127.0.0.0/8,::1/128";
  // Puts the recovery handler between the access log and the handler under test.
  bool withRecovery = false;
  Handler handler = [](Context&) {};
};

// The two console streams kept apart: the access line goes to `out`, while the message of a
// recovered abort is looked for in `err`.
struct Logged {
  std::string out;
  std::string err;
};

Logged logOf(const Exchange& run) {
  // The pinned instant then reads as 10:00:00 whatever zone the machine is in. tzset() makes the C
  // library take up the new value, and the setting stays in force for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  const FakeClock clock(run.latency);
  testing::CapturedConsole capture(false);
  const auto trusted = TrustedProxies::parse(run.trusted);
  EXPECT_TRUE(trusted.has_value());
  // The log handler must come first, since it surrounds the others: it takes the start time, lets
  // the chain run and writes its line afterwards. With the recovery next in line, an abort has
  // already become a 500 when control gets back to the log.
  HandlerChain chain{accessLogHandler(capture.console(), run.colour, *trusted, clock)};
  if (run.withRecovery)
    chain.push_back(recoveryHandler(capture.console(), RunMode::release, clock));
  chain.push_back({"handler", run.handler});

  testing::StringBody body;
  Request req;
  req.method = run.method;
  req.path = run.path;
  req.rawQuery = run.rawQuery;
  req.target = run.path + (run.rawQuery.empty() ? "" : "?" + run.rawQuery);
  req.remoteAddr = run.remoteAddr;
  for (const auto& [name, value] : run.headers) req.headers.add(name, value);
  // Passed by pointer, as the chain is below, so both have to outlive the call to next(); as
  // locals of this function they do.
  req.body = &body;
  testing::RecordingSink sink;
  Context ctx(capture.console());
  // The request and sink are bound first, then the chain is set, and next() starts it with the log
  // handler.
  ctx.reset(req, sink);
  ctx.setChain(&chain);
  ctx.next();
  return {capture.out(), capture.err()};
}

std::string logLine(const Exchange& run) { return logOf(run).out; }

Handler setStatus(int code) {
  // Captures the code by value, because the returned handler runs after this function has ended.
  return [code](Context& ctx) { ctx.writer().setStatus(code); };
}

// Ends with the bar before the status, so its length is also the offset at which tests cut the
// status field out of a line.
constexpr std::string_view kStamp = "[TALLY] 2026/12/20 - 10:00:00 |";
constexpr std::string_view kReset = "\x1b[0m";

// Shows the columns: after one blank each, the latency is right-aligned in 13 characters and the
// address in 15, while the method is left-aligned in 7. "1.234ms" has 7 characters and so gets 6
// blanks of padding.
TEST(AccessLogTest, PlainLine) {
  EXPECT_EQ(logLine({}),
            "[TALLY] 2026/12/20 - 10:00:00 | 200 |       1.234ms |       127.0.0.1 | GET      "
            "\"/getTasks\"\n");
}

// The colour also covers the blanks on both sides of the status and the method. The blank before
// the path comes after the reset.
TEST(AccessLogTest, ColouredLine) {
  Exchange run;
  run.colour = true;
  EXPECT_EQ(logLine(run),
            "[TALLY] 2026/12/20 - 10:00:00 |\x1b[97;42m 200 \x1b[0m|       1.234ms |       "
            "127.0.0.1 |\x1b[97;44m GET     \x1b[0m \"/getTasks\"\n");
}

// ---- Status ----

struct StatusCase {
  int status;
  std::string_view colour;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.status; }

class AccessLogStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(AccessLogStatusTest, ColourBand) {
  Exchange run;
  run.colour = true;
  run.handler = setStatus(GetParam().status);
  char field[16];
  // %3d sets a minimum width, so 1000 is printed whole as " 1000 ", which still fits the buffer
  // with its terminator.
  std::snprintf(field, sizeof field, " %3d ", GetParam().status);
  EXPECT_EQ(logLine(run), std::string(kStamp) + std::string(GetParam().colour) + field +
                              std::string(kReset) +
                              "|       1.234ms |       127.0.0.1 |\x1b[97;44m GET     \x1b[0m "
                              "\"/getTasks\"\n");
}

// Both edges of the middle bands are probed, such as 299 and 300. Statuses below 200 share their
// colour with those from 500 up, including the out-of-range 1000.
INSTANTIATE_TEST_SUITE_P(
    Bands, AccessLogStatusTest,
    ::testing::Values(StatusCase{100, "\x1b[97;41m"}, StatusCase{199, "\x1b[97;41m"},
                      StatusCase{200, "\x1b[97;42m"}, StatusCase{299, "\x1b[97;42m"},
                      StatusCase{300, "\x1b[90;47m"}, StatusCase{304, "\x1b[90;47m"},
                      StatusCase{399, "\x1b[90;47m"}, StatusCase{400, "\x1b[90;43m"},
                      StatusCase{404, "\x1b[90;43m"}, StatusCase{499, "\x1b[90;43m"},
                      StatusCase{500, "\x1b[97;41m"}, StatusCase{599, "\x1b[97;41m"},
                      StatusCase{1000, "\x1b[97;41m"}));

TEST(AccessLogTest, StatusIsTheOneTheReplyCommitted) {
  Exchange run;
  run.handler = [](Context& ctx) {
    // The write that follows commits the reply with 404. The 500 set after it comes too late and
    // must not appear in the log.
    ctx.writer().setStatus(404);
    (void)ctx.writer().write("gone");
    ctx.writer().setStatus(500);
  };
  EXPECT_EQ(logLine(run).substr(kStamp.size(), 5), " 404 ");
}

TEST(AccessLogTest, AbortBehindTheRecoveryShows500) {
  Exchange run;
  run.withRecovery = true;
  // Control leaves the handler here without a normal reply. The recovery handler catches that, so
  // the log still gets to write its line.
  run.handler = [](Context&) { abortWithError(util::Error{"database is locked"}); };
  // Both streams are needed from the same run, hence logOf and not logLine.
  const Logged logged = logOf(run);
  EXPECT_EQ(logged.out.substr(kStamp.size(), 5), " 500 ");
  EXPECT_NE(logged.err.find("database is locked"), std::string::npos);
}

// ---- Method ----

struct MethodCase {
  std::string method;
  // The full escape sequence expected before the method. Matching is case-sensitive: "get" gets
  // the bare reset, as do CONNECT and the unlisted PROPFIND.
  std::string_view colour;
  std::string_view field;  // as padded, uncoloured
};

void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.method; }

class AccessLogMethodTest : public ::testing::TestWithParam<MethodCase> {};

// Builds the line from the bar after the status to its end. PROPFIND has 8 characters, one more
// than the column, and is neither cut nor padded.
std::string methodTail(const MethodCase& c, bool colour) {
  return "|       1.234ms |       127.0.0.1 |" + std::string(colour ? c.colour : "") + " " +
         std::string(c.field) + " " + std::string(colour ? kReset : "") + " \"/getTasks\"\n";
}

TEST_P(AccessLogMethodTest, ColouredAndPadded) {
  Exchange run;
  run.method = GetParam().method;
  run.colour = true;
  EXPECT_EQ(logLine(run),
            std::string(kStamp) + "\x1b[97;42m 200 \x1b[0m" + methodTail(GetParam(), true));
}

TEST_P(AccessLogMethodTest, PaddedWithoutColour) {
  Exchange run;
  run.method = GetParam().method;
  EXPECT_EQ(logLine(run), std::string(kStamp) + " 200 " + methodTail(GetParam(), false));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Methods, AccessLogMethodTest,
    ::testing::Values(MethodCase{"GET", "\x1b[97;44m", "GET    "},
                      MethodCase{"POST", "\x1b[97;46m", "POST   "},
                      MethodCase{"PUT", "\x1b[90;43m", "PUT    "},
                      MethodCase{"DELETE", "\x1b[97;41m", "DELETE "},
                      MethodCase{"PATCH", "\x1b[97;42m", "PATCH  "},
                      MethodCase{"HEAD", "\x1b[97;45m", "HEAD   "},
                      MethodCase{"OPTIONS", "\x1b[90;47m", "OPTIONS"},
                      MethodCase{"CONNECT", "\x1b[0m", "CONNECT"},
                      MethodCase{"get", "\x1b[0m", "get    "},
                      MethodCase{"PROPFIND", "\x1b[0m", "PROPFIND"}));
// clang-format on

// ---- Path and query ----

struct PathCase {
  std::string path;
  std::string rawQuery;
  std::string quoted;
};

void PrintTo(const PathCase& c, std::ostream* os) {
  *os << testing::asciiQuoted(c.path) << " ? " << testing::asciiQuoted(c.rawQuery);
}

class AccessLogPathTest : public ::testing::TestWithParam<PathCase> {};

// Path and query are joined by '?' and quoted as one string, so a quote in the query is escaped
// too. Percent escapes such as %22 are logged undecoded.
TEST_P(AccessLogPathTest, QuotedWithQuery) {
  Exchange run;
  run.path = GetParam().path;
  run.rawQuery = GetParam().rawQuery;
  EXPECT_EQ(logLine(run), std::string(kStamp) +
                              " 200 |       1.234ms |       127.0.0.1 | GET      " +
                              GetParam().quoted + "\n");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Escapes, AccessLogPathTest,
    ::testing::Values(
        PathCase{"/", "", R"("/")"},
        PathCase{"/say\"hi\"", "", R"("/say\"hi\"")"},
        PathCase{"/a\\b", "", R"("/a\\b")"},
        PathCase{"/\a\b\f\n\r\t\v", "", R"("/\a\b\f\n\r\t\v")"},
        PathCase{"/\x01\x1f\x7f"s + '\0', "", R"("/\x01\x1f\x7f\x00")"},
        PathCase{"/\xff\xc3(", "", R"("/\xff\xc3(")"},
        PathCase{"/\xed\xa0\x80", "", R"("/\xed\xa0\x80")"},   // a surrogate is not UTF-8
        PathCase{"/caf\u00e9/\u00b5/\u65e5", "", "\"/caf\u00e9/\u00b5/\u65e5\""},
        PathCase{"/\u200b\u00a0", "", R"("/\u200b\u00a0")"},
        PathCase{"/\U000e0001", "", R"("/\U000e0001")"},
        PathCase{"/a b", "", R"("/a b")"}));
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Queries, AccessLogPathTest,
    ::testing::Values(
        PathCase{"/getTasks", "a=1&b=%22x%22", R"("/getTasks?a=1&b=%22x%22")"},
        PathCase{"/getTasks", "q=\"", R"("/getTasks?q=\"")"},
        PathCase{"/getTasks", "a;b", R"("/getTasks?a;b")"}));
// clang-format on

TEST(AccessLogTest, PathAsItReachedTheLog) {
  Exchange run;
  // Runs while the log handler is waiting for the chain to return. The line must still show the
  // path and query from before this change, so the log can't read them from the request
  // afterwards.
  run.handler = [](Context& ctx) {
    ctx.request().path = "/elsewhere";
    ctx.request().rawQuery = "late=1";
  };
  EXPECT_NE(logLine(run).find(" \"/getTasks\"\n"), std::string::npos);
}

// ---- Latency and client address ----

struct FieldCase {
  // From one minute up the fraction of a second is cut off, not rounded: 75'400ms prints as 1m15s,
  // and the largest value, which ends in 16.85 seconds, prints as 16s. Just below a minute,
  // 59.999999999s keeps all nine digits.
  std::chrono::nanoseconds latency;
  std::string remoteAddr;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view fields;  // from the latency to the method's bar
};

void PrintTo(const FieldCase& c, std::ostream* os) {
  *os << c.latency.count() << "ns from " << ::testing::PrintToString(c.remoteAddr);
}

class AccessLogFieldTest : public ::testing::TestWithParam<FieldCase> {};

// Padding counts characters, not bytes: 1.5µs has 5 characters in 6 bytes and needs 8 blanks to
// fill 13. A long IPv6 address overflows its column whole, and a peer that can't be read leaves
// the column blank.
TEST_P(AccessLogFieldTest, RightAlignedByCharacters) {
  Exchange run;
  run.latency = GetParam().latency;
  run.remoteAddr = GetParam().remoteAddr;
  run.headers = GetParam().headers;
  EXPECT_EQ(logLine(run), std::string(kStamp) + " 200 | " + std::string(GetParam().fields) +
                              " | GET      \"/getTasks\"\n");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Fields, AccessLogFieldTest,
    ::testing::Values(
        FieldCase{0ns, "127.0.0.1:1", {}, "           0s |       127.0.0.1"},
        FieldCase{850ns, "127.0.0.1:1", {}, "        850ns |       127.0.0.1"},
        // "µ" is two bytes but one character.
        FieldCase{1500ns, "127.0.0.1:1", {}, "        1.5\u00b5s |       127.0.0.1"},
        FieldCase{123'456'789ns, "127.0.0.1:1", {}, " 123.456789ms |       127.0.0.1"},
        FieldCase{60s, "127.0.0.1:1", {}, "         1m0s |       127.0.0.1"},
        FieldCase{75'400ms, "127.0.0.1:1", {}, "        1m15s |       127.0.0.1"},
        FieldCase{3'600'000'000'001ns, "127.0.0.1:1", {}, "       1h0m0s |       127.0.0.1"},
        FieldCase{59'999'999'999ns, "127.0.0.1:1", {}, "59.999999999s |       127.0.0.1"},
        FieldCase{1'000'000'000'000'000'000ns, "127.0.0.1:1", {},
                  "277777h46m40s |       127.0.0.1"},
        // Longer than the field: written whole.
        FieldCase{std::chrono::nanoseconds::max(), "127.0.0.1:1", {},
                  "2562047h47m16s |       127.0.0.1"},
        FieldCase{1234us, "[::1]:1", {}, "      1.234ms |             ::1"},
        FieldCase{1234us, "255.255.255.255:1", {}, "      1.234ms | 255.255.255.255"},
        FieldCase{1234us, "[2001:db8:aaaa:bbbb:cccc:dddd:eeee:1]:443", {},
                  "      1.234ms | 2001:db8:aaaa:bbbb:cccc:dddd:eeee:1"},
        FieldCase{1234us, "no address", {}, "      1.234ms |                "},
        FieldCase{1234us, "127.0.0.1:1", {{"X-Forwarded-For", "1.2.3.4, 5.6.7.8"}},
                  "      1.234ms |         5.6.7.8"},
        FieldCase{1234us, "10.0.0.9:1", {{"X-Forwarded-For", "1.2.3.4"}},
                  "      1.234ms |        10.0.0.9"}));
// clang-format on

TEST(AccessLogTest, TrustAllTakesTheFirstForwardedEntry) {
  Exchange run;
  run.remoteAddr = "10.0.0.9:1";
  run.headers = {{"X-Forwarded-For", "1.2.3.4, 5.6.7.8"}};
  run.trusted = "0.0.0.0/0,::/0";
  EXPECT_NE(logLine(run).find("|         1.2.3.4 |"), std::string::npos);
}

// ---- Error lines ----

TEST(AccessLogTest, ListsGeneralErrorsOnly) {
  Exchange run;
  // Binding errors are skipped and don't use up a number: the second and fourth errors filed here
  // come out as #01 and #02.
  run.handler = [](Context& ctx) {
    ctx.fileError({"json: cannot unmarshal"}, ErrorKind::binding);
    ctx.fileError({"write: broken pipe"}, ErrorKind::general);
    ctx.fileError({"second binding"}, ErrorKind::binding);
    ctx.fileError({"template: index.html: boom"}, ErrorKind::general);
  };
  EXPECT_EQ(logLine(run),
            "[TALLY] 2026/12/20 - 10:00:00 | 200 |       1.234ms |       127.0.0.1 | GET      "
            "\"/getTasks\"\n"
            "Error #01: write: broken pipe\n"
            "Error #02: template: index.html: boom\n");
}

TEST(AccessLogTest, BindingErrorsAloneLeaveNoErrorLines) {
  Exchange run;
  run.handler = [](Context& ctx) {
    // The rejected request still shows in the status field, though its binding error gets no line
    // of its own.
    ctx.writer().setStatus(400);
    ctx.fileError({"json: cannot unmarshal"}, ErrorKind::binding);
  };
  EXPECT_EQ(logLine(run),
            "[TALLY] 2026/12/20 - 10:00:00 | 400 |       1.234ms |       127.0.0.1 | GET      "
            "\"/getTasks\"\n");
}

TEST(AccessLogTest, ErrorNumbersPastNinetyNine) {
  Exchange run;
  run.handler = [](Context& ctx) {
    for (int i = 0; i < 100; ++i) ctx.fileError({"e"}, ErrorKind::general);
  };
  const std::string line = logLine(run);
  // Two digits are a minimum width, so #09 keeps its zero and #100 isn't cut.
  EXPECT_NE(line.find("\nError #09: e\nError #10: e\n"), std::string::npos);
  EXPECT_TRUE(line.ends_with("\nError #99: e\nError #100: e\n"));
}

// ---- Colour decision ----

TEST(DecideColourTest, NeverForANonTerminal) {
  // An anonymous in-memory file: a valid descriptor that isn't a terminal, so TERM can't switch
  // colour on. The invalid descriptor -1 below gives the same answer.
  const int fd = memfd_create("out", 0);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(decideColour(fd, "xterm-256color"));
  EXPECT_FALSE(decideColour(fd, nullptr));
  close(fd);
  EXPECT_FALSE(decideColour(-1, "xterm"));
}

TEST(DecideColourTest, TerminalUnlessTermIsDumb) {
  // A pseudo-terminal gives the test a real terminal even when its own output is redirected.
  // O_NOCTTY keeps it from becoming the controlling terminal of the process.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  // The other end can be opened only after grantpt and unlockpt have succeeded. An environment
  // without pseudo-terminals skips the test instead of failing it.
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    if (master >= 0) close(master);
    GTEST_SKIP() << "no pseudo-terminal available";
  }
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  EXPECT_TRUE(decideColour(terminal, "xterm-256color"));
  EXPECT_TRUE(decideColour(terminal, nullptr));
  EXPECT_TRUE(decideColour(terminal, ""));
  // Just the exact lower-case "dumb" turns colour off. A different case, a trailing blank, an
  // empty value or an unset variable leaves it on.
  EXPECT_TRUE(decideColour(terminal, "Dumb"));
  EXPECT_TRUE(decideColour(terminal, "dumb "));
  EXPECT_FALSE(decideColour(terminal, "dumb"));
  close(terminal);
  close(master);
}

}  // namespace
}  // namespace tally::frame
