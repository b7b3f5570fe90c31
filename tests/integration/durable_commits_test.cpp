// Completions acknowledged on a WAL file survive a power cut: the service is
// run under strace, which counts the syncs it makes, and every completion
// answered 200 is covered by a sync of its own group's commit. Sent one
// after another, each completion is a group of its own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "fault_deployment.h"

namespace tally::testing {
namespace {

// strace on the PATH, or empty.
std::string findStrace() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / "strace";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

// The calls of fsync and fdatasync in an `strace -c` summary.
long syncsIn(const std::string& summary) {
  long calls = 0;
  const std::regex line(
      R"(^\s*[0-9.]+\s+[0-9.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(fsync|fdatasync)\s*$)");
  std::istringstream in(summary);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) calls += std::stol(m[1]);
  }
  return calls;
}

// The pid of the one child of `parent` (the service under its tracer).
pid_t childOf(pid_t parent) {
  std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                   "/children");
  pid_t child = -1;
  in >> child;
  return child;
}

TEST(DurableCommitsTest, EveryAcknowledgedCompletionOnAWalFileIsSynced) {
  const std::string strace = findStrace();
  if (strace.empty())
    GTEST_SKIP() << "not run: strace is not installed, so syncs cannot be counted";
  FaultDeployment deployment;
  ASSERT_EQ(execSql(deployment.database(), "PRAGMA journal_mode = WAL"), "");
  const std::filesystem::path summary = deployment.dir() / ".syncs";
  TallyProcess tally(deployment.dir(), "release", {},
                     {strace, "-f", "-c", "-e", "trace=fsync,fdatasync", "-o", summary.string()});
  ASSERT_TRUE(tally.waitUntilServing()) << tally.err();
  pid_t service = -1;
  ASSERT_TRUE(waitFor([&] { return (service = childOf(tally.pid())) > 0; }));
  ASSERT_TRUE(listensOnServicePort(service));

  constexpr int kCompletions = 30;
  int acknowledged = 0;
  for (int i = 0; i < kCompletions; ++i) {
    const Reply r =
        roundTrip(post("/completeTask", completionBody(1, 1, "durable" + std::to_string(i), 1)));
    if (r.status == 200) ++acknowledged;
  }
  EXPECT_EQ(acknowledged, kCompletions);
  ::kill(service, SIGKILL);
  EXPECT_EQ(tally.waitForExit(), 128 + SIGKILL) << slurpFile(summary);
  const std::string counted = slurpFile(summary);
  EXPECT_GE(syncsIn(counted), acknowledged) << counted;
  EXPECT_EQ(queryText(deployment.database(), "SELECT count(*) FROM history"),
            std::to_string(acknowledged));
}

}  // namespace
}  // namespace tally::testing
