#pragma once
// The waits of a thread as an event loop's would be asked for them, counted,
// and carried out as a plain thread's: for tests that a unit never blocks
// its thread on its own but waits, sleeps and hands off blocking work
// through util/wait.h.

#include <atomic>
#include <thread>

#include "util/wait.h"

namespace tally::testing {

class RecordingWaits : public util::Waits {
 public:
  bool sleepWhile(const std::atomic<int>& word, int value,
                  std::optional<util::SteadyTime> deadline) override {
    ++wordSleeps;
    return util::blockingSleepWhile(word, value, deadline);
  }
  bool awaitFd(int fd, short events, std::optional<util::SteadyTime> deadline) override {
    ++fdWaits;
    if (!deadline) ++fdWaitsWithoutDeadline;
    return util::blockingAwaitFd(fd, events, deadline);
  }
  void sleepUntil(util::SteadyTime deadline) override {
    ++timedSleeps;
    std::this_thread::sleep_until(deadline);
  }
  void runBlocking(const std::function<void()>& work) override {
    ++blockingRuns;
    work();
  }
  const void* currentCoroutine() const override { return nullptr; }
  std::uintptr_t currentStackLow() const override { return 0; }

  std::atomic<int> wordSleeps{0};
  std::atomic<int> fdWaits{0};
  std::atomic<int> fdWaitsWithoutDeadline{0};
  std::atomic<int> timedSleeps{0};
  std::atomic<int> blockingRuns{0};
};

// `waits` installed for the calling thread while this lives.
class InstalledWaits {
 public:
  explicit InstalledWaits(util::Waits& waits) { util::setThreadWaits(&waits); }
  ~InstalledWaits() { util::setThreadWaits(nullptr); }
  InstalledWaits(const InstalledWaits&) = delete;
  InstalledWaits& operator=(const InstalledWaits&) = delete;
};

}  // namespace tally::testing
