#pragma once
// The server's open connections, as the accept loop sees them: how many
// there are against the cap, and which are idle (keep-alive connections
// waiting for their next request) and since when, so that the longest-idle
// one can make room for a new connection. Safe from any thread.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

namespace tally::frame {

// Open connections at most, before start-up lowers it to fit the process's
// descriptor and thread limits.
inline constexpr std::size_t kMaxConnections = 10000;

// The connection cap that fits `wanted` into the descriptor limit (two per
// connection: its socket and a file it may be sending, with room for the
// database and the listening socket) and into half of the host's thread
// limits (RLIMIT_NPROC, threads-max, pid_max), which every other process
// shares. Never below 1.
std::size_t fittedConnectionCap(std::size_t wanted);

class ConnectionRegistry {
 public:
  struct Slot {
    enum State { busy, idle, evicted };
    int fd;
    std::atomic<int> state{busy};
    std::atomic<std::int64_t> idleSince{0};
  };
  using Entry = std::list<Slot>::iterator;

  void setCap(std::size_t cap) { cap_ = cap; }

  Entry enter(int fd);
  // The connection has closed its socket; wakes whoever waits for room or
  // for the last connection to end.
  void leave(Entry slot);

  // The connection waits for its next request: the accept loop may close it.
  void markIdle(Slot& slot);
  // Its next request has begun; false when the accept loop closed it first.
  static bool markBusy(Slot& slot);

  // Waits until the connection just accepted fits under the cap, closing
  // the longest-idle connection when that makes room. Returns at once when
  // `stopping` (after shutdownAll()).
  void awaitRoom(const std::atomic<bool>& stopping);

  // Shuts down every connection's socket and wakes awaitRoom().
  void shutdownAll();
  // Waits until every connection has left.
  void awaitEmpty();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::list<Slot> live_;
  std::size_t cap_ = kMaxConnections;
  // Set while the accept loop waits for room, so that a connection turning
  // idle tells it.
  std::atomic<bool> waitingForRoom_{false};
};

}  // namespace tally::frame
