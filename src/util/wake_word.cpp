#include "util/wake_word.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace tally::util {

static_assert(std::atomic<int>::is_always_lock_free && sizeof(std::atomic<int>) == sizeof(int),
              "the futex calls take the word as a plain int");

bool sleepWhile(const std::atomic<int>& word, int value,
                std::optional<std::chrono::steady_clock::time_point> deadline) {
  using namespace std::chrono;
  while (word.load(std::memory_order_acquire) == value) {
    timespec left{};
    if (deadline) {
      const auto rest = duration_cast<nanoseconds>(*deadline - steady_clock::now()).count();
      if (rest <= 0) return false;
      left.tv_sec = static_cast<time_t>(rest / 1000000000);
      left.tv_nsec = static_cast<long>(rest % 1000000000);
    }
    // Returns at once when the word no longer holds `value`; an interrupted
    // or early end is looked at again above.
    ::syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, value, deadline ? &left : nullptr, nullptr, 0);
  }
  return true;
}

void wakeOne(const std::atomic<int>* word) {
  ::syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace tally::util
