#include "template/template_stack.h"

#include "util/wait.h"

namespace tally::tmpl {

StackGuard::StackGuard() : low_(util::stackLow()) {}

bool StackGuard::exhausted() const {
  // The frame address, not a local's: sanitizers may keep locals elsewhere.
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return low_ != 0 && here < low_ + kReserve;
}

}  // namespace tally::tmpl
