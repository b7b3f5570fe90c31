#pragma once
// Stored passwords: argon2id hashes in PHC string form for everything this
// project writes, and a byte-exact check for plain values in database files
// made elsewhere.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tally::util {

// The costs every new hash is made with: 19 MiB of memory, 2 passes, 1 lane.
inline constexpr unsigned long long kPasswordOpsLimit = 2;
inline constexpr std::size_t kPasswordMemLimit = 19u * 1024u * 1024u;

// Argon2id hashes and checks that run at once: one per core the process may
// run on (its CPU affinity, else std::thread::hardware_concurrency). More
// would only fight over memory bandwidth, and each holds kPasswordMemLimit
// bytes, so a flood of logins cannot grow the process and its hash workers
// (util/hash_workers.h) past this many times that. The others wait their
// turn in the order they came.
extern const std::size_t kPasswordChecksAtOnce;

// The PHC string of a fresh argon2id hash of `password` with a random salt,
// e.g. "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>". Fails when libsodium
// cannot start or the memory for the hash cannot be had. Safe from any thread;
// waits for a turn among kPasswordChecksAtOnce, then hashes through
// util::runBlocking (util/wait.h), so that on an event loop only the calling
// coroutine waits, for its turn and for its hash.
std::expected<std::string, Error> hashPassword(std::string_view password);

// Whether `given` is the password that `stored` holds. A stored value that
// begins with "$argon2id$" is checked as an argon2id hash; a malformed one
// never matches (it is not compared as plain text). Any other stored value
// must equal `given` byte for byte, compared in constant time for equal
// lengths. Fails only when the check cannot be made: the memory that the
// hash's own cost asks for cannot be had. Safe from any thread; an argon2id
// check waits for a turn among kPasswordChecksAtOnce, a plain one never waits.
// The hash runs in a worker process (util/hash_workers.h) or through
// util::runBlocking, never on an event loop.
std::expected<bool, Error> checkPassword(std::string_view stored, std::string_view given);

// As checkPassword(), a check that cannot be made counting as a mismatch.
bool verifyPassword(std::string_view stored, std::string_view given);

}  // namespace tally::util
