/*
 * Puts a failing handler behind the recovery in a small engine and checks what reaches the reply,
 * the error stream and the debug output. The run helper builds a new engine, request and sink for
 * each call and copies the results into an Outcome, so a test supplies just a mode, a handler and
 * perhaps headers. A fixed clock and the UTC zone make the time stamps comparable as literal text.
 * The last test needs no engine and formats a request head directly.
 */
#include "frame/recovery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "frame/abort.h"
#include "frame/engine.h"
#include "support/captured_console.h"
#include "support/recording_sink.h"
#include "support/string_body.h"

namespace tally::frame {
namespace {

class FixedClock : public util::Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::from_time_t(1766224800);  // 2025/12/20 10:00:00 UTC
  }
};

// The sink lives here and not among run's locals, because the context writes into it and the tests
// read it after run has returned.
struct Outcome {
  testing::RecordingSink sink;
  std::string err;
  std::string out;
  int status = 0;
  std::vector<RequestError> errors;
};

// Runs `handler` behind the recovery for GET /x with the given headers.
Outcome run(RunMode mode, Handler handler, Headers headers = {}) {
  // The expected stamps are in UTC, so the zone is pinned before a report is formatted; tzset
  // makes the C library take up the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  static const FixedClock clock;
  testing::CapturedConsole capture(mode == RunMode::debug);
  Engine engine(mode, capture.console());
  engine.use(recoveryHandler(capture.console(), mode, clock));
  engine.addRoute("GET", "/x", {"handler", std::move(handler)});
  // Adding the route can itself print in debug mode. The length at this point is the offset from
  // which the handler's own output is cut below.
  const std::size_t routeLines = capture.out().size();
  testing::StringBody body;
  Request req;
  req.method = "GET";
  req.target = "/x?q=1";
  req.path = "/x";
  req.rawQuery = "q=1";
  req.host = "example.com";
  req.headers = std::move(headers);
  req.body = &body;
  Outcome o;
  Context ctx(capture.console());
  ctx.reset(req, o.sink);
  engine.handle(ctx);
  o.err = capture.err();
  o.out = capture.out().substr(routeLines);
  o.status = ctx.writer().status();
  o.errors = ctx.errors();
  return o;
}

// A full report opens with the colour code for red and carries the same instant twice, in two
// layouts.
constexpr std::string_view kReportStart =
    "\n\n\x1b[31m2025/12/20 10:00:00 [Recovery] 2025/12/20 - 10:00:00 panic recovered:\n";

// Nothing was written before the abort, so the reply can still become a 500. In release mode the
// error text follows the opening line directly, with no request head between them.
TEST(RecoveryTest, AbortWithErrorAnswers500WithEmptyBodyAndReports) {
  const Outcome o =
      run(RunMode::release, [](Context&) { checkErr(util::Error{"no such table: activities"}); });
  EXPECT_EQ(o.sink.status, 500);
  EXPECT_EQ(o.sink.body, "");
  EXPECT_FALSE(o.sink.headers.has("Content-Type"));
  ASSERT_TRUE(o.err.starts_with(std::string(kReportStart) + "no such table: activities\n"))
      << o.err;
  // The colour is reset at the very end, so later console output is not red.
  EXPECT_TRUE(o.err.ends_with("\x1b[0m\n"));
  // A real stack: the aborting handler's frames are named in it.
  EXPECT_NE(o.err.find("RecoveryTest"), std::string::npos) << o.err;
}

