// Failure reports written on many connection threads: every thread
// symbolizes through the process's one libbacktrace state, so each new
// thread maps nothing of the binary again and all name the same frames.

#include <execinfo.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/recovery.h"

namespace tally::frame {
namespace {

int mappings() {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

// Not inlined, so that an optimised build keeps the frame the trace must name.
[[gnu::noinline]] std::vector<void*> here() {
  void* frames[8];
  const int n = ::backtrace(frames, 8);
  return std::vector<void*>(frames, frames + n);
}

TEST(StackTraceThreadsTest, ThreadsShareOneSymbolTable) {
  const std::vector<void*> stack = here();
  const std::string expected = formatStackTrace(stack);  // reads the binary once
  ASSERT_NE(expected.find("here"), std::string::npos) << expected;
  const int before = mappings();
  constexpr int kThreads = 16;
  std::vector<std::string> traces(kThreads);
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] { traces[t] = formatStackTrace(stack); });
    for (auto& th : threads) th.join();
  }
  for (const std::string& trace : traces) EXPECT_EQ(trace, expected);
  // A state per thread would map the binary's debug sections for each one.
  EXPECT_LT(mappings() - before, kThreads);
}

}  // namespace
}  // namespace tally::frame
