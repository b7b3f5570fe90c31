#pragma once
// How a thread of control waits: the one primitive that the code above the
// request core waits, sleeps and wakes through (with util/wake_word.h).
//
// By default every call blocks the OS thread that makes it: tests,
// tally-admin and the blocking pool work that way. On a loop of the request
// core the waits suspend the current coroutine instead, so that the loop
// serves other connections meanwhile; the core installs that form for its
// loop threads at start-up (setThreadWaits), and the process-wide waker
// (setWaker) that reaches coroutines sleeping on a word. So data/ and util/
// wait the same way on a loop and off it, and never include the core.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace tally::util {

using SteadyTime = std::chrono::steady_clock::time_point;

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or has an error or
// hang-up that the next call on it reports; false when `deadline` passed first.
bool awaitFd(int fd, short events, std::optional<SteadyTime> deadline);

// Sleeps until `deadline`.
void sleepUntil(SteadyTime deadline);

// Runs `work`, which may block for long (a hash, say), where that blocks no
// loop: on a loop, on a small pool of threads while the calling coroutine
// waits; elsewhere, right here. Exceptions reach the caller.
void runBlocking(const std::function<void()>& work);

// Who is waiting: the coroutine running now on a loop, or else the calling OS
// thread. Two calls give the same value exactly when they come from the same
// thread of control (while it lives).
const void* threadOfControl();

// The low end of the stack the caller runs on (the coroutine's on a loop),
// or 0 when it cannot be found.
std::uintptr_t stackLow();

// The waits of a thread that serves coroutines. Each member is called only on
// the thread it was installed for; it suspends the coroutine that runs there
// now, or blocks (through the blocking forms below) when none does.
class Waits {
 public:
  virtual ~Waits() = default;
  virtual bool sleepWhile(const std::atomic<int>& word, int value,
                          std::optional<SteadyTime> deadline) = 0;
  virtual bool awaitFd(int fd, short events, std::optional<SteadyTime> deadline) = 0;
  virtual void sleepUntil(SteadyTime deadline) = 0;
  virtual void runBlocking(const std::function<void()>& work) = 0;
  // The coroutine running now and the low end of its stack; null and 0
  // outside the coroutines.
  virtual const void* currentCoroutine() const = 0;
  virtual std::uintptr_t currentStackLow() const = 0;
};

// This thread's waits from now on; null restores the blocking ones. The
// object must outlive its use on this thread.
void setThreadWaits(Waits* waits);

// How wakeOne() reaches a sleeper: `waker` must wake a coroutine sleeping on
// the word, or else call blockingWakeOne(). Set once, before any loop runs.
void setWaker(void (*waker)(const std::atomic<int>* word));

// The blocking forms, for the Waits of a thread outside its coroutines.
bool blockingSleepWhile(const std::atomic<int>& word, int value,
                        std::optional<SteadyTime> deadline);
void blockingWakeOne(const std::atomic<int>* word);
bool blockingAwaitFd(int fd, short events, std::optional<SteadyTime> deadline);

}  // namespace tally::util
