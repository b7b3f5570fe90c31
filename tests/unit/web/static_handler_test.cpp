/*
 * Runs the static file handler behind a real routing engine and compares complete answers. The
 * fixture lays a small tree in a temporary directory and mounts its frontend part for GET and
 * HEAD. Its request helper parses a target, lets the engine handle it and flattens what the sink
 * and the context recorded into a Result. The tests then cover plain files, redirects, names that
 * lead upwards and the different ways in which opening a file can fail.
 */
#include "web/static_handler.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include "frame/engine.h"
#include "server/request_target.h"
#include "support/captured_console.h"
#include "support/recording_sink.h"
#include "support/string_body.h"
#include "support/temp_dir.h"
#include "support/without_file_override.h"

namespace tally::web {
namespace {

struct Result {
  int status;
  std::string contentType;
  std::string location;
  std::string body;
  std::string errors;  // the texts filed, one per line
};

// Builds a fresh tree and engine for each test, so a test may add, remove or lock files freely.
// The file x.js lies beside frontend, not in it, as bait for targets that climb out.
class StaticHandlerTest : public ::testing::Test {
 protected:
  StaticHandlerTest() : engine_(frame::RunMode::release, capture_.console()) {
    dir_.write("frontend/app.js", "console.log(1);\n");
    dir_.write("frontend/index.html", "<p>hi<!-- c --></p>\n");
    dir_.write("frontend/sub/readme.txt", "nested\n");
    dir_.write("x.js", "outside\n");
    const std::string root = (dir_.path() / "frontend").string();
    engine_.addRoute("GET", "/frontend/*filepath",
                     staticHandler(root, engine_.notFoundHandlers(), types_));
    engine_.addRoute("HEAD", "/frontend/*filepath",
                     staticHandler(root, engine_.notFoundHandlers(), types_));
  }

  // Sends one request through routing and handler without a socket. A header that was not set
  // comes back as "", the same as an empty one. The strings are copied into the Result because
  // sink and ctx end with this call.
  Result request(const std::string& method, const std::string& target) {
    testing::StringBody body;
    frame::Request req;
    req.method = method;
    req.target = target;
    EXPECT_TRUE(server::parseRequestTarget(method, target, req)) << target;
    req.body = &body;
    testing::RecordingSink sink;
    frame::Context ctx(capture_.console());
    ctx.reset(req, sink);
    engine_.handle(ctx);
    std::string errors;
    for (const frame::RequestError& e : ctx.errors()) errors += e.error.text + "\n";
    return {sink.status, std::string(sink.headers.get("Content-Type").value_or("")),
            std::string(sink.headers.get("Location").value_or("")), sink.body, errors};
  }

