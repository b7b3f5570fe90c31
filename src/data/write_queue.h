#pragma once
// Inside the data layer only: this process's queue of write transactions.
// Writes wait here in the order of arrival; the caller at the front serves
// the queue on its own thread, running the writes waiting as groups, one
// transaction each and a savepoint for each write, until its own is done.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <span>

#include "util/error.h"

namespace tally::data {

class Pool;
class Transaction;

// The most writes, and the most bytes of them, that one group of the write
// queue runs in one transaction: so that one group never holds the write
// lock for long. A single write larger than the bytes still runs, alone.
inline constexpr std::size_t kMaxGroupWrites = 64;
inline constexpr std::size_t kMaxGroupBytes = 256 * 1024;

// A write in the queue, on its caller's stack: the body of its
// transaction, the bytes it brings (counted toward a group's bound), the
// time by which it must hold the write lock (the end of its busy time-out,
// counted from its arrival), and what became of it. Its caller sleeps on
// `state` (util::sleepWhile), so that the thread that ran the write can let
// it go without the queue's lock.
struct QueuedWrite {
  // Values of `state`.
  static constexpr int kWaiting = 0;
  static constexpr int kLook = 1;  // look again under the queue's lock
  static constexpr int kDone = 2;  // the outcome is set; nothing touches the write any more

  const std::function<bool(Transaction&)>* body;
  std::size_t bytes;
  std::chrono::steady_clock::time_point lockBy;
  bool started = false;   // under the queue's lock
  bool finished = false;  // set by the group that ran it
  std::expected<void, util::Error> result{};
  std::exception_ptr thrown{};
  std::atomic<int> state{kWaiting};
};

// The queue of one pool's writes.
class WriteQueue {
 public:
  explicit WriteQueue(Pool& pool) : pool_(pool) {}
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Runs `body` in a write transaction, through the queue, in the order of
  // arrival. A caller whose write is at the front while no thread serves the
  // queue serves it, on its own thread: it takes every write waiting (up to
  // kMaxGroupWrites and kMaxGroupBytes) as one group and runs them in one
  // transaction, each body inside a savepoint of its own (runGroup), until
  // its own write is done; then it hands the queue on to the next waiting
  // caller. So a body may run on another caller's thread, and a caller's
  // reply waits at most for the writes of its own group. Every caller sleeps
  // while it waits.
  //
  // The outcome is the body's own: success once the group's COMMIT has
  // returned; "transaction rolled back" when the body returned false (its
  // savepoint alone is rolled back); BEGIN's or COMMIT's error. Each write
  // is given the end of its busy time-out, counted from its arrival, for the
  // lock, for every step of its group (opening a connection, BEGIN, COMMIT);
  // one that has not started by then, or whose group is not ready to commit
  // by then, is dropped with SQLite's "database is locked" and never
  // committed. So while another process holds the lock, each write fails
  // when its own time-out ends, whatever waits before it, and no write is
  // committed after its caller was told it failed.
  // A write called from a body runs at once, in a transaction of its own.
  // An exception thrown by `body` rolls its savepoint back and reaches its
  // caller.
  std::expected<void, util::Error> run(const std::function<bool(Transaction&)>& body,
                                       std::size_t bytes);

  // The callers in run(), waiting or served.
  std::size_t callers() const;

 private:
  // Serves the queue until `mine` is done; `lock` holds mu_, and is
  // released on return.
  void serveUntil(std::unique_lock<std::mutex>& lock, QueuedWrite& mine);
  // Tells the front write that the queue is its to serve; under mu_.
  void handOver();

  // Runs the group of queued writes `group`, which must not be empty, in one
  // transaction, each body in a savepoint of its own, and marks each write
  // finished with its outcome. Every step waits for a lock only until the
  // earliest lockBy of the writes it serves: opening and setting up a
  // connection and BEGIN the front's, COMMIT the earliest kept write's. A
  // write whose lockBy has passed is never run or committed: it finishes with
  // "database is locked". A write left unfinished could not run in this
  // group and must wait again: when BEGIN fails only the front is finished
  // (with BEGIN's error); when a failing step ends the whole transaction only
  // the body that failed is; when a kept write's lockBy passes before the
  // COMMIT, nothing is committed and only the late writes are. Runs outside
  // the queue's lock, so it never touches what the callers read under it.
  void runGroup(std::span<QueuedWrite* const> group);

  Pool& pool_;
  // The thread of control that serves the queue now, if any: a write that a
  // body starts itself runs at once instead of queueing behind its group.
  std::atomic<const void*> servedBy_{nullptr};

  // The writes not yet started, oldest first, so the front one has the
  // earliest lockBy.
  mutable std::mutex mu_;
  std::deque<QueuedWrite*> queue_;
  std::size_t callers_ = 0;  // in run(), waiting or served
  bool serving_ = false;
};

}  // namespace tally::data
