// Start-up of the real binary: console lines per run mode, exit statuses.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "support/tally_process.h"
#include "support/test_server.h"

namespace tally::testing {
namespace {

// Leaves `database` empty on purpose: a `data.db` found there later was put there by the service.
void makeDeployment(const TempDir& dir) {
  dir.write("frontend/index.html", "<!doctype html><title>Tally</title>\n");
  std::filesystem::create_directories(dir.path() / "database");
}

// Splits at newlines and keeps empty lines, but a final newline adds no extra entry: "a\n\nb\n"
// gives "a", "", "b". A last piece without a newline is kept too.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    // Without this break, `npos + 1` would wrap to 0 and the loop would start over from the first
    // line without end.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

TEST(StartupTest, DebugModeWritesTheStartLinesInOrder) {
  // An unset variable and one set to the empty string must both behave like "debug".
  const std::optional<std::string> modes[] = {std::nullopt, "debug", ""};
  for (const auto& mode : modes) {
    TempDir dir;
    makeDeployment(dir);
    TallyProcess tally(dir.path(), mode);
    ASSERT_TRUE(tally.waitUntilServing()) << tally.err();
    // `kill` also waits for the process to end, so the captured file no longer changes when it is
    // read.
    tally.kill();
    const auto out = lines(tally.out());
    // Seven is the six fixed lines, 0 to 5, plus a separate last line; stopping here keeps the
    // indexing below in range.
    ASSERT_GE(out.size(), 7u) << tally.out();
    EXPECT_EQ(out[0],
              "[TALLY-debug] [WARNING] Creating an Engine instance with the Logger and Recovery "
              "middleware already attached.");
    EXPECT_EQ(out[1], "");
    EXPECT_EQ(out[2],
              "[TALLY-debug] [WARNING] Running in \"debug\" mode. Switch to \"release\" mode in "
              "production.");
    EXPECT_FALSE(out[3].starts_with("[TALLY-debug]"));
    EXPECT_FALSE(out[4].starts_with("[TALLY-debug]"));
    EXPECT_EQ(out[5], "");
    // Skips the fixed lines and the last one. Lines that are not GET or POST routes, such as HEAD
    // routes, pass through unchecked.
    for (std::size_t i = 6; i + 1 < out.size(); ++i) {
      if (out[i].starts_with("[TALLY-debug] GET ") || out[i].starts_with("[TALLY-debug] POST ")) {
        EXPECT_TRUE(out[i].ends_with(" (3 handlers)")) << out[i];
      }
    }
    EXPECT_EQ(out.back(), "[TALLY-debug] Listening and serving HTTP on 127.0.0.1:8080");
    EXPECT_EQ(tally.err(), "");
  }
}

TEST(StartupTest, ReleaseAndTestModesStartQuietly) {
  for (const char* mode : {"release", "test"}) {
    TempDir dir;
    makeDeployment(dir);
    TallyProcess tally(dir.path(), mode);
    ASSERT_TRUE(tally.waitUntilServing()) << tally.err();
    tally.kill();
    // Empty output here also shows that the readiness probe's connection leaves no trace on the
    // console.
    EXPECT_EQ(tally.out(), "") << mode;
    EXPECT_EQ(tally.err(), "") << mode;
  }
}

// Writes the page by hand because `makeDeployment` would create the `database` directory. The page
// itself is needed, since a missing front end ends the process with status 2.
TEST(StartupTest, ReleaseModeListensEvenInAnEmptyDirectoryWithoutDatabase) {
  TempDir dir;
  dir.write("frontend/index.html", "<p>hi</p>");
  TallyProcess tally(dir.path(), "release");
  EXPECT_TRUE(tally.waitUntilServing()) << tally.err();
}

TEST(StartupTest, UnknownRunModeExitsWithStatus2BeforeAnythingElse) {
  // Mode names are matched with their case: "Release" and "DEBUG" are refused just like an unknown
  // word.
  for (const char* mode : {"Release", "DEBUG", "production"}) {
    TempDir dir;
    makeDeployment(dir);
    TallyProcess tally(dir.path(), mode);
    EXPECT_EQ(tally.waitForExit(), 2) << mode;
    EXPECT_EQ(tally.out(), "");
    const std::string err = tally.err();
    // The message must name the refused value as well as the accepted ones.
    EXPECT_NE(err.find(mode), std::string::npos) << err;
    EXPECT_NE(err.find("debug release test"), std::string::npos) << err;
    // No database file shows that the mode is checked before the database is opened.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "database" / "data.db"));
  }
}

TEST(StartupTest, AddressInUseExitsWithStatus1AndSaysWhyInEveryMode) {
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  // Turns on SO_REUSEADDR, so that connections of earlier tests still in TIME_WAIT on this port
  // don't make the bind below fail.
  const int one = 1;
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kServicePort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening matters as well as binding: Linux lets two sockets with SO_REUSEADDR bind the same
  // address as long as neither listens.
  ASSERT_EQ(::listen(blocker, 1), 0);

  // The "[TALLY-debug]" prefix is expected in release and test mode too; the error line doesn't
  // vary with the mode.
  const std::string errorLine =
      "[TALLY-debug] [ERROR] listen tcp 127.0.0.1:8080: bind: address already in use\n";
  for (const char* mode : {"debug", "release", "test"}) {
    TempDir dir;
    makeDeployment(dir);
    TallyProcess tally(dir.path(), mode);
    // `waitUntilServing` would be no use here, as its probe could connect to the blocker and take
    // it for the service.
    EXPECT_EQ(tally.waitForExit(), 1) << mode;
    EXPECT_EQ(tally.err(), errorLine) << mode;
    // Debug mode announces the address before it tries to bind, so that line alone doesn't prove
    // that the service is up.
    if (std::string(mode) == "debug")
      EXPECT_TRUE(tally.out().ends_with("Listening and serving HTTP on 127.0.0.1:8080\n"));
    else EXPECT_EQ(tally.out(), "");
  }
  ::close(blocker);
}

TEST(StartupTest, FrontEndThatCannotBeLoadedExitsWithStatus2) {
  // `setup` is a plain function pointer, so the lambdas in the table can't capture anything.
  // `message` need only occur somewhere in the error output.
  struct Case {
    const char* why;
    void (*setup)(const TempDir&);
    const char* message;
  } cases[] = {
      {"no directory", [](const TempDir&) {}, "pattern matches no files: `frontend/*`"},
      {"empty directory",
       [](const TempDir& d) { std::filesystem::create_directories(d.path() / "frontend"); },
       "pattern matches no files: `frontend/*`"},
      {"subdirectory",
       [](const TempDir& d) {
         d.write("frontend/index.html", "<p>x</p>");
         d.write("frontend/img/logo.svg", "<svg/>");
       },
       "read frontend/img: is a directory"},
      {"bad action in a script",
       [](const TempDir& d) {
         d.write("frontend/index.html", "<p>x</p>");
         // Scripts are parsed as templates too, so `{{` in plain JavaScript opens an action, and
         // `a: 1` is not a valid one. The error gives the file and its line, here 1.
         d.write("frontend/app.js", "const o = {{a: 1}};\n");
       },
       "template: app.js:1: "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    c.setup(dir);
    // Debug mode prints the routes as they are registered, which lets the output show how far the
    // start got.
    TallyProcess tally(dir.path(), "debug");
    EXPECT_EQ(tally.waitForExit(), 2) << c.why;
    EXPECT_NE(tally.err().find(c.message), std::string::npos) << c.why << "\n" << tally.err();
    // The JSON routes were registered; the template list and later routes were not.
    EXPECT_NE(tally.out().find("/getUserPoints"), std::string::npos) << c.why;
    EXPECT_EQ(tally.out().find("Loaded HTML Templates"), std::string::npos) << c.why;
  }
}

TEST(StartupTest, DebugStartListsTemplatesBeforeThePageAndStaticRoutes) {
  TempDir dir;
  makeDeployment(dir);
  dir.write("frontend/app.js", "let a = 1;\n");
  TallyProcess tally(dir.path(), std::nullopt);
  ASSERT_TRUE(tally.waitUntilServing()) << tally.err();
  tally.kill();
  const std::string out = tally.out();
  // The offset of this line is the pivot: the checks below compare positions in the output to
  // establish the order.
  const auto list = out.find("[TALLY-debug] Loaded HTML Templates (3): \n");
  ASSERT_NE(list, std::string::npos) << out;
  EXPECT_LT(out.find("GET    /getUserPoints"), list);
  // The padding and arrow pin the path to exactly "/"; a bare "GET    /" would already match
  // "/getUserPoints" above the list.
  EXPECT_GT(out.find("GET    /                         --> "), list);
  EXPECT_GT(out.find("HEAD   /frontend/*filepath       --> "),
            out.find("GET    /frontend/*filepath"));
}

TEST(StartupTest, ReleaseModesFirstOutputIsAnAccessLogLine) {
  TempDir dir;
  makeDeployment(dir);
  TallyProcess tally(dir.path(), "release");
  ASSERT_TRUE(tally.waitUntilServing()) << tally.err();
  // The readiness probe connected and left without a request: no line for it.
  RawClient client(kServicePort);
  client.send("GET /getTasks HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  const Reply reply = client.readReply();
  EXPECT_EQ(reply.status, 500);  // the database file has no tables
  tally.kill();
  // Checking the very start of the output rules out any start line or probe line before the access
  // log.
  EXPECT_TRUE(tally.out().starts_with("[TALLY] ")) << tally.out();
  EXPECT_NE(tally.out().find("| 500 |"), std::string::npos);
  // The cause of the 500 goes to the error stream, while the access log shows just the status.
  EXPECT_NE(tally.err().find("no such table: activities"), std::string::npos);
}

}  // namespace
}  // namespace tally::testing
