#pragma once
// Processes that compute argon2id hashes for this one, one hash at a time
// each.
//
// libsodium maps the memory of every hash (19 MiB at the costs this project
// sets) with MAP_POPULATE and unmaps it afterwards. Both hold the process's
// memory-map lock, so hashes on many threads of one process wait for one
// another there: fifteen threads hash hardly faster than two. Processes of
// their own have a memory map each, and scale with the cores.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tally::util {

// The inputs of one argon2id (version 1.3) hash.
struct Argon2idInput {
  std::string_view password;
  const unsigned char* salt;  // crypto_pwhash_SALTBYTES bytes
  std::uint32_t passes;
  std::size_t memBytes;
};

// Starts up to `count` worker processes, each joined to this one by a socket
// pair, and gives how many run. Only while this process has a single thread:
// a child of a threaded process may find a lock held by a thread it does not
// have. A worker ends with this process (or when its socket closes).
std::size_t startHashWorkers(std::size_t count);

// Computes the hash of `in` into `out` (outLen bytes, at most 64): in an idle
// worker when there is one, else on the calling thread; a worker that fails
// is closed and the hash computed here instead. False when the hash cannot
// be computed for want of memory. Safe from any thread.
bool computeArgon2id(const Argon2idInput& in, unsigned char* out, std::size_t outLen);

}  // namespace tally::util
