/*
 * Runs the index page end to end against a temporary front end directory: the fixture writes
 * files, render() sends one GET through an engine with the recovery in front of the route, and a
 * recording sink keeps what came out. The fixture holds one renderer across calls, so a test can
 * change files between two requests and see whether the page follows. The tests pin down what
 * release and debug mode do with such changes, how the HTML is rewritten, where errors end up and
 * how the body is split into writes.
 */
#include "web/index_page.h"

#include <gtest/gtest.h>

#include "frame/engine.h"
#include "frame/recovery.h"
#include "support/captured_console.h"
#include "support/recording_sink.h"
#include "support/string_body.h"
#include "support/temp_dir.h"
#include "template/template_loader.h"

namespace tally::web {
namespace {

// Keeps the size of every body write as well, the last one marked.
class PieceSink : public testing::RecordingSink {
 public:
  // Both overrides call the base class's writeBody by its qualified name. A last write is
  // therefore filed once in pieces, with its mark, and its bytes still join the recorded body.
  std::expected<void, util::Error> writeBody(std::string_view data) override {
    pieces.push_back(std::to_string(data.size()));
    return RecordingSink::writeBody(data);
  }
  std::expected<void, util::Error> writeLastBody(std::string_view data) override {
    pieces.push_back(std::to_string(data.size()) + " last");
    return RecordingSink::writeBody(data);
  }
  std::vector<std::string> pieces;
};

class IndexPageTest : public ::testing::Test {
 protected:
  // The directory that both the loader and the renderer get; write() puts its files below the same
  // one.
  std::string frontend() const { return (dir_.path() / "frontend").string(); }
  void write(const std::string& name, const std::string& text) {
    dir_.write("frontend/" + name, text);
  }

  // Holds copies of what one request left behind, because the sink, the context and the console
  // capture end with render().
  struct Page {
    int status;
    std::string contentType;
    std::string body;
    std::vector<frame::RequestError> errors;
    std::string reports;
    std::vector<std::string> pieces;  // the body writes, as PieceSink has them
  };

  // GET "/" through the recovery, with a renderer for `mode` built now.
  Page render(frame::RunMode mode) {
    // The renderer is rebuilt only on the first call or on a change of mode. Tests rely on this:
    // two calls in the same mode meet the same renderer, so a difference between their pages comes
    // from the renderer and not from a new set-up.
    if (!renderer_ || mode_ != mode) {
      auto set = tmpl::loadTemplateSet(frontend());
      EXPECT_TRUE(set) << set.error().text;
      // Debug mode gets no set, so what it renders has to come from its own reading of the
      // directory. The load above still runs then, which means the files must be loadable whenever
      // a renderer is built.
      renderer_ = std::make_unique<IndexRenderer>(
          mode, mode == frame::RunMode::debug ? nullptr : std::move(*set), frontend());
      mode_ = mode;
    }
    testing::CapturedConsole capture(false);
    frame::Engine engine(mode, capture.console());
    // The recovery goes in before the route, so that an abort in the page handler becomes a
    // response and a report on the captured console.
    engine.use(frame::recoveryHandler(capture.console(), mode));
    engine.addRoute("GET", "/", indexPageHandler(*renderer_));
    testing::StringBody body;
    frame::Request req;
    req.method = "GET";
    req.path = "/";
    req.body = &body;
    PieceSink sink;
    frame::Context ctx(capture.console());
    ctx.reset(req, sink);
    engine.handle(ctx);
    return {sink.status,   std::string(sink.headers.get("Content-Type").value_or("")),
            sink.body,     ctx.errors(),
            capture.err(), sink.pieces};
  }

