#pragma once
// Processes that compute argon2id hashes for this one, one hash at a time
// each.
//
// libsodium maps the memory of every hash (19 MiB at the costs this project
// sets) with MAP_POPULATE and unmaps it afterwards. Both hold the process's
// memory-map lock, so hashes on many threads of one process wait for one
// another there: fifteen threads hash hardly faster than two. Processes of
// their own have a memory map each, and scale with the cores.
//
// A worker is this program's own binary (/proc/self/exe, opened at start-up)
// started with posix_spawn in the worker role, never a fork: a fork of a
// threaded process may find a lock held by a thread it does not have. The service keeps its
// workers: one that ends, or that a check gave up on, is reaped and replaced
// by a thread that watches them.

#include <chrono>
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

// The argument after the program's name that asks for the worker role.
inline constexpr char kHashWorkerRole[] = "--hash-worker";

// When `argv` asks for the worker role (as startHashWorkers() starts the
// program), serves hashes on descriptor 3 until the service ends or closes
// it, and exits without returning; otherwise returns at once. Every program
// that calls startHashWorkers() calls this first thing in main(), before
// anything else runs.
void serveHashWorkerIfAsked(int argc, char** argv);

// A check waits for a worker's reply at most kWorkerWaitFactor times the
// hash time measured at start-up (scaled by the hash's own memory and passes
// against the project's costs), and never less than kMinWorkerWait; past it
// the worker is taken as hung, ended, and the hash computed elsewhere. The
// factor leaves room for a host busy with a flood of logins; the floor for a
// worker still starting up.
inline constexpr int kWorkerWaitFactor = 10;
inline constexpr std::chrono::milliseconds kMinWorkerWait{2000};

// A worker that ended within this time of its start is replaced only this
// long after that start, so that a binary that cannot serve is not started
// again and again.
inline constexpr std::chrono::milliseconds kRespawnPause{1000};

// Measures one hash at the project's costs, starts `count` worker processes,
// each joined to this one by a socket pair, and the thread that keeps
// `count` of them running; gives how many started now. Once per process.
// Each worker ends with this process and with the thread that calls this
// (the main thread, which lasts as long as the process).
std::size_t startHashWorkers(std::size_t count);

// How long a check of `in` waits for a worker's reply (see kWorkerWaitFactor).
std::chrono::nanoseconds workerReplyWait(const Argon2idInput& in);

// Computes the hash of `in` into `out` (outLen bytes, at most 64): in an idle
// worker when there is one, else through util::runBlocking (util/wait.h), so
// that the hash blocks no event loop. A worker that fails or does not reply
// within workerReplyWait() is ended and the hash computed through
// util::runBlocking instead. False when the hash cannot be computed for want
// of memory. Safe from any thread; on a loop, the waits suspend the calling
// coroutine.
bool computeArgon2id(const Argon2idInput& in, unsigned char* out, std::size_t outLen);

}  // namespace tally::util
