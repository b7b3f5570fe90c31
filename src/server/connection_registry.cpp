/*
 * Keeps the list of open sockets under a cap and chooses which one to shut down when a new
 * connection needs room. The list and its size are guarded by mu_, while a slot's state changes by
 * compare-and-swap without the lock, so when a connection and awaitRoom() both want to move it,
 * one of them sees the other's move and gives way. Arrivals of room are signalled through
 * changes_, which awaitRoom() compares with an earlier reading before it sleeps.
 */
#include "server/connection_registry.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>

#include "util/wake_word.h"

namespace tally::server {

namespace {

std::int64_t nowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

std::size_t fittedConnectionCap(std::size_t wanted, std::size_t reserved) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
    return std::max<std::size_t>(wanted, 1);
  const auto files = static_cast<std::size_t>(lim.rlim_cur);
  // With 1024 files and 24 reserved, (1024 - 24) / 4 gives 250 connections. The comparison comes
  // first because the subtraction is unsigned and would wrap round to a huge cap.
  const std::size_t fits = files > reserved ? (files - reserved) / kDescriptorsPerConnection : 1;
  return std::max<std::size_t>(std::min(wanted, fits), 1);
}

ConnectionRegistry::Entry ConnectionRegistry::enter(int fd) {
  std::lock_guard lock(mu_);
  const Entry e = live_.emplace(live_.end(), fd);
  e->since = nowTicks();
  return e;
}

void ConnectionRegistry::leave(Entry slot) {
  {
    std::lock_guard lock(mu_);
    live_.erase(slot);
  }
  changed();
}

bool ConnectionRegistry::move(Slot& slot, int to) {
  int from = slot.state.load();
  // A failed exchange reloads `from`, so an eviction that slips in between is seen on the next
  // turn and is never overwritten.
  do {
    if (from == Slot::evicted) return false;
  } while (!slot.state.compare_exchange_weak(from, to));
  return true;
}

bool ConnectionRegistry::markHead(Slot& slot) {
  // From idle, the wait for the head counts from the end of the last reply.
  if (slot.state.load() == Slot::busy) slot.since = nowTicks();
  return move(slot, Slot::head);
}

bool ConnectionRegistry::markBusy(Slot& slot) { return move(slot, Slot::busy); }

bool ConnectionRegistry::markIdle(Slot& slot) {
  slot.since = nowTicks();
  if (!move(slot, Slot::idle)) return false;
  if (waiting_.load() > 0) changed();
  return true;
}

void ConnectionRegistry::changed() {
  changes_.fetch_add(1, std::memory_order_release);
  for (int i = waiting_.load(); i > 0; --i) util::wakeOne(&changes_);
}

bool ConnectionRegistry::awaitRoom(const std::atomic<bool>& stopping) {
  while (!stopping) {
    // Read before the list is examined, so that a connection leaving after the check shows as a
    // different count at the sleep.
    const int seen = changes_.load(std::memory_order_acquire);
    {
      std::lock_guard lock(mu_);
      if (live_.size() < cap_) return true;
      bool closing = false;
      Slot* idle = nullptr;
      Slot* head = nullptr;
      for (Slot& s : live_) {
        const int state = s.state;
        if (state == Slot::evicted) closing = true;
        if (state == Slot::idle && (!idle || s.since < idle->since)) idle = &s;
        if (state == Slot::head && (!head || s.since < head->since)) head = &s;
      }
      // One connection closes at a time; it makes room once it has left.
      if (!closing) {
        for (Slot* victim : {idle, head}) {
          if (victim == nullptr) continue;
          int expected = victim == idle ? Slot::idle : Slot::head;
          // Fails when the connection has moved on by itself, for instance from idle to head; then
          // the next candidate is tried. Holding mu_ keeps the slot from leaving, so its
          // descriptor is still its own at the shutdown.
          if (victim->state.compare_exchange_strong(expected, Slot::evicted)) {
            ::shutdown(victim->fd, SHUT_RDWR);
            break;
          }
        }
      }
    }
    waiting_.fetch_add(1);
    // Looked at again at least once a second: a move that does not wake the
    // acceptor (idle to head) may still have changed the choice.
    (void)util::sleepWhile(changes_, seen,
                           std::chrono::steady_clock::now() + std::chrono::seconds(1));
    waiting_.fetch_sub(1);
  }
  return false;
}

void ConnectionRegistry::shutdownAll() {
  {
    std::lock_guard lock(mu_);
    for (const Slot& s : live_) ::shutdown(s.fd, SHUT_RDWR);
  }
  changed();
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

}  // namespace tally::server
