#pragma once
// The process-wide budget of buffered request bytes: the heads being read and
// the body bytes handed to handlers while their requests run. Past it, a
// head is refused with 503 (its connection closes), and a body stops being
// read until room returns, within its deadlines: its bytes were promised by
// a head already taken, and TCP holds the rest back at the peer meanwhile.
// A share of the budget is kept for a connection's first read, which holds
// every normal head whole: heads and bodies that grow large cannot take it,
// so that they never keep normal requests out. Safe from any thread.

#include <atomic>
#include <cstddef>
#include <optional>

#include "util/wait.h"

namespace tally::server {

// The budget before start-up fits it to the memory the process may use.
inline constexpr std::size_t kRequestMemoryBudget = std::size_t{1} << 30;
// The part of the budget kept for first reads: one in this many bytes.
inline constexpr std::size_t kFirstReadShare = 8;

// `wanted`, lowered to a quarter of the memory the process may use: its
// cgroup's limit, or else the host's physical memory.
std::size_t fittedRequestMemory(std::size_t wanted);

class RequestMemory {
 public:
  explicit RequestMemory(std::size_t limit) : limit_(limit), kept_(limit / kFirstReadShare) {}

  // Takes `n` bytes of the budget, leaving the share kept for first reads;
  // false (and nothing taken) past it.
  bool take(std::size_t n);
  // Takes `n` bytes for a connection's first read, from the whole budget.
  bool takeFirstRead(std::size_t n);
  // Takes `n` bytes, waiting for room until `deadline`; false when it passed.
  bool takeBy(std::size_t n, util::SteadyTime deadline);
  void give(std::size_t n);

 private:
  bool takeWithin(std::size_t n, std::size_t limit);

  const std::size_t limit_;
  const std::size_t kept_;  // for first reads only
  std::atomic<std::size_t> used_{0};
  std::atomic<int> freed_{0};  // changes with every give(), for the waiters
  std::atomic<int> waiting_{0};
};

}  // namespace tally::server
