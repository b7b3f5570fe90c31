// util::computeArgon2id with worker processes: the hash a worker computes is
// the one this process computes, from many threads at once, for passwords up
// to the longest a worker is sent and past it; a worker that dies is reaped
// and replaced without any check asking for it; a stopped worker costs a
// check at most the reply wait, after which the worker is ended, replaced
// and the hash is still right; a worker that replies within the wait is
// kept.

#include "util/hash_workers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_waits.h"

namespace tally::util {
namespace {

using Clock = std::chrono::steady_clock;
using Hash = std::array<unsigned char, 32>;

constexpr std::size_t kWorkers = 2;
// Room over the respawn pause for a sanitized binary to start.
constexpr auto kReplacedWithin = kRespawnPause + std::chrono::seconds(4);

const unsigned char kSalt[crypto_pwhash_SALTBYTES] = {7, 1, 2, 3};

// Cheap costs: what is tested is where the hash is made, not its strength.
Argon2idInput input(const std::string& password) {
  return {password, kSalt, crypto_pwhash_argon2id_OPSLIMIT_MIN, 64 * 1024};
}

Hash hashedHere(const std::string& password) {
  Hash out{};
  EXPECT_EQ(
      crypto_pwhash(out.data(), out.size(), password.data(), password.size(), kSalt,
                    crypto_pwhash_argon2id_OPSLIMIT_MIN, 64 * 1024, crypto_pwhash_ALG_ARGON2ID13),
      0);
  return out;
}

Hash hashed(const std::string& password) {
  Hash out{};
  EXPECT_TRUE(computeArgon2id(input(password), out.data(), out.size()));
  return out;
}

// The processes any thread of this one started and has not reaped.
std::vector<pid_t> children() {
  std::vector<pid_t> pids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream list(task.path() / "children");
    for (pid_t pid; list >> pid;) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Waits, looking every few milliseconds, until `done` holds or `limit` has
// passed; whether it holds. Another process's state gives nothing to block on.
template <typename Done>
bool within(Clock::duration limit, Done done) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The workers, started once for the whole binary; each test begins with all
// of them running and idle.
class HashWorkersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_GE(sodium_init(), 0);
    ASSERT_TRUE(children().empty());
    ASSERT_EQ(startHashWorkers(kWorkers), kWorkers);
  }
  void SetUp() override {
    ASSERT_TRUE(within(kReplacedWithin, [] { return children().size() == kWorkers; }));
  }
};

TEST_F(HashWorkersTest, WorkersHashAsThisProcessDoes) {
  const std::vector<pid_t> before = children();
  // A worker is sent passwords up to 2 MiB; longer ones are hashed here.
  for (const std::string& password : {std::string(), std::string("pw"), std::string(2u << 20, 'a'),
                                      std::string((2u << 20) + 1, 'a')}) {
    EXPECT_EQ(hashed(password), hashedHere(password)) << password.size();
  }

  // More threads than workers: some hash here, all alike.
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 20; ++i) {
        const std::string password = "pw" + std::to_string(t * 100 + i);
        EXPECT_EQ(hashed(password), hashedHere(password));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Healthy workers are kept: a reply is no sign of a worker gone wrong.
  EXPECT_EQ(children(), before);
}

TEST_F(HashWorkersTest, WorkersThatDieIdleAreReapedAndReplacedUnasked) {
  const std::vector<pid_t> before = children();
  for (const pid_t pid : before) ::kill(pid, SIGKILL);
  // No check runs meanwhile: the service notices by itself. A pid still in
  // /proc would be a zombie, since this process is its parent.
  EXPECT_TRUE(within(kReplacedWithin,
                     [&] {
                       return std::none_of(before.begin(), before.end(), exists) &&
                              children().size() == kWorkers;
                     }))
      << "children now: " << children().size();
  EXPECT_EQ(hashed("after"), hashedHere("after"));
}

TEST_F(HashWorkersTest, AStoppedWorkerIsEndedAfterTheReplyWaitAndTheHashMadeElsewhere) {
  const std::vector<pid_t> stopped = children();
  for (const pid_t pid : stopped) ::kill(pid, SIGSTOP);
  const auto wait = workerReplyWait(input("pw"));
  EXPECT_EQ(wait, std::chrono::nanoseconds(kMinWorkerWait)) << "a cheap hash waits the floor";

  // As many checks at once as workers, and more: every one is right.
  std::vector<std::thread> threads;
  std::vector<Clock::duration> took(kWorkers + 2);
  for (std::size_t t = 0; t < took.size(); ++t) {
    threads.emplace_back([t, &took] {
      const std::string password = "pw" + std::to_string(t);
      const auto began = Clock::now();
      EXPECT_EQ(hashed(password), hashedHere(password));
      took[t] = Clock::now() - began;
    });
  }
  for (std::thread& t : threads) t.join();
  // The checks that met a stopped worker waited the whole reply wait first.
  EXPECT_GE(*std::max_element(took.begin(), took.end()), wait);

  EXPECT_TRUE(within(kReplacedWithin,
                     [&] {
                       return std::none_of(stopped.begin(), stopped.end(), exists) &&
                              children().size() == kWorkers;
                     }))
      << "children now: " << children().size();
  EXPECT_EQ(hashed("after"), hashedHere("after"));
}

TEST_F(HashWorkersTest, AWorkerThatRepliesWithinTheWaitIsKept) {
  const std::vector<pid_t> workers = children();
  for (const pid_t pid : workers) ::kill(pid, SIGSTOP);
  const auto wait = workerReplyWait(input("slow"));
  std::thread resume([&] {
    std::this_thread::sleep_for(wait / 2);
    for (const pid_t pid : workers) ::kill(pid, SIGCONT);
  });
  const auto began = Clock::now();
  EXPECT_EQ(hashed("slow"), hashedHere("slow"));
  const auto took = Clock::now() - began;
  resume.join();
  EXPECT_GE(took, wait / 2);
  EXPECT_LT(took, wait);
  EXPECT_EQ(children(), workers);
}

// On an event loop a check must leave the loop's thread to it: every wait
// for a worker has a deadline and goes through the thread's waits, and a
// hash made in this process runs as blocking work.
TEST_F(HashWorkersTest, EveryWaitGoesThroughTheThreadsWaitsAndEveryHashHereIsBlockingWork) {
  const struct {
    const char* name;
    std::string password;
    bool stopWorkers;
    int blockingRuns;
  } cases[] = {
      {"an idle worker", "pw", false, 0},
      {"a password longer than a worker is sent", std::string((2u << 20) + 1, 'a'), false, 1},
      {"every worker stopped", "pw", true, 1},
  };
  for (const auto& c : cases) {
    if (c.stopWorkers) {
      for (const pid_t pid : children()) ::kill(pid, SIGSTOP);
    }
    testing::RecordingWaits waits;
    {
      const testing::InstalledWaits installed(waits);
      EXPECT_EQ(hashed(c.password), hashedHere(c.password)) << c.name;
    }
    EXPECT_EQ(waits.blockingRuns.load(), c.blockingRuns) << c.name;
    EXPECT_EQ(waits.fdWaitsWithoutDeadline.load(), 0) << c.name;
    if (c.stopWorkers) {
      EXPECT_GE(waits.fdWaits.load(), 1) << c.name;
    }
  }
}

}  // namespace
}  // namespace tally::util

// This binary is the one its workers run (/proc/self/exe), so its main takes
// the worker role first, as the service's does.
int main(int argc, char** argv) {
  tally::util::serveHashWorkerIfAsked(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