  testing::TempDir dir_;
  testing::CapturedConsole capture_{false};
  const ContentTypes types_ = hostContentTypes();
  // Declared after capture_ and types_: members are built in this order and destroyed in reverse,
  // so the console passed to the engine exists before it and outlives it.
  frame::Engine engine_;
};

TEST_F(StaticHandlerTest, ServesFilesAndTheIndexByteForByte) {
  const Result app = request("GET", "/frontend/app.js");
  EXPECT_EQ(app.status, 200);
  EXPECT_EQ(app.contentType, "text/javascript; charset=utf-8");
  EXPECT_EQ(app.body, "console.log(1);\n");

  const Result index = request("GET", "/frontend/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(index.body, "<p>hi<!-- c --></p>\n");

  EXPECT_EQ(request("HEAD", "/frontend/app.js").status, 200);
}

TEST_F(StaticHandlerTest, NamesThatDoNotOpenGetAnEmpty404) {
  // The second name holds an encoded NUL byte, which no file name can contain; the third asks for
  // a directory that does not exist. All give the same bare 404, without a content type.
  for (const char* target :
       {"/frontend/missing.css", "/frontend/a%00b.js", "/frontend/sub/none/"}) {
    for (const char* method : {"GET", "HEAD"}) {
      const Result r = request(method, target);
      EXPECT_EQ(r.status, 404) << target;
      EXPECT_EQ(r.contentType, "") << target;
      EXPECT_EQ(r.body, "") << target;
    }
  }
}

TEST_F(StaticHandlerTest, DirectoryWithoutIndexKeepsTheRecorded404WithTheEmptyListing) {
  const Result r = request("GET", "/frontend/sub/");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
  // The directory does hold readme.txt, yet the listing stays empty, so names of files are not
  // disclosed.
  EXPECT_EQ(r.body, "<pre>\n</pre>\n");
}

TEST_F(StaticHandlerTest, RedirectsToCanonicalPaths) {
  // Locations are relative to the requested path: "./?v=2" leads from /frontend/index.html to
  // /frontend/?v=2 with the query kept, and "../app.js" leads from /frontend/app.js/ back to the
  // file.
  EXPECT_EQ(request("GET", "/frontend/index.html?v=2").location, "./?v=2");
  EXPECT_EQ(request("GET", "/frontend/sub").location, "sub/");
  EXPECT_EQ(request("GET", "/frontend/app.js/").location, "../app.js");
}

TEST_F(StaticHandlerTest, NoNameReachesOutsideTheDirectory) {
  const Result r = request("GET", "/frontend/../../x.js");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  // With a file of that name inside, the same target now finds it: surplus ".." steps stop at the
  // served directory, also when spelled "%2e%2e".
  dir_.write("frontend/x.js", "inside\n");
  EXPECT_EQ(request("GET", "/frontend/../../x.js").body, "inside\n");
  EXPECT_EQ(request("GET", "/frontend/%2e%2e/%2e%2e/x.js").body, "inside\n");
}

TEST_F(StaticHandlerTest, PrefixSpelledWithEscapesIsNotFoundAsText) {
  // "%66" is an encoded "f". The route does not match this spelling, so the text comes from the
  // engine's own not-found answer, unlike the empty 404 of a missing file.
  const Result r = request("GET", "/%66rontend/app.js");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "404 page not found\n");
}

TEST_F(StaticHandlerTest, IndexMissingMakesItsRedirectA404) {
  std::filesystem::remove(dir_.path() / "frontend" / "index.html");
  const Result r = request("GET", "/frontend/index.html?v=2");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
}

TEST_F(StaticHandlerTest, NamesThatFailToOpenForOtherReasonsAreNotAnsweredAsMissing) {
  // The link names itself, so resolving it fails with ELOOP, an error other than "no such file".
  std::filesystem::create_symlink("loop", dir_.path() / "frontend" / "loop");
  const std::string root = (dir_.path() / "frontend").string();
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string errors;
  } cases[] = {
      // The longest name an entry can have, and one byte more: neither is there.
      {"/frontend/" + std::string(255, 'n'), 404, "", ""},
      {"/frontend/" + std::string(256, 'n'), 404, "", ""},
      {"/frontend/loop", 500, "500 Internal Server Error\n",
       "open " + root + "/loop: too many levels of symbolic links\n"},
  };
  for (const Case& c : cases) {
    const Result r = request("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target.size();
    EXPECT_EQ(r.body, c.body) << c.target.size();
    EXPECT_EQ(r.errors, c.errors) << c.target.size();
  }
}

TEST_F(StaticHandlerTest, ExhaustedDescriptorsAnswer500WithTheErrorFiled) {
  // Served once first: the sanitizers look up what they check on a first
  // use, and need a descriptor of their own for it.
  EXPECT_EQ(request("GET", "/frontend/app.js").status, 200);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  // Just the soft limit drops. The hard limit stays as it was, so the process may raise the soft
  // one again without privileges.
  none.rlim_cur = 0;  // no descriptor can be had at all
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  const Result r = request("GET", "/frontend/app.js");
  // Restored before the answer is checked, because later steps may need new descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "500 Internal Server Error\n");
  EXPECT_EQ(r.errors,
            "open " + (dir_.path() / "frontend").string() + "/app.js: too many open files\n");
}

TEST_F(StaticHandlerTest, UnreadableFileIsForbidden) {
  const auto file = dir_.path() / "frontend" / "app.js";
  std::filesystem::permissions(file, std::filesystem::perms::none);
  // Root would open the file anyway: the request is served where permissions
  // bind, and its status, body and filed errors come back as three lines.
  const auto reply = testing::runWithoutFileOverride([this] {
    const Result r = request("GET", "/frontend/app.js");
    return std::to_string(r.status) + "\n" + r.body + "\n" + r.errors;
  });
  std::filesystem::permissions(file, std::filesystem::perms::owner_read);
  ASSERT_TRUE(reply) << reply.error();
  // Status, body with its own line end, then an empty errors part: a refused file is answered with
  // 403 but files no error.
  EXPECT_EQ(*reply, "403\n403 Forbidden\n\n");
}

}  // namespace
}  // namespace tally::web
