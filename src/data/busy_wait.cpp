#include "data/busy_wait.h"

#include <array>

#include "util/wait.h"

namespace tally::data {

namespace {

// The waits of the first tries, in milliseconds; every later one is the last.
constexpr std::array<int, 12> kDelays{1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};

int waitOnce(void* arg, int tries) {
  const auto timeout = static_cast<const std::chrono::milliseconds*>(arg)->count();
  long long waited = 0;
  for (int i = 0; i < tries; ++i)
    waited += kDelays[std::min<std::size_t>(static_cast<std::size_t>(i), kDelays.size() - 1)];
  long long delay =
      kDelays[std::min<std::size_t>(static_cast<std::size_t>(tries), kDelays.size() - 1)];
  if (waited + delay > timeout) delay = timeout - waited;
  if (delay <= 0) return 0;
  util::sleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(delay));
  return 1;
}

}  // namespace

void installBusyWait(sqlite3* db, const std::chrono::milliseconds* timeout) {
  sqlite3_busy_handler(db, waitOnce, const_cast<std::chrono::milliseconds*>(timeout));
}

}  // namespace tally::data
