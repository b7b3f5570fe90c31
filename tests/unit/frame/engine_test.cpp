/*
 * Feeds requests straight into an engine, with no socket or server, and checks what comes out. A
 * request filled in by hand and a recording sink are bound to a context, the engine handles that
 * context, and the test then reads the status, headers and body the sink kept. Handlers leave a
 * trace in a string, so a test can tell which of them ran. Console output is captured as well,
 * since route registration and redirects print debug lines whose exact text is compared.
 */
#include "frame/engine.h"

#include <gtest/gtest.h>

#include "frame/abort.h"
#include "frame/recovery.h"
#include "support/captured_console.h"
#include "support/recording_sink.h"
#include "support/string_body.h"

namespace tally::frame {
namespace {

struct Result {
  int status = 0;
  std::string location;
  std::string contentType;
  std::string body;
  // Stays empty when no route handler ran, which is how the not-found and redirect tests prove
  // that the route was not entered.
  std::string handled;  // which test handler ran, with its parameter
  std::string out;
};

class EngineTest : public ::testing::Test {
 protected:
  // Builds a fresh engine on every call, so table-driven cases can't affect each other. The
  // headers are taken by value and moved into the request.
  Result request(std::string method, std::string path, std::string rawQuery = "",
                 Headers headers = {}) {
    testing::CapturedConsole capture(true);
    Engine engine(RunMode::debug, capture.console());
    Result r;
    auto route = [&r](const char* name) {
      // The handler writes no reply, it just records its name followed by the wildcard capture:
      // "static" and "/app.js" give "static/app.js".
      return NamedHandler{name, [&r, name](Context& c) { r.handled = name + c.param(); }};
    };
    engine.use({"global", [](Context& c) { c.next(); }});
    engine.addRoute("POST", "/addTask", route("addTask"));
    engine.addRoute("GET", "/getTasks", route("getTasks"));
    engine.addRoute("GET", "/", route("index"));
    engine.addRoute("GET", "/frontend/*filepath", route("static"));
    engine.addRoute("HEAD", "/frontend/*filepath", route("static"));
    // In debug mode registering routes prints too. Its length is cut off the front of the capture
    // below, leaving in `out` what handling the request printed.
    const std::string routeLines = capture.out();

    testing::StringBody body;
    Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.rawQuery = std::move(rawQuery);
    req.headers = std::move(headers);
    // The request holds a plain pointer, so the body has to outlive the call to handle().
    req.body = &body;
    testing::RecordingSink sink;
    Context ctx(capture.console());
    ctx.reset(req, sink);
    engine.handle(ctx);
    r.status = sink.status;
    // An absent header reads as an empty string here, so a result can't tell the two apart.
    r.location = std::string(sink.headers.get("Location").value_or(""));
    r.contentType = std::string(sink.headers.get("Content-Type").value_or(""));
    r.body = sink.body;
    r.out = capture.out().substr(routeLines.size());
    return r;
  }
};

// The count covers the whole chain: two handlers from use() plus the route's own make 3. Method
// and path are padded to 6 and 25 characters, so the arrows line up.
TEST_F(EngineTest, RouteLinesNameMethodPathHandlerAndChainLength) {
  testing::CapturedConsole capture(true);
  Engine engine(RunMode::debug, capture.console());
  engine.use({"a", [](Context&) {}});
  engine.use({"b", [](Context&) {}});
  engine.addRoute("POST", "/login", {"tally::api::login", [](Context&) {}});
  engine.addRoute("GET", "/frontend/*filepath", {"tally::web::serveStatic", [](Context&) {}});
  EXPECT_EQ(
      capture.out(),
      "[TALLY-debug] POST   /login                    --> tally::api::login (3 handlers)\n"
      "[TALLY-debug] GET    /frontend/*filepath       --> tally::web::serveStatic (3 handlers)\n");
}

// The capture keeps its leading slash and is not cleaned: "/frontend/" yields "/", and
// "/frontend//x" yields "//x".
TEST_F(EngineTest, MatchingIsExactAndWildcardsCaptureFromTheSlash) {
  struct Case {
    const char* method;
    const char* path;
    const char* handled;
  } cases[] = {
      {"GET", "/getTasks", "getTasks"},
      {"POST", "/addTask", "addTask"},
      {"GET", "/", "index"},
      {"GET", "/frontend/app.js", "static/app.js"},
      {"GET", "/frontend/", "static/"},
      {"HEAD", "/frontend/a/b", "static/a/b"},
      {"GET", "/frontend//x", "static//x"},
  };
  for (const Case& c : cases) EXPECT_EQ(request(c.method, c.path).handled, c.handled) << c.path;
}

// A known path with an unregistered method is a plain 404, and a GET route does not answer HEAD.
// Case differences and a doubled leading slash are not corrected by a redirect either.
TEST_F(EngineTest, UnmatchedRequestsGetTheNotFoundText) {
  const char* const cases[][2] = {
      {"GET", "/GETTASKS"},  {"GET", "/login"},     {"PUT", "/addTask"},    {"POST", "/"},
      {"HEAD", "/getTasks"}, {"GET", "//getTasks"}, {"GET", "/getTasks/x"},
  };
  for (const auto& c : cases) {
    const Result r = request(c[0], c[1]);
    EXPECT_EQ(r.status, 404) << c[0] << " " << c[1];
    EXPECT_EQ(r.contentType, "text/plain");
    EXPECT_EQ(r.body, "404 page not found");
    EXPECT_EQ(r.handled, "");
  }
}

// GET is redirected with 301 and other methods, HEAD included, with 307, which makes the client
// repeat the same method. A forwarded prefix is cleaned before use: "/a p<i>//v2/" loses its space
// and angle brackets and the extra slashes, giving "/api/v2", while "../../" adds nothing.
TEST_F(EngineTest, TrailingSlashRedirects) {
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    const char* prefix;
    int status;
    const char* location;
  } cases[] = {
      {"GET", "/getTasks/", "", nullptr, 301, "/getTasks"},
      {"POST", "/addTask/", "", nullptr, 307, "/addTask"},
      {"GET", "/frontend", "", nullptr, 301, "/frontend/"},
      {"HEAD", "/frontend", "", nullptr, 307, "/frontend/"},
      {"GET", "/getTasks/", "a=1&b=2", nullptr, 301, "/getTasks?a=1&b=2"},
      {"GET", "/getTasks/", "", "/api", 301, "/api/getTasks"},
      {"GET", "/getTasks/", "", "/a p<i>//v2/", 301, "/api/v2/getTasks"},
      {"GET", "/getTasks/", "", "../../", 301, "/getTasks"},
      // A prefix without a leading "/" gives a relative target, resolved
      // against its own directory.
      {"GET", "/getTasks/", "", "api", 301, "api/api/getTasks"},
  };
  for (const Case& c : cases) {
    Headers h;
    if (c.prefix) h.add("X-Forwarded-Prefix", c.prefix);
    const Result r = request(c.method, c.path, c.query, h);
    EXPECT_EQ(r.status, c.status) << c.path << " " << (c.prefix ? c.prefix : "");
    EXPECT_EQ(r.location, c.location) << c.path << " " << (c.prefix ? c.prefix : "");
    EXPECT_EQ(r.handled, "");
  }
}

// The debug line shows the corrected path on its left, not the requested one, and the query
// unescaped; the link in the body is HTML-escaped. HEAD gets the content type without the body,
// POST neither.
TEST_F(EngineTest, RedirectBodyAndDebugLine) {
  const Result get = request("GET", "/getTasks/", "x=\"<'&'>\"");
  EXPECT_EQ(get.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(get.body,
            "<a href=\"/getTasks?x=&#34;&lt;&#39;&amp;&#39;&gt;&#34;\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(get.out,
            "[TALLY-debug] redirecting request 301: /getTasks --> /getTasks?x=\"<'&'>\"\n");

  const Result post = request("POST", "/addTask/");
  EXPECT_EQ(post.contentType, "");
  EXPECT_EQ(post.body, "");

  const Result head = request("HEAD", "/frontend");
  EXPECT_EQ(head.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");
}

// The two bytes of a non-ASCII letter are percent-encoded in the query but dropped from the
// prefix, so "/t\xc3\xa9st" becomes "/tst". The console line keeps the raw bytes.
TEST_F(EngineTest, RedirectTargetsAreEscapedAndNonAsciiPercentEncoded) {
  const Result query = request("GET", "/getTasks/", "q=\xc3\xa9");
  EXPECT_EQ(query.location, "/getTasks?q=%c3%a9");
  EXPECT_EQ(query.out,
            "[TALLY-debug] redirecting request 301: /getTasks --> /getTasks?q=\xc3\xa9\n");
  const Result prefixed = request("GET", "/frontend", "", [] {
    Headers h;
    h.add("X-Forwarded-Prefix", "/t\xc3\xa9st");
    return h;
  }());
  EXPECT_EQ(prefixed.location, "/tst/frontend/");
}

// Abort skips the handlers still to come but does not unwind those already entered: "first"
// resumes after next() and adds ">1".
TEST_F(EngineTest, ChainAbortStopsLaterHandlers) {
  testing::CapturedConsole capture(false);
  Engine engine(RunMode::release, capture.console());
  std::string trace;
  engine.use({"first", [&](Context& c) {
                trace += "1<";
                c.next();
                trace += ">1";
              }});
  engine.use({"stopper", [&](Context& c) {
                trace += "2";
                c.abort();
              }});
  engine.addRoute("GET", "/x", {"never", [&](Context&) { trace += "3"; }});
  testing::StringBody body;
  Request req;
  req.method = std::string("GET");
  req.path = std::string("/x");  // a move: g++ 12 -O2 sees a false maybe-uninitialized in a copy
  req.body = &body;
  testing::RecordingSink sink;
  Context ctx(capture.console());
  ctx.reset(req, sink);
  engine.handle(ctx);
  EXPECT_EQ(trace, "1<2>1");
  EXPECT_TRUE(ctx.isAborted());
  // No handler wrote anything, yet the reply is still committed, once, with the default status.
  EXPECT_EQ(sink.commits, 1);
  EXPECT_EQ(sink.status, 200);
}

}  // namespace
}  // namespace tally::frame
