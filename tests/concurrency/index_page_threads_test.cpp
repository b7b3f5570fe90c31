// The one template set of the release run mode, shared by request threads
// that render the index page at the same time, the first of them running the
// escaping analysis while the others wait for its outcome.

#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "frame/engine.h"
#include "support/captured_console.h"
#include "support/test_server.h"
#include "template/template_loader.h"
#include "unit/data/db_temp_dir.h"
#include "web/index_page.h"

namespace tally::web {
namespace {

TEST(IndexPageThreadsTest, ThreadsRenderTheStartupSetAtOnce) {
  testing::TempDir dir;
  std::ofstream(dir.path() + "/index.html")
      << "<!doctype html><title>{{template \"title\" .}}</title>\n"
         "<a href=\"/x?q={{\"a b&c\"}}\" onclick=\"f({{\"it's\"}})\">{{\"<b>\"}}</a>\n"
         "<style>p { color: {{\"red\"}} }</style>{{range $i := \"xyz\" | printf \"%s\" | "
         "len}}{{$i}}{{end}}\n";
  std::ofstream(dir.path() + "/parts.tmpl") << "{{define \"title\"}}Tally &amp; {{\"co\"}}{{end}}";
  auto set = tmpl::loadTemplateSet(dir.path());
  ASSERT_TRUE(set) << set.error().text;

  // The page as a set of its own renders it on this thread alone.
  auto own = tmpl::loadTemplateSet(dir.path());
  ASSERT_TRUE(own) << own.error().text;
  std::string expected;
  const auto rendered =
      (*own)->execute("index.html", tmpl::Value(tmpl::Value::Map{}),
                      [&expected](std::string_view piece) -> std::expected<void, util::Error> {
                        expected.append(piece);
                        return {};
                      });
  ASSERT_TRUE(rendered) << rendered.error().text;
  ASSERT_TRUE(expected.starts_with("<!doctype html><title>Tally &amp; co</title>")) << expected;

  testing::CapturedConsole capture(false);
  frame::Engine engine(frame::RunMode::release, capture.console());
  const IndexRenderer renderer(frame::RunMode::release, std::move(*set), dir.path());
  engine.addRoute("GET", "/", indexPageHandler(renderer));
  testing::TestServer server(engine);

  constexpr int kThreads = 12;
  constexpr int kEach = 5;
  std::vector<std::vector<std::string>> pages(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      testing::RawClient client(server.port());
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
        const auto reply = client.readReply();
        pages[t].push_back(std::to_string(reply.status) + " " + reply.body);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& thread : pages)
    for (const auto& page : thread) EXPECT_EQ(page, "200 " + expected);
}

}  // namespace
}  // namespace tally::web
