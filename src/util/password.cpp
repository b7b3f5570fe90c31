#include "util/password.h"

#include <sched.h>
#include <sodium.h>

#include <algorithm>
#include <thread>

#include "util/fifo_gate.h"

namespace tally::util {
namespace {

// A box of 2 cores, or a process pinned to 2 of 16, runs 2 hashes well.
std::size_t coresToRunOn() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

constexpr std::string_view kArgon2idPrefix = "$argon2id$";

// sodium_init must run before any other libsodium call; a function-local
// static makes the first call do it exactly once, even from several threads.
bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The turns of every argon2id hash and check in the process.
FifoGate& hashingGate() {
  static FifoGate gate(kPasswordChecksAtOnce);
  return gate;
}

}  // namespace

const std::size_t kPasswordChecksAtOnce = coresToRunOn();

std::expected<std::string, Error> hashPassword(std::string_view password) {
  if (!sodiumReady()) {
    return std::unexpected(Error{"cannot hash the password: libsodium failed to start"});
  }
  char out[crypto_pwhash_STRBYTES];
  const auto turn = hashingGate().enter();
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), kPasswordOpsLimit,
                            kPasswordMemLimit, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::unexpected(Error{"cannot hash the password: out of memory"});
  }
  return std::string(out);
}

bool verifyPassword(std::string_view stored, std::string_view given) {
  if (stored.starts_with(kArgon2idPrefix)) {
    // libsodium reads the hash up to its terminating zero byte; a zero byte
    // inside the stored value would hide what follows it, so it cannot match.
    if (stored.find('\0') != std::string_view::npos || !sodiumReady()) return false;
    const std::string hash(stored);
    const auto turn = hashingGate().enter();
    return crypto_pwhash_str_verify(hash.c_str(), given.data(), given.size()) == 0;
  }
  if (stored.size() != given.size()) return false;
  if (stored.empty()) return true;
  return sodium_memcmp(stored.data(), given.data(), stored.size()) == 0;
}

}  // namespace tally::util
