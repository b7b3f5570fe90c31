#pragma once
// A check on the stack space left to the caller, for the recursive walks of
// the template engine: connections' coroutines run on small stacks, and
// the room each level of nesting takes differs between builds (sanitizers
// make frames several times larger). The walks stop with an error when the
// check fails, before the stack would overflow.

#include <cstddef>
#include <cstdint>

namespace tally::tmpl {

// The cause of the error that a failed check ends a walk with.
inline constexpr const char* kStackExhausted = "nesting too deep for the thread's stack";

class StackGuard {
 public:
  // Space that must stay free below the frame that checks.
  static constexpr std::size_t kReserve = 64 * 1024;

  // Notes the low end of the caller's stack (its coroutine's on a loop);
  // one thread of control only.
  StackGuard();

  // True when less than kReserve bytes of stack remain below the caller.
  // Always false when the stack's extent could not be found.
  bool exhausted() const;

 private:
  std::uintptr_t low_ = 0;
};

}  // namespace tally::tmpl
