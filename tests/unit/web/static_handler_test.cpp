#include "web/static_handler.h"

#include <gtest/gtest.h>

#include "frame/engine.h"
#include "frame/request_target.h"
#include "support/captured_console.h"
#include "support/recording_sink.h"
#include "support/string_body.h"
#include "support/temp_dir.h"

namespace tally::web {
namespace {

struct Result {
  int status;
  std::string contentType;
  std::string location;
  std::string body;
};

class StaticHandlerTest : public ::testing::Test {
 protected:
  StaticHandlerTest() : engine_(frame::RunMode::release, capture_.console()) {
    dir_.write("frontend/app.js", "console.log(1);\n");
    dir_.write("frontend/index.html", "<p>hi<!-- c --></p>\n");
    dir_.write("frontend/sub/readme.txt", "nested\n");
    dir_.write("x.js", "outside\n");
    const std::string root = (dir_.path() / "frontend").string();
    engine_.addRoute("GET", "/frontend/*filepath", staticHandler(root));
    engine_.addRoute("HEAD", "/frontend/*filepath", staticHandler(root));
  }

  Result request(const std::string& method, const std::string& target) {
    testing::StringBody body;
    frame::Request req;
    req.method = method;
    req.target = target;
    EXPECT_TRUE(frame::parseRequestTarget(method, target, req)) << target;
    req.body = &body;
    testing::RecordingSink sink;
    frame::Context ctx(capture_.console());
    ctx.reset(req, sink);
    engine_.handle(ctx);
    return {sink.status, std::string(sink.headers.get("Content-Type").value_or("")),
            std::string(sink.headers.get("Location").value_or("")), sink.body};
  }

  testing::TempDir dir_;
  testing::CapturedConsole capture_{false};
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
  for (const char* target : {"/frontend/missing.css", "/frontend/a%00b.js", "/frontend/sub/none/"}) {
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
  EXPECT_EQ(r.body, "<pre>\n</pre>\n");
}

TEST_F(StaticHandlerTest, RedirectsToCanonicalPaths) {
  EXPECT_EQ(request("GET", "/frontend/index.html?v=2").location, "./?v=2");
  EXPECT_EQ(request("GET", "/frontend/sub").location, "sub/");
  EXPECT_EQ(request("GET", "/frontend/app.js/").location, "../app.js");
}

TEST_F(StaticHandlerTest, NoNameReachesOutsideTheDirectory) {
  const Result r = request("GET", "/frontend/../../x.js");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  dir_.write("frontend/x.js", "inside\n");
  EXPECT_EQ(request("GET", "/frontend/../../x.js").body, "inside\n");
  EXPECT_EQ(request("GET", "/frontend/%2e%2e/%2e%2e/x.js").body, "inside\n");
}

TEST_F(StaticHandlerTest, PrefixSpelledWithEscapesIsNotFoundAsText) {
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

}  // namespace
}  // namespace tally::web
