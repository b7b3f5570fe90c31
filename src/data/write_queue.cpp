#include "data/write_queue.h"

#include <sqlite3.h>

#include <cassert>
#include <optional>
#include <utility>
#include <vector>

#include "data/db_pool.h"
#include "data/transaction.h"
#include "util/wait.h"
#include "util/wake_word.h"

namespace tally::data {

namespace {

util::Error lockedError() { return util::Error{sqlite3_errstr(SQLITE_BUSY)}; }

}  // namespace

std::expected<void, util::Error> WriteQueue::run(const std::function<bool(Transaction&)>& body,
                                                 std::size_t bytes) {
  const Pool::Clock::time_point lockBy = Pool::Clock::now() + pool_.busyTimeout();
  QueuedWrite mine{.body = &body, .bytes = bytes, .lockBy = lockBy};
  const auto outcome = [&mine]() -> std::expected<void, util::Error> {
    if (mine.thrown) std::rethrow_exception(mine.thrown);
    return std::move(mine.result);
  };
  if (servedBy_.load(std::memory_order_relaxed) == util::threadOfControl()) {
    QueuedWrite* alone[] = {&mine};
    runGroup(alone);
    return outcome();
  }
  std::unique_lock lock(mu_);
  queue_.push_back(&mine);
  ++callers_;
  while (true) {
    // Done while this caller waited for the lock, after its wait had ended.
    if (mine.state.load(std::memory_order_acquire) == QueuedWrite::kDone) return outcome();
    if (!serving_) {
      serveUntil(lock, mine);
      return outcome();
    }
    // A write not started waits for its turn only until its time-out; one
    // that runs on the serving thread waits for its end.
    const bool started = mine.started;
    mine.state.store(QueuedWrite::kWaiting, std::memory_order_relaxed);
    lock.unlock();
    const bool changed = util::sleepWhile(mine.state, QueuedWrite::kWaiting,
                                          started ? std::nullopt : std::optional(lockBy));
    if (mine.state.load(std::memory_order_acquire) == QueuedWrite::kDone) return outcome();
    lock.lock();
    if (!changed && !mine.started) {
      std::erase(queue_, &mine);
      --callers_;
      // A hand-over meant for this caller must reach the next one.
      if (!serving_ && !queue_.empty()) handOver();
      return std::unexpected(lockedError());
    }
  }
}

void WriteQueue::handOver() {
  assert(!serving_ && !queue_.empty());
  QueuedWrite* next = queue_.front();
  next->state.store(QueuedWrite::kLook, std::memory_order_release);
  util::wakeOne(&next->state);
}

void WriteQueue::serveUntil(std::unique_lock<std::mutex>& lock, QueuedWrite& mine) {
  // One thread of control serves at a time, and only for a write of its own.
  assert(lock.owns_lock() && !serving_ && servedBy_.load() == nullptr);
  assert(!mine.started && !mine.finished);
  serving_ = true;
  std::vector<QueuedWrite*> group;
  group.reserve(kMaxGroupWrites);
  std::vector<const std::atomic<int>*> toWake;
  toWake.reserve(kMaxGroupWrites);
  while (true) {
    // `mine` is not done, so it is still queued: the front is it or older.
    assert(!queue_.empty() && callers_ >= queue_.size());
    group.clear();
    std::size_t bytes = 0;
    while (!queue_.empty() && group.size() < kMaxGroupWrites &&
           (group.empty() || bytes + queue_.front()->bytes <= kMaxGroupBytes)) {
      QueuedWrite* next = queue_.front();
      queue_.pop_front();
      next->started = true;
      bytes += next->bytes;
      group.push_back(next);
    }
    assert(!group.empty());
    lock.unlock();
    servedBy_.store(util::threadOfControl(), std::memory_order_relaxed);
    runGroup(group);
    servedBy_.store(nullptr, std::memory_order_relaxed);
    lock.lock();
    // The writes the group could not run go back to the front, in order, to
    // wait for their turn (or their time-out) again.
    for (auto it = group.rbegin(); it != group.rend(); ++it) {
      QueuedWrite* w = *it;
      if (!w->finished) {
        w->started = false;
        queue_.push_front(w);
      }
    }
    toWake.clear();
    for (QueuedWrite* w : group) {
      // Nothing else lets a write go while its group runs.
      assert(w->state.load(std::memory_order_relaxed) != QueuedWrite::kDone);
      if (w->finished) {
        assert(callers_ > 0);
        --callers_;
      }
      if (w == &mine) continue;
      // Once it sees kDone, the caller returns and its write is gone.
      w->state.store(w->finished ? QueuedWrite::kDone : QueuedWrite::kLook,
                     std::memory_order_release);
      toWake.push_back(&w->state);
    }
    const bool mineDone = mine.finished;
    if (mineDone) {
      serving_ = false;
      if (!queue_.empty()) handOver();  // the next to serve starts before the wakes below
    }
    // Woken outside the lock, which none of them needs to return.
    lock.unlock();
    for (const std::atomic<int>* state : toWake) util::wakeOne(state);
    if (mineDone) return;
    lock.lock();
  }
}

std::size_t WriteQueue::callers() const {
  std::lock_guard lock(mu_);
  return callers_;
}

void WriteQueue::runGroup(std::span<QueuedWrite* const> group) {
  // A write whose time-out has ended is never run, so never committed: its
  // caller is answered that the database is locked (and may well retry).
  const auto pastDue = [](const QueuedWrite* w) { return Pool::Clock::now() >= w->lockBy; };
  const auto refuseLate = [](QueuedWrite* w) {
    w->result = std::unexpected(lockedError());
    w->finished = true;
  };
  std::vector<QueuedWrite*> live;
  live.reserve(group.size());
  for (QueuedWrite* w : group) {
    if (pastDue(w)) refuseLate(w);
    else live.push_back(w);
  }
  if (live.empty()) return;
  // The writes are in order of arrival, so the front's time-out ends first.
  auto tx = Transaction::beginOn(&pool_, live.front()->lockBy);
  if (!tx) {
    live.front()->result = std::unexpected(std::move(tx.error()));
    live.front()->finished = true;
    return;
  }
  std::vector<QueuedWrite*> kept;  // bodies whose changes await the COMMIT
  kept.reserve(live.size());
  for (QueuedWrite* w : live) {
    // The bodies before it may have used up what was left of its time-out.
    if (pastDue(w)) {
      refuseLate(w);
      continue;
    }
    bool accepted = false;
    auto marked = tx->exec("SAVEPOINT queued_write");
    if (marked) {
      try {
        accepted = (*w->body)(*tx);
      } catch (...) {
        w->thrown = std::current_exception();
      }
    }
    // The statements the body released serve the next body's compilations.
    if (tx->open()) tx->pin_->conn->sweep();
    if (tx->open() && marked && accepted && tx->exec("RELEASE queued_write")) {
      kept.push_back(w);
      continue;
    }
    w->finished = true;
    w->result = marked ? std::unexpected(util::Error{"transaction rolled back"})
                       : std::unexpected(std::move(marked.error()));
    // A body that failed leaves nothing behind; the others are untouched.
    if (tx->open() &&
        (!marked || (tx->exec("ROLLBACK TO queued_write") && tx->exec("RELEASE queued_write"))))
      continue;
    // The failure ended the transaction, or its changes could not be undone
    // alone: all of the group's go, and the bodies before this one, whose
    // changes went with them, run again in a later group.
    (void)tx->rollback();
    return;
  }
  if (kept.empty()) {
    (void)tx->rollback();
    return;
  }
  // A kept write's time-out may have ended while the others ran: then none is
  // committed; the late ones are refused and the rest run again in a later
  // group. Otherwise the COMMIT waits for readers only until the earliest
  // time-out ends.
  if (pastDue(kept.front())) {
    (void)tx->rollback();
    for (QueuedWrite* w : kept) {
      if (pastDue(w)) refuseLate(w);
    }
    return;
  }
  // The file was replaced while the group ran: its changes would reach the
  // file moved away. Nothing is committed, and the writes run again in a
  // later group, on the file now at the path.
  if (!pool_.stillAtPath(*tx->pin_->conn)) {
    (void)tx->rollback();
    return;
  }
  // No write of the group counts as done before its COMMIT has returned.
  auto committed = tx->finish("COMMIT", kept.front()->lockBy);
  for (QueuedWrite* w : kept) {
    w->result = committed;
    w->finished = true;
  }
}

}  // namespace tally::data
