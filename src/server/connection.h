#pragma once
// One connection's life on its loop. Between requests a keep-alive
// connection holds no coroutine, stack or buffer: only its socket, watched by
// the loop. When bytes arrive a coroutine starts and runs the serve loop
// (read a head, run the chain, write the reply) until nothing more is
// waiting; then it ends, and the connection is idle again.
//
//   awaiting head -- from the accept or the end of the previous reply; the
//                    whole head within headTimeout, or closed silently.
//   serving       -- the engine runs; body bytes are read as the handler
//                    asks (each within bodyTimeout, at a minimum rate);
//                    every write must make progress within writeTimeout.
//   idle          -- the reply ended and nothing is pipelined: the
//                    coroutine ends; the acceptor may close the connection
//                    for a new one.
//   closing       -- after a reply with request bytes still unread, the
//                    writing side is shut and what the peer still sends is
//                    read and dropped for a while, so that the reply reaches
//                    it before the close.
// Anything that escapes serving ends that connection only, with one line on
// standard error.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame/engine.h"
#include "frame/request.h"
#include "server/connection_registry.h"
#include "server/loop.h"
#include "server/request_memory.h"
#include "server/request_reader.h"

namespace tally::server {

struct ServerLimits {
  // A complete request head must arrive within this, counted from the accept
  // or from the end of the previous reply; otherwise the connection is
  // closed without a reply.
  std::chrono::milliseconds headTimeout{std::chrono::seconds(60)};
  // A request body that delivers no byte for this long ends as a body that
  // ends too early does, and the connection closes after the reply.
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(60)};
  // Once a body has taken bodyRateGrace, it must have averaged at least
  // minBodyBytesPerSecond, or it ends as a body that stops does.
  std::chrono::milliseconds bodyRateGrace{kBodyRateGrace};
  std::uint64_t minBodyBytesPerSecond = kMinBodyBytesPerSecond;
  // A reply whose writing makes no progress for this long closes the
  // connection.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};
  std::size_t maxConnections = kMaxConnections;
  // Event loops; 0 for one per core the process may run on.
  std::size_t loops = 0;
  // Buffered request bytes of the whole process (request_memory.h), before
  // start-up fits it to the memory the process may use.
  std::size_t requestMemory = kRequestMemoryBudget;
};

// After a reply, when the server closes a connection with request bytes
// unread: how long, and how much more, it reads and drops before the close.
// As much as the largest body a proxy in front passes on (1 MiB): a proxy
// still writing such a body when the close resets it answers 502 in place of
// the reply (with 256 KiB, 473 of 3,200 replies through nginx were lost).
inline constexpr std::chrono::seconds kLingerTime{2};
inline constexpr std::size_t kLingerBytes = 1 << 20;

// Runs for every request head the server accepts, before the engine sees
// it; tests throw from it to show that a failure escaping a connection ends
// that connection only.
using RequestHook = std::function<void(const frame::Request&)>;

// What every connection of a server is served with.
struct ConnectionSetup {
  const frame::Engine& engine;
  const ServerLimits& limits;
  const RequestHook* hook = nullptr;
  RequestMemory* memory = nullptr;
  ConnectionRegistry* registry = nullptr;  // null outside a server (fuzzing)
};

// One line on standard error for a failure that escaped a connection or the
// acceptor.
void reportEscaped(frame::Console& console, const char* what) noexcept;

// Starts serving the accepted socket `fd` on `loop` (on its thread); the
// connection closes `fd` and leaves `registry` (with `slot`) at its end, or
// at once when it cannot be started. Throws nothing.
// `answered`, when given, receives the method of every request answered, in
// order, with an empty method for a head the server refused itself.
void startConnection(Loop& loop, const ConnectionSetup& setup, int fd, std::string local,
                     std::string remote, ConnectionRegistry::Entry slot,
                     std::vector<std::string>* answered) noexcept;

}  // namespace tally::server
