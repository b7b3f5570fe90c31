#include "util/password.h"

#include <sched.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "util/fifo_gate.h"
#include "util/hash_workers.h"
#include "util/wait.h"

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

// The parts of "$argon2id$v=19$m=M,t=T,p=1$<salt>$<hash>" (unpadded base64),
// the form libsodium writes, with a salt and a hash length that its
// crypto_pwhash() takes.
struct Argon2idHash {
  std::uint32_t memKiB = 0;
  std::uint32_t passes = 0;
  unsigned char salt[crypto_pwhash_SALTBYTES];
  unsigned char hash[64];  // longer ones take libsodium's own check
  std::size_t hashLen = 0;
};

bool takePrefix(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

bool takeNumber(std::string_view& s, std::uint32_t& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end == s.data() || (s[0] == '0' && end - s.data() > 1)) return false;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return true;
}

bool takeBase64(std::string_view b64, unsigned char* out, std::size_t max, std::size_t& len) {
  const char* end = nullptr;
  return sodium_base642bin(out, max, b64.data(), b64.size(), nullptr, &len, &end,
                           sodium_base64_VARIANT_ORIGINAL_NO_PADDING) == 0 &&
         end == b64.data() + b64.size();
}

std::optional<Argon2idHash> parseArgon2id(std::string_view s) {
  Argon2idHash h;
  if (!takePrefix(s, "$argon2id$v=19$m=") || !takeNumber(s, h.memKiB) || !takePrefix(s, ",t=") ||
      !takeNumber(s, h.passes) || !takePrefix(s, ",p=1$"))
    return std::nullopt;
  const std::size_t dollar = s.find('$');
  if (dollar == std::string_view::npos) return std::nullopt;
  std::size_t saltLen = 0;
  if (!takeBase64(s.substr(0, dollar), h.salt, sizeof h.salt, saltLen) ||
      saltLen != sizeof h.salt ||
      !takeBase64(s.substr(dollar + 1), h.hash, sizeof h.hash, h.hashLen) ||
      h.hashLen < crypto_pwhash_BYTES_MIN)
    return std::nullopt;
  const std::uint64_t mem = std::uint64_t{h.memKiB} * 1024;
  if (mem < crypto_pwhash_MEMLIMIT_MIN || mem > crypto_pwhash_MEMLIMIT_MAX ||
      h.passes < crypto_pwhash_OPSLIMIT_MIN || h.passes > crypto_pwhash_OPSLIMIT_MAX)
    return std::nullopt;
  return h;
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
  int failed = 0;
  runBlocking([&] {
    failed = crypto_pwhash_str_alg(out, password.data(), password.size(), kPasswordOpsLimit,
                                   kPasswordMemLimit, crypto_pwhash_ALG_ARGON2ID13);
  });
  if (failed != 0) return std::unexpected(Error{"cannot hash the password: out of memory"});
  return std::string(out);
}

std::expected<bool, Error> checkPassword(std::string_view stored, std::string_view given) {
  if (stored.starts_with(kArgon2idPrefix)) {
    // libsodium reads the hash up to its terminating zero byte; a zero byte
    // inside the stored value would hide what follows it, so it cannot match.
    if (stored.find('\0') != std::string_view::npos || given.size() > crypto_pwhash_PASSWD_MAX ||
        !sodiumReady())
      return false;
    const auto parsed = parseArgon2id(stored);
    if (!parsed) {
      // Other shapes (several lanes, other salt lengths) only libsodium's own
      // check takes, and its failure does not tell a mismatch from a lack of
      // memory.
      const std::string hash(stored);
      const auto turn = hashingGate().enter();
      bool same = false;
      runBlocking(
          [&] { same = crypto_pwhash_str_verify(hash.c_str(), given.data(), given.size()) == 0; });
      return same;
    }
    // The hash's parameters are valid, so crypto_pwhash() can fail only for
    // want of the memory they ask for.
    unsigned char computed[sizeof parsed->hash];
    const auto turn = hashingGate().enter();
    if (!computeArgon2id({given, parsed->salt, parsed->passes, std::size_t{parsed->memKiB} * 1024},
                         computed, parsed->hashLen))
      return std::unexpected(Error{"cannot check the password: out of memory"});
    const bool same = sodium_memcmp(computed, parsed->hash, parsed->hashLen) == 0;
    sodium_memzero(computed, sizeof computed);
    return same;
  }
  if (stored.size() != given.size()) return false;
  if (stored.empty()) return true;
  return sodium_memcmp(stored.data(), given.data(), stored.size()) == 0;
}

bool verifyPassword(std::string_view stored, std::string_view given) {
  return checkPassword(stored, given).value_or(false);
}

}  // namespace tally::util