  testing::TempDir dir_;
  std::unique_ptr<IndexRenderer> renderer_;
  // Has a meaning only once renderer_ is set; until then render() does not look at it.
  frame::RunMode mode_ = frame::RunMode::test;
};

// The five names are the three files, the "part" defined inside index.html, and the root, whose
// name is empty and so shows as a bare "\t- \n". The lines are searched for one by one, so their
// order is left open.
TEST_F(IndexPageTest, EveryEntryIsATemplateAndTheListCountsTheRoot) {
  write("index.html", "<p>{{template \"part\"}}</p>{{define \"part\"}}x{{end}}");
  write("app.js", "let a = 1;");
  write(".hidden", "dot");
  const auto set = tmpl::loadTemplateSet(frontend());
  ASSERT_TRUE(set) << set.error().text;
  testing::CapturedConsole capture(true);
  writeTemplateList(capture.console(), **set);
  const std::string list = capture.out();
  EXPECT_TRUE(list.starts_with("[TALLY-debug] Loaded HTML Templates (5): \n")) << list;
  for (const char* line :
       {"\t- \n", "\t- .hidden\n", "\t- app.js\n", "\t- index.html\n", "\t- part\n"})
    EXPECT_NE(list.find(line), std::string::npos) << line;
  EXPECT_TRUE(list.ends_with("\n\n"));
}

// The HTML comment vanishes whole, a stray "<" in text becomes "&lt;", and the script comment goes
// while its line end stays, since a line end can separate two statements in JavaScript.
TEST_F(IndexPageTest, PageIsRewrittenHtmlWithoutComments) {
  write("index.html",
        "<!doctype html><p>a<!-- secret -->b < c</p><script>x = 1; // note\ny()</script>");
  const Page page = render(frame::RunMode::release);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(page.body, "<!doctype html><p>ab &lt; c</p><script>x = 1; \ny()</script>");
  EXPECT_TRUE(page.errors.empty());
}

TEST_F(IndexPageTest, ReleaseModeKeepsTheStartupSetAndDebugModeReloads) {
  write("index.html", "one");
  EXPECT_EQ(render(frame::RunMode::release).body, "one");
  write("index.html", "two");
  // Same mode, same renderer: the new text is on disk, but the set loaded for the first request
  // still answers.
  EXPECT_EQ(render(frame::RunMode::release).body, "one");
  EXPECT_EQ(render(frame::RunMode::debug).body, "two");
  write("index.html", "three");
  // The change to debug mode built a new renderer for "two", so only "three", served by that same
  // renderer, shows that a reload happens between requests.
  EXPECT_EQ(render(frame::RunMode::debug).body, "three");
}

TEST_F(IndexPageTest, DebugReloadThatFailsIsAnAbortAndServiceReturnsWhenFixed) {
  write("index.html", "fine");
  EXPECT_EQ(render(frame::RunMode::debug).body, "fine");
  // The first render has to come before this: it builds the renderer while the directory can still
  // be loaded. Afterwards the directory is empty, and the failure arises inside the request.
  std::filesystem::remove(dir_.path() / "frontend" / "index.html");
  const Page gone = render(frame::RunMode::debug);
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.contentType, "");
  EXPECT_NE(gone.reports.find("pattern matches no files"), std::string::npos) << gone.reports;
  write("index.html", "back");
  // Still the same renderer, so a failed reload must not leave it unusable.
  EXPECT_EQ(render(frame::RunMode::debug).body, "back");
}

TEST_F(IndexPageTest, MissingIndexGivesAnEmptyPageAndFilesTheError) {
  // The name differs in its first letter only, which shows that the lookup minds case. It also
  // gives the loader a file to find, so that loading succeeds and only the lookup of the page
  // fails.
  write("Index.html", "not me");
  const Page page = render(frame::RunMode::release);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(page.body, "");
  ASSERT_EQ(page.errors.size(), 1u);
  EXPECT_EQ(page.errors[0].kind, frame::ErrorKind::general);
  EXPECT_NE(page.errors[0].error.text.find("index.html"), std::string::npos);
}

TEST_F(IndexPageTest, AnalysisFailureIsStoredWithTheSet) {
  // One branch closes the attribute and the tag, the other stays inside the attribute value. The
  // text after {{end}} would then have two different contexts, so the escaper cannot settle on one
  // and refuses the template.
  write("index.html", "<a href=\"{{if true}}x\">{{else}}y{{end}}\">z</a>");
  const Page first = render(frame::RunMode::release);
  // The second request meets the same renderer and must file the same text, not a different error
  // caused by a template left half analysed.
  const Page second = render(frame::RunMode::release);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "");
  ASSERT_EQ(first.errors.size(), 1u);
  ASSERT_EQ(second.errors.size(), 1u);
  EXPECT_EQ(first.errors[0].error.text, second.errors[0].error.text);
}

// A page of many pieces goes out gathered: in one last write below 64 KiB,
// past that in writes of at least 64 KiB, then the rest as the last one.
TEST_F(IndexPageTest, PiecesOfThePageAreGatheredIntoFewWrites) {
  struct Case {
    int repeats;
    std::vector<std::string> pieces;
  };
  // Each repeat is "<p>ab</p>\n" (10 bytes); the template hands over the
  // text between the actions and each action's output as pieces of their own.
  const Case cases[] = {
      {1, {"10 last"}},
      {204, {"2040 last"}},
      {205, {"2050 last"}},
      {6553, {"65530 last"}},
      {6554, {"65540"}},  // the page ends with the gathered piece: no last write is left
      {20000, {"65543", "65540", "65540", "3377 last"}},
  };
  for (const Case& c : cases) {
    std::string source;
    std::string expected;
    for (int i = 0; i < c.repeats; ++i) {
      source += "<p>{{\"ab\"}}</p>\n";
      expected += "<p>ab</p>\n";
    }
    write("index.html", source);
    // Without this, release mode would go on serving the set of the case before.
    renderer_.reset();
    const Page page = render(frame::RunMode::release);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, expected) << c.repeats;
    EXPECT_EQ(page.pieces, c.pieces) << c.repeats;
    EXPECT_TRUE(page.errors.empty());
  }
}

TEST_F(IndexPageTest, TextBeforeAnExecutionErrorStillGoesOut) {
  // Taking len of an integer parses but fails when executed, by which time the 13 bytes of
  // "<p>before</p>" have already been produced.
  write("index.html", "<p>before</p>{{len 3}}<p>after</p>");
  const Page page = render(frame::RunMode::release);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>before</p>");
  // The write is not marked as the last one, and the text behind the failing action never appears.
  EXPECT_EQ(page.pieces, (std::vector<std::string>{"13"}));
  ASSERT_EQ(page.errors.size(), 1u);
  EXPECT_EQ(page.errors[0].kind, frame::ErrorKind::general);
}

}  // namespace
}  // namespace tally::web
