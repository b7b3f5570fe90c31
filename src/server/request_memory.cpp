/*
 * Keeps one byte budget that several threads share without a lock. Takers raise used_ by
 * compare-and-swap up to a ceiling; give() lowers it, changes freed_ and wakes sleepers in
 * takeBy(). Each amount taken must come back through give(), since holders are not tracked.
 */
#include "server/request_memory.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "util/wake_word.h"

namespace tally::server {

namespace {

// The limit of the process's cgroup (version 2), 0 when none is set.
std::size_t cgroupLimit() {
  std::ifstream self("/proc/self/cgroup");
  std::string line;
  std::string path;
  while (std::getline(self, line))
    if (line.starts_with("0::")) path = line.substr(3);
  if (path.empty()) return 0;
  std::ifstream max("/sys/fs/cgroup" + path + "/memory.max");
  std::size_t n = 0;
  return (max >> n) ? n : 0;  // "max" reads as no number
}

}  // namespace

std::size_t fittedRequestMemory(std::size_t wanted) {
  std::size_t memory = static_cast<std::size_t>(::sysconf(_SC_PHYS_PAGES)) *
                       static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (const std::size_t group = cgroupLimit(); group > 0) memory = std::min(memory, group);
  // With 2 GiB available, a wanted 1 GiB becomes 512 MiB.
  return memory > 0 ? std::min(wanted, memory / 4) : wanted;
}

bool RequestMemory::take(std::size_t n) { return takeWithin(n, limit_ - kept_); }

bool RequestMemory::takeFirstRead(std::size_t n) { return takeWithin(n, limit_); }

bool RequestMemory::takeWithin(std::size_t n, std::size_t limit) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Testing n first keeps limit - n from wrapping, and used + n is not computed before it is
    // known to fit.
    if (n > limit || used > limit - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

bool RequestMemory::takeBy(std::size_t n, util::SteadyTime deadline) {
  while (true) {
    // Read before the attempt, so that a give() between a failed take() and the sleep shows as a
    // changed word.
    const int seen = freed_.load(std::memory_order_acquire);
    if (take(n)) return true;
    waiting_.fetch_add(1);
    const bool changed = util::sleepWhile(freed_, seen, deadline);
    waiting_.fetch_sub(1);
    if (!changed) return take(n);
  }
}

void RequestMemory::give(std::size_t n) {
  if (n == 0) return;
  used_.fetch_sub(n, std::memory_order_relaxed);
  freed_.fetch_add(1, std::memory_order_release);
  // A single wake could reach a taker whose n still does not fit while a smaller one slept on.
  for (int i = waiting_.load(); i > 0; --i) util::wakeOne(&freed_);
}

}  // namespace tally::server
