#pragma once
// One event loop of the request core: a Boost.Asio io_context run by one OS
// thread, and the coroutines (Boost.Context fibers) it runs, each a plain
// synchronous thread of control that suspends only at the bottom of its
// stack, in the waits of util/wait.h, which this loop installs for its
// thread.
//
// A coroutine's life:
//   started   -- spawn(): a stack from the loop's cache, then the body runs
//                at once, on the loop's thread.
//   suspended -- the body waits (a socket, a timer, a word, the blocking
//                pool): an operation of the loop is armed whose completion
//                resumes it, and the loop serves everything else meanwhile.
//   ended     -- the body returned; its stack goes back to the cache.
// A coroutine never moves to another thread: every resume runs on the
// loop's thread. Its body must not throw (what escapes ends the process).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tally::server {

class BlockingPool;

// Stack reserved for each coroutine, with a guard page below it; the kernel
// commits only the pages it touches.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers' frames are several times larger.
inline constexpr std::size_t kCoroutineStack = 1024 << 10;
#else
inline constexpr std::size_t kCoroutineStack = 256 << 10;
#endif

class Loop {
 public:
  struct Impl;

  // `pool` runs util::runBlocking() work for this loop's coroutines.
  explicit Loop(BlockingPool& pool);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs the loop on the calling thread until stop() and until every
  // coroutine has ended.
  void run();
  // Makes run() return once its work is done; safe from any thread.
  void stop();

  // Runs `fn` on the loop's thread, soon; safe from any thread.
  void post(std::function<void()> fn);
  // Starts `body` as a coroutine; on the loop's thread only. False, with
  // nothing started, when no stack or memory for it could be had.
  bool spawn(std::function<void()> body) noexcept;

  // An open descriptor known to this loop, so that coroutines (through
  // util::awaitFd) and plain callbacks can wait for it cheaply. Does not own
  // the descriptor. On the loop's thread only, like everything below.
  class Watch {
   public:
    Watch(Loop& loop, int fd);
    Watch(Loop::Impl& loop, int fd);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    int fd() const { return fd_; }
    // Calls `then(true)` once `fd` is readable (or has an error or hang-up),
    // `then(false)` when `deadline` passes first. Outside any coroutine.
    void whenReadable(std::chrono::steady_clock::time_point deadline,
                      std::function<void(bool)> then);

    struct State;
    std::unique_ptr<State> impl_;

   private:
    int fd_;
  };

  // The watch that util::awaitFd() uses for `fd` in the coroutine running
  // now, instead of registering the descriptor for each wait.
  static void useWatch(Watch* watch);

 private:
  std::unique_ptr<Impl> impl_;
};

// Threads for work that may block for long, off the loops.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Runs `work` on one of the threads; safe from any thread.
  void submit(std::function<void()> work);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tally::server
