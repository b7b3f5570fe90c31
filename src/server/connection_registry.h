#pragma once
// The server's open connections, as the acceptor sees them: how many there
// are against the cap, and what each is doing and since when, so that a new
// connection at the cap can take the place of the longest-idle keep-alive
// connection, or else of the one that has waited longest for a complete
// head. Safe from any thread.
//
// A connection's states:
//   head    -- waiting for (the rest of) a request head; entered at the
//              accept, when bytes come to an idle connection, and after a
//              reply with a pipelined request behind it
//   busy    -- a request is being served
//   idle    -- a keep-alive connection between requests, holding nothing
//   evicted -- the acceptor closed its socket to make room; terminal
// Only the acceptor moves a connection to evicted, and only from head or
// idle; the connection's own moves fail once it is evicted.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

namespace tally::server {

// Open connections at most, before start-up lowers it to fit the process's
// descriptor limit.
inline constexpr std::size_t kMaxConnections = 100000;
// Descriptors a busy connection may hold at once.
inline constexpr std::size_t kDescriptorsPerConnection = 4;

// The connection cap that fits `wanted` into the descriptor limit, after
// `reserved` descriptors for everything else (the idle pooled database
// connections, the listening socket, the console, the loops' own). A busy
// connection holds up to four: its socket, and a file it sends or a pooled
// database connection's file with its journal, or its -wal and -shm. Never
// below 1.
std::size_t fittedConnectionCap(std::size_t wanted, std::size_t reserved);

class ConnectionRegistry {
 public:
  struct Slot {
    enum State { head, busy, idle, evicted };
    int fd;
    std::atomic<int> state{head};
    std::atomic<std::int64_t> since{0};  // steady clock ticks of the last move
  };
  using Entry = std::list<Slot>::iterator;

  void setCap(std::size_t cap) { cap_ = cap; }
  std::size_t cap() const { return cap_; }

  // A connection just accepted, waiting for its first head.
  Entry enter(int fd);
  // The connection is done with its socket; it closes it afterwards, so
  // that the acceptor never shuts down a number a new connection holds.
  void leave(Entry slot);

  // The moves a connection makes itself; false once it has been evicted.
  bool markHead(Slot& slot);
  bool markBusy(Slot& slot);
  bool markIdle(Slot& slot);

  // Waits until a new connection fits under the cap, evicting one connection
  // at a time to make room; a connection evicted makes room once it has
  // left. False once `stopping` (after shutdownAll()).
  bool awaitRoom(const std::atomic<bool>& stopping);

  // Shuts down every connection's socket and wakes awaitRoom().
  void shutdownAll();
  std::size_t size() const;

 private:
  bool move(Slot& slot, int to);
  void changed();

  mutable std::mutex mu_;
  std::list<Slot> live_;
  std::size_t cap_ = kMaxConnections;
  // Bumped with every change awaitRoom() waits for.
  std::atomic<int> changes_{0};
  std::atomic<int> waiting_{0};
};

}  // namespace tally::server
