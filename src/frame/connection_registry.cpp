/*
 * Keeps the number of open connections under a cap and picks which idle one to give up when a new
 * one arrives. A connection enters, alternates between idle and busy, and leaves; one mutex guards
 * the list, while the slot states are atomics, so going busy needs no lock. Eviction and the next
 * request compete for an idle slot through the same compare-exchange, so only one of them gets it.
 * Shutting a socket down makes no room by itself: the count drops when leave() erases the slot.
 */
#include "frame/connection_registry.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>

namespace tally::frame {

namespace {

// Descriptors kept free for the database, the front end's files and the
// listening socket.
constexpr std::size_t kReservedDescriptors = 64;

std::uint64_t numberIn(const char* path) {
  std::ifstream in(path);
  std::uint64_t n = 0;
  return (in >> n) ? n : 0;
}

}  // namespace

std::size_t fittedConnectionCap(std::size_t wanted) {
  std::size_t cap = wanted;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    const auto files = static_cast<std::size_t>(lim.rlim_cur);
    // With 1024 descriptors this gives (1024 - 64) / 2 = 480; at 64 or fewer the unsigned
    // subtraction would wrap or give zero, hence the 1.
    cap = std::min(cap, files > kReservedDescriptors ? (files - kReservedDescriptors) / 2 : 1);
  }
  std::uint64_t threads = std::numeric_limits<std::uint64_t>::max();
  if (::getrlimit(RLIMIT_NPROC, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    threads = std::min<std::uint64_t>(threads, lim.rlim_cur);
  for (const char* path : {"/proc/sys/kernel/threads-max", "/proc/sys/kernel/pid_max"})
    if (const std::uint64_t n = numberIn(path); n > 0) threads = std::min(threads, n);
  if (threads != std::numeric_limits<std::uint64_t>::max())
    cap = std::min<std::uint64_t>(cap, threads / 2);
  return std::max<std::size_t>(cap, 1);
}

ConnectionRegistry::Entry ConnectionRegistry::enter(int fd) {
  std::lock_guard lock(mu_);
  return live_.emplace(live_.end(), fd);
}

void ConnectionRegistry::leave(Entry slot) {
  std::lock_guard lock(mu_);
  live_.erase(slot);
  changed_.notify_all();
}

void ConnectionRegistry::markIdle(Slot& slot) {
  slot.idleSince = std::chrono::steady_clock::now().time_since_epoch().count();
  slot.state = Slot::idle;
  // The state is stored before this flag is read, and awaitRoom() sets the flag before it scans,
  // so at least one side notices the other. Notifying under the mutex keeps the wake-up from
  // falling between that scan and its wait.
  if (waitingForRoom_) {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  }
}

bool ConnectionRegistry::markBusy(Slot& slot) {
  int expected = Slot::idle;
  // A failed exchange leaves the actual state in `expected`: a slot that was already busy passes,
  // an evicted one gives false.
  return slot.state.compare_exchange_strong(expected, Slot::busy) || expected == Slot::busy;
}

void ConnectionRegistry::awaitRoom(const std::atomic<bool>& stopping) {
  std::unique_lock lock(mu_);
  while (live_.size() >= cap_ && !stopping) {
    waitingForRoom_ = true;
    bool closing = false;
    Slot* oldest = nullptr;
    for (Slot& s : live_) {
      const int state = s.state;
      if (state == Slot::evicted) closing = true;
      if (state == Slot::idle && (!oldest || s.idleSince < oldest->idleSince)) oldest = &s;
    }
    // One connection closes at a time; it makes room once its thread has
    // left.
    if (!closing && oldest) {
      int expected = Slot::idle;
      if (oldest->state.compare_exchange_strong(expected, Slot::evicted))
        ::shutdown(oldest->fd, SHUT_RDWR);
      // Scans again instead of waiting: either the slot now counts as closing, or its request won
      // and another idle slot may serve.
      continue;
    }
    changed_.wait(lock);
  }
  waitingForRoom_ = false;
}

void ConnectionRegistry::shutdownAll() {
  std::lock_guard lock(mu_);
  for (const Slot& s : live_) ::shutdown(s.fd, SHUT_RDWR);
  changed_.notify_all();
}

void ConnectionRegistry::awaitEmpty() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return live_.empty(); });
}

}  // namespace tally::frame