// The headers go in unsorted and partly in lower case, and come out in name order with capitalized
// names: x-zeta ends up last, as X-Zeta. The Host line comes from req.host and stands before the
// sorted ones.
TEST(RecoveryTest, DebugReportShowsTheSortedHeadWithSecretsMasked) {
  Headers h;
  h.add("x-zeta", "last");
  h.add("Authorization", "Bearer secret");
  h.add("cookie", "session=secret");
  h.add("Proxy-Authorization", "Basic secret");
  h.add("Accept", "*/*");
  const Outcome o = run(
      RunMode::debug, [](Context&) { checkErr(util::Error{"boom"}); }, h);
  const std::string head =
      "GET /x?q=1 HTTP/1.1\r\n"
      "Host: example.com\r\n"
      "Accept: */*\r\n"
      "Authorization: *\r\n"
      "Cookie: *\r\n"
      "Proxy-Authorization: *\r\n"
      "X-Zeta: last\r\n"
      "\r\n";
  EXPECT_TRUE(o.err.starts_with(std::string(kReportStart) + head + "\nboom\n")) << o.err;
  // Searches the whole report, stack included, not just the head.
  EXPECT_EQ(o.err.find("secret"), std::string::npos);
}

// Writing the body commits the 404, so the later 500 cannot replace it and leaves just a warning.
// The error itself is still reported.
TEST(RecoveryTest, AbortAfterCommittedReplyKeepsItAndWarnsInDebugMode) {
  const Outcome o = run(RunMode::debug, [](Context& c) {
    c.writer().setStatus(404);
    (void)c.writer().write("null");
    checkErr(util::Error{"sql: no rows in result set"});
  });
  EXPECT_EQ(o.sink.status, 404);
  EXPECT_EQ(o.sink.body, "null");
  EXPECT_EQ(o.status, 404);
  EXPECT_NE(o.err.find("sql: no rows in result set\n"), std::string::npos);
  EXPECT_EQ(o.out,
            "[TALLY-debug] [WARNING] Headers were already written. Wanted to override status code "
            "404 with 500\n");
}

TEST(RecoveryTest, AbortWithoutErrorIsSilent) {
  const Outcome o = run(RunMode::debug, [](Context& c) {
    c.writer().setStatus(404);
    (void)c.writer().write("{}");
    abortSilently();
  });
  EXPECT_EQ(o.sink.status, 404);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "");

  // Here no body was written before the abort, yet the status set by the handler still reaches the
  // sink, in exactly one commit.
  const Outcome uncommitted = run(RunMode::release, [](Context& c) {
    c.writer().setStatus(418);
    abortSilently();
  });
  EXPECT_EQ(uncommitted.sink.status, 418);
  EXPECT_EQ(uncommitted.sink.commits, 1);
}

// This error takes another path: one stamp without the [Recovery] tag, the request head even in
// release mode, and no stack, as the exact comparison shows. The status stays 200.
TEST(RecoveryTest, BrokenConnectionWritesTheShortReportAndFilesTheError) {
  const Outcome o = run(RunMode::release, [](Context&) {
    checkErr(util::Error{"write tcp 1.2.3.4:80->5.6.7.8:9: write: Broken pipe", 32, true});
  });
  EXPECT_EQ(o.err,
            "\n\n\x1b[31m2025/12/20 10:00:00 write tcp 1.2.3.4:80->5.6.7.8:9: write: Broken pipe\n"
            "GET /x?q=1 HTTP/1.1\r\nHost: example.com\r\n\r\n\x1b[0m\n");
  EXPECT_EQ(o.status, 200);
  ASSERT_EQ(o.errors.size(), 1u);
  EXPECT_EQ(o.errors[0].kind, ErrorKind::general);
}

// With an absolute target the head has no Host line although req.host is set. The transfer codings
// stand before the other headers.
TEST(RecoveryTest, AbsoluteTargetAndTransferCodingsInTheHead) {
  Request req;
  req.method = "POST";
  req.target = "http://example.com/x";
  req.host = "example.com";
  req.versionMinor = 0;
  req.transferEncoding = {"chunked"};
  req.headers.add("content-type", "application/json");
  EXPECT_EQ(reportedRequestHead(req),
            "POST http://example.com/x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n"
            "Content-Type: application/json\r\n\r\n");
}

}  // namespace
}  // namespace tally::frame
