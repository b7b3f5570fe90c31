/*
 * Routes waits and blocking work through the Waits object installed on the calling thread, or to
 * plain futex, poll and sleep calls where there is none. The choice is made afresh at each call,
 * so setThreadWaits takes effect from the thread's next wait. Waking goes through a process-wide
 * function pointer instead, because the sleeper may belong to another thread than the one that
 * wakes it.
 */
#include "util/wait.h"

#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

#include "util/wake_word.h"

namespace tally::util {

namespace {

thread_local Waits* tWaits = nullptr;
std::atomic<void (*)(const std::atomic<int>*)> gWaker{nullptr};

// Milliseconds until `deadline`, rounded up so that a wait never ends before
// it; -1 (no limit) without one.
int pollTimeout(std::optional<SteadyTime> deadline) {
  if (!deadline) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  // A deadline already past must give 0, since poll takes a negative timeout as no limit.
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

}  // namespace

static_assert(std::atomic<int>::is_always_lock_free && sizeof(std::atomic<int>) == sizeof(int),
              "the futex calls take the word as a plain int");

bool blockingSleepWhile(const std::atomic<int>& word, int value,
                        std::optional<SteadyTime> deadline) {
  using namespace std::chrono;
  // The word is looked at before the clock, so a change counts as true even when the deadline has
  // passed too.
  while (word.load(std::memory_order_acquire) == value) {
    timespec left{};
    if (deadline) {
      // The futex wait takes a relative timeout, so the rest is worked out again on each pass; 1.5
      // s left gives tv_sec 1 and tv_nsec 500000000.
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

void blockingWakeOne(const std::atomic<int>* word) {
  ::syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool blockingAwaitFd(int fd, short events, std::optional<SteadyTime> deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    // The timeout is computed anew after EINTR, so repeated signals do not restart the full wait.
    const int n = ::poll(&p, 1, pollTimeout(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the next call on `fd` reports it
  }
}

bool sleepWhile(const std::atomic<int>& word, int value, std::optional<SteadyTime> deadline) {
  if (tWaits != nullptr) return tWaits->sleepWhile(word, value, deadline);
  return blockingSleepWhile(word, value, deadline);
}

void wakeOne(const std::atomic<int>* word) {
  if (auto* waker = gWaker.load(std::memory_order_acquire)) return waker(word);
  blockingWakeOne(word);
}

bool awaitFd(int fd, short events, std::optional<SteadyTime> deadline) {
  if (tWaits != nullptr) return tWaits->awaitFd(fd, events, deadline);
  return blockingAwaitFd(fd, events, deadline);
}

void sleepUntil(SteadyTime deadline) {
  if (tWaits != nullptr) return tWaits->sleepUntil(deadline);
  std::this_thread::sleep_until(deadline);
}

void runBlocking(const std::function<void()>& work) {
  if (tWaits != nullptr) return tWaits->runBlocking(work);
  work();
}

const void* threadOfControl() {
  // Only the address matters: each live thread has its own copy, so no two share it.
  thread_local const char self = 0;
  if (tWaits != nullptr)
    if (const void* coroutine = tWaits->currentCoroutine()) return coroutine;
  return &self;
}

std::uintptr_t stackLow() {
  if (tWaits != nullptr)
    if (const std::uintptr_t low = tWaits->currentStackLow(); low != 0) return low;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  std::size_t size = 0;
  std::uintptr_t low = 0;
  // The address is the lowest one of the stack; if the call fails, low stays 0 and the attributes
  // are still destroyed.
  if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = reinterpret_cast<std::uintptr_t>(addr);
  pthread_attr_destroy(&attr);
  return low;
}

void setThreadWaits(Waits* waits) { tWaits = waits; }

// The release store pairs with the acquire load in wakeOne, so a thread that sees the pointer also
// sees what was set up before it.
void setWaker(void (*waker)(const std::atomic<int>* word)) {
  gWaker.store(waker, std::memory_order_release);
}

}  // namespace tally::util
