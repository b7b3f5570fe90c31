// util::computeArgon2id with worker processes: the hash a worker computes is
// the one this process computes, from many threads at once, for passwords up
// to the longest a worker is sent and past it; and once the workers are
// gone, each is reaped and the hash is still right.

#include "util/hash_workers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tally::util {
namespace {

using Hash = std::array<unsigned char, 32>;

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

// The processes this thread started.
std::vector<pid_t> children() {
  const long tid = ::syscall(SYS_gettid);
  std::ifstream list("/proc/self/task/" + std::to_string(tid) + "/children");
  std::vector<pid_t> pids;
  for (pid_t pid; list >> pid;) pids.push_back(pid);
  return pids;
}

TEST(HashWorkersTest, WorkersHashAsThisProcessDoesAndAreReapedWhenTheyFail) {
  ASSERT_GE(sodium_init(), 0);
  const std::vector<pid_t> before = children();
  ASSERT_EQ(startHashWorkers(2), 2u);
  const std::vector<pid_t> started = children();
  ASSERT_EQ(started.size(), before.size() + 2);

  // A worker is sent passwords up to 2 MiB; longer ones are hashed here.
  for (const std::string& password : {std::string(), std::string("pw"), std::string(2u << 20, 'a'),
                                      std::string((2u << 20) + 1, 'a')}) {
    EXPECT_EQ(hashed(password), hashedHere(password)) << password.size();
  }

  // More threads than workers: some hash here, all alike.
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 4; ++i) {
        const std::string password = "pw" + std::to_string(t * 10 + i);
        EXPECT_EQ(hashed(password), hashedHere(password));
      }
    });
  }
  for (std::thread& t : threads) t.join();

  for (const pid_t pid : started) {
    if (std::find(before.begin(), before.end(), pid) == before.end()) ::kill(pid, SIGKILL);
  }
  // Each call meets at most one failed worker, which it reaps before it
  // hashes here.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(hashed("after"), hashedHere("after"));
  EXPECT_EQ(children(), before);
}

}  // namespace
}  // namespace tally::util
