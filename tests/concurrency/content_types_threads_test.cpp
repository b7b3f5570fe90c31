// The host's content-type table, built once as start-up builds it, then read
// by many threads at once: all see the same complete table.

#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "web/content_types.h"

namespace tally::web {
namespace {

TEST(ContentTypesThreadsTest, ConcurrentLookupsSeeOneCompleteTable) {
  constexpr int kThreads = 16;
  const ContentTypes table = hostContentTypes();
  struct Seen {
    const ContentTypes* table = nullptr;
    std::optional<std::string> js, css, upper;
  };
  std::vector<Seen> seen(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      const ContentTypes& types = table;
      seen[t] = {&types, types.lookup(".js"), types.lookup(".css"), types.lookup(".PNG")};
    });
  }
  for (auto& th : threads) th.join();
  for (const Seen& s : seen) {
    EXPECT_EQ(s.table, seen[0].table);
    EXPECT_EQ(s.js, seen[0].js);
    EXPECT_EQ(s.css, seen[0].css);
    EXPECT_EQ(s.upper, "image/png");
  }
  EXPECT_TRUE(seen[0].js.has_value());
  EXPECT_TRUE(seen[0].css.has_value());
}

}  // namespace
}  // namespace tally::web
