#include "template/template_stack.h"

#include <pthread.h>

namespace tally::tmpl {

StackGuard::StackGuard() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0)
    low_ = reinterpret_cast<std::uintptr_t>(addr);
  pthread_attr_destroy(&attr);
}

bool StackGuard::exhausted() const {
  // The frame address, not a local's: sanitizers may keep locals elsewhere.
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return low_ != 0 && here < low_ + kReserve;
}

}  // namespace tally::tmpl
