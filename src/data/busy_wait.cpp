#include "data/busy_wait.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "util/wait.h"

namespace tally::data {

namespace {

// The waits of the first tries, in milliseconds; every later one is the last.
constexpr std::array<int, 12> kDelays{1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};

// A connection's time-out. Only the thread of control that holds the
// connection sets or reads it; atomic all the same, since a connection moves
// between threads from one use to the next.
struct BusyState {
  std::atomic<long long> timeoutMs;
};

std::mutex gMu;
std::unordered_map<sqlite3*, std::unique_ptr<BusyState>> gStates;

int waitOnce(void* arg, int tries) {
  const long long timeout = static_cast<BusyState*>(arg)->timeoutMs.load();
  const auto at = [](int i) {
    return kDelays[std::min<std::size_t>(static_cast<std::size_t>(i), kDelays.size() - 1)];
  };
  long long waited = 0;
  for (int i = 0; i < tries; ++i) waited += at(i);
  long long delay = at(tries);
  if (waited + delay > timeout) delay = timeout - waited;
  if (delay <= 0) return 0;
  util::sleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(delay));
  return 1;
}

}  // namespace

void installBusyWait(sqlite3* db, std::chrono::milliseconds timeout) {
  auto state = std::make_unique<BusyState>();
  state->timeoutMs = timeout.count();
  sqlite3_busy_handler(db, waitOnce, state.get());
  std::lock_guard lock(gMu);
  gStates[db] = std::move(state);
}

void setBusyWait(sqlite3* db, std::chrono::milliseconds timeout) {
  std::lock_guard lock(gMu);
  if (const auto it = gStates.find(db); it != gStates.end())
    it->second->timeoutMs = timeout.count();
}

void closeWithBusyWait(sqlite3* db) {
  // Out of the table before the close: a connection opened meanwhile may get
  // the same address, and its time-out must not be the one taken away.
  std::unique_ptr<BusyState> state;
  {
    std::lock_guard lock(gMu);
    if (const auto it = gStates.find(db); it != gStates.end()) {
      state = std::move(it->second);
      gStates.erase(it);
    }
  }
  sqlite3_close_v2(db);
}

}  // namespace tally::data
