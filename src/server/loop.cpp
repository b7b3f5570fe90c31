#include "server/loop.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>
#include <cassert>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "util/wait.h"
#include "util/wake_word.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALLY_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TALLY_ASAN 1
#endif
#if defined(TALLY_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif

namespace tally::server {

namespace asio = boost::asio;
namespace ctx = boost::context;
using Clock = std::chrono::steady_clock;

namespace {

// Stacks a loop keeps for its next coroutines instead of unmapping them.
constexpr std::size_t kKeptStacks = 64;

std::size_t pageSize() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// The stacks a loop has mapped and not unmapped; the loop's thread only.
struct StackCache {
  std::vector<ctx::stack_context> free;
  ~StackCache() {
    for (const ctx::stack_context& sc : free) unmap(sc);
  }
  static void unmap(const ctx::stack_context& sc) {
    ::munmap(static_cast<char*>(sc.sp) - sc.size - pageSize(), sc.size + pageSize());
  }
};

// Boost.Context's stack allocator over a loop's cache: a reserved range
// with a guard page below it, reused while warm.
class CachedStack {
 public:
  CachedStack(StackCache& cache, std::uintptr_t& low) : cache_(&cache), low_(&low) {}

  ctx::stack_context allocate() {
    ctx::stack_context sc;
    if (!cache_->free.empty()) {
      sc = cache_->free.back();
      cache_->free.pop_back();
    } else {
      const std::size_t page = pageSize();
      void* base = ::mmap(nullptr, kCoroutineStack + page, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
      if (base == MAP_FAILED) throw std::bad_alloc();
      ::mprotect(base, page, PROT_NONE);
      sc.size = kCoroutineStack;
      sc.sp = static_cast<char*>(base) + page + kCoroutineStack;
    }
    *low_ = reinterpret_cast<std::uintptr_t>(sc.sp) - sc.size;
    return sc;
  }

  void deallocate(ctx::stack_context& sc) noexcept {
    if (cache_->free.size() < kKeptStacks) {
      cache_->free.push_back(sc);
      return;
    }
    StackCache::unmap(sc);
  }

 private:
  StackCache* cache_;
  std::uintptr_t* low_;
};

}  // namespace

// A coroutine: its fiber and what its waits arm.
struct Coroutine {
  Coroutine(Loop::Impl& l, std::function<void()> b);

  // Switches to the coroutine until it suspends or ends; the loop's thread.
  void resume();
  // Switches back to whoever resumed it; inside the coroutine.
  void suspend();

  // AddressSanitizer is told of every switch between stacks, so that it
  // checks each stack as its own. (ThreadSanitizer builds switch through
  // Boost.Context's ucontext form, which tells it itself.)
  void enteredFromCaller();  // first thing on the coroutine's stack
  void leavingForCaller(bool ending);
  void backFromCaller();

  Loop::Impl& loop;
  std::function<void()> body;
  ctx::fiber self;    // the coroutine, while it is not running
  ctx::fiber caller;  // whoever resumed it, while it runs
  std::uintptr_t stackLow = 0;
  asio::steady_timer timer;
  Loop::Watch* watch = nullptr;  // util::awaitFd's watch for its descriptor
#if defined(TALLY_ASAN)
  void* fakeStack = nullptr;
  const void* callerBottom = nullptr;
  std::size_t callerSize = 0;
#endif
};

// A coroutine sleeping on a word (util::sleepWhile). Parked in a table keyed
// by the word's address, so that a waker on any thread finds it.
struct Park {
  const std::atomic<int>* word;
  Coroutine* coroutine;
  bool woken = false;  // the loop's thread only
};

namespace {

struct ParkBucket {
  std::mutex mu;
  std::vector<Park*> parks;
};
std::array<ParkBucket, 64> gParks;

ParkBucket& bucketOf(const std::atomic<int>* word) {
  return gParks[(reinterpret_cast<std::uintptr_t>(word) >> 4) % gParks.size()];
}

void wakeParked(const std::atomic<int>* word);

}  // namespace

struct Loop::Watch::State {
  State(asio::io_context& io, int fd) : desc(io, fd), timer(io) {}
  ~State() { desc.release(); }

  // Waits for `fd` to be ready, then calls `done(ready)`; `ready` is false
  // when `deadline` passed first or the wait was cancelled.
  void arm(bool write, std::optional<Clock::time_point> deadline, std::function<void(bool)> done) {
    pending = deadline ? 2 : 1;
    ready = false;
    fdDone = false;
    then = std::move(done);
    desc.async_wait(
        write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read,
        [this](const boost::system::error_code& ec) {
          fdDone = true;
          ready = !ec;
          if (pending == 2) timer.cancel();
          finishOne();
        });
    if (deadline) {
      timer.expires_at(*deadline);
      timer.async_wait([this](const boost::system::error_code& ec) {
        if (!ec && !fdDone) desc.cancel();
        finishOne();
      });
    }
  }

  void finishOne() {
    if (--pending > 0) return;
    auto done = std::move(then);
    then = nullptr;
    done(ready);
  }

  asio::posix::stream_descriptor desc;
  asio::steady_timer timer;
  int pending = 0;
  bool ready = false;
  bool fdDone = false;
  std::function<void(bool)> then;
};

// The waits of the loop's thread: those of its coroutine running now.
class LoopWaits : public util::Waits {
 public:
  explicit LoopWaits(Loop::Impl& loop) : loop_(loop) {}

  bool sleepWhile(const std::atomic<int>& word, int value,
                  std::optional<util::SteadyTime> deadline) override;
  bool awaitFd(int fd, short events, std::optional<util::SteadyTime> deadline) override;
  void sleepUntil(util::SteadyTime deadline) override;
  void runBlocking(const std::function<void()>& work) override;
  const void* currentCoroutine() const override;
  std::uintptr_t currentStackLow() const override;

 private:
  Loop::Impl& loop_;
};

struct Loop::Impl {
  explicit Impl(BlockingPool& p) : pool(p), guard(io.get_executor()), waits(*this) {}

  asio::io_context io{1};
  // Made with the loop, so that the descriptors of its reactor are opened
  // at start-up rather than by its first connection.
  asio::steady_timer reactorMade{io};
  BlockingPool& pool;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  StackCache stacks;
  LoopWaits waits;
  Coroutine* current = nullptr;
  std::size_t alive = 0;
};

namespace {

// The loop that the calling thread runs, if any.
thread_local Loop::Impl* tLoop = nullptr;

}  // namespace

Coroutine::Coroutine(Loop::Impl& l, std::function<void()> b)
    : loop(l), body(std::move(b)), timer(l.io) {
  self =
      ctx::fiber(std::allocator_arg, CachedStack(loop.stacks, stackLow), [this](ctx::fiber&& from) {
        caller = std::move(from);
        enteredFromCaller();
        body();
        leavingForCaller(true);
        return std::move(caller);
      });
}

void Coroutine::resume() {
  Coroutine* outer = loop.current;
  loop.current = this;
#if defined(TALLY_ASAN)
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, reinterpret_cast<const void*>(stackLow), kCoroutineStack);
#endif
  self = std::move(self).resume();
#if defined(TALLY_ASAN)
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  loop.current = outer;
  if (!self) {
    // The body returned: its stack went back to the cache on the way here.
    --loop.alive;
    delete this;
  }
}

void Coroutine::suspend() {
  leavingForCaller(false);
  caller = std::move(caller).resume();
  backFromCaller();
}

void Coroutine::enteredFromCaller() {
#if defined(TALLY_ASAN)
  __sanitizer_finish_switch_fiber(nullptr, &callerBottom, &callerSize);
#endif
}

void Coroutine::leavingForCaller([[maybe_unused]] bool ending) {
#if defined(TALLY_ASAN)
  __sanitizer_start_switch_fiber(ending ? nullptr : &fakeStack, callerBottom, callerSize);
#endif
}

void Coroutine::backFromCaller() {
#if defined(TALLY_ASAN)
  __sanitizer_finish_switch_fiber(fakeStack, &callerBottom, &callerSize);
#endif
}

namespace {

void wakeParked(const std::atomic<int>* word) {
  ParkBucket& bucket = bucketOf(word);
  Park* park = nullptr;
  {
    std::lock_guard lock(bucket.mu);
    for (auto it = bucket.parks.begin(); it != bucket.parks.end(); ++it) {
      if ((*it)->word == word) {
        park = *it;
        bucket.parks.erase(it);
        break;
      }
    }
  }
  if (park == nullptr) return util::blockingWakeOne(word);
  // The park lives until its coroutine has seen `woken`: it waits for this.
  Coroutine* co = park->coroutine;
  asio::post(co->loop.io, [park, co] {
    park->woken = true;
    co->timer.cancel();
  });
}

}  // namespace

bool LoopWaits::sleepWhile(const std::atomic<int>& word, int value,
                           std::optional<util::SteadyTime> deadline) {
  Coroutine* co = loop_.current;
  if (co == nullptr) return util::blockingSleepWhile(word, value, deadline);
  ParkBucket& bucket = bucketOf(&word);
  while (true) {
    Park park{&word, co};
    {
      std::lock_guard lock(bucket.mu);
      if (word.load(std::memory_order_acquire) != value) return true;
      if (deadline && Clock::now() >= *deadline) return false;
      bucket.parks.push_back(&park);
    }
    while (true) {
      co->timer.expires_at(deadline && !park.woken ? *deadline : Clock::time_point::max());
      co->timer.async_wait([co](const boost::system::error_code&) { co->resume(); });
      co->suspend();
      if (park.woken) break;
      if (deadline && Clock::now() >= *deadline) {
        std::lock_guard lock(bucket.mu);
        if (std::erase(bucket.parks, &park) > 0) return false;
        // A waker took the park: its wake is on the way, and must find it.
        deadline.reset();
      }
    }
    // Woken: the word has changed, or a wake meant for an earlier user of
    // its address arrived; looked at again above.
  }
}

bool LoopWaits::awaitFd(int fd, short events, std::optional<util::SteadyTime> deadline) {
  Coroutine* co = loop_.current;
  if (co == nullptr) return util::blockingAwaitFd(fd, events, deadline);
  std::optional<Loop::Watch> own;
  Loop::Watch* watch = co->watch;
  if (watch == nullptr || watch->fd() != fd) {
    try {
      own.emplace(loop_, fd);
    } catch (const boost::system::system_error&) {
      // A descriptor the loop cannot watch (a regular file) is always ready.
      return true;
    }
    watch = &*own;
  }
  bool ready = false;
  watch->impl_->arm((events & POLLOUT) != 0, deadline, [co, &ready](bool r) {
    ready = r;
    co->resume();
  });
  co->suspend();
  return ready;
}

void LoopWaits::sleepUntil(util::SteadyTime deadline) {
  Coroutine* co = loop_.current;
  if (co == nullptr) return std::this_thread::sleep_until(deadline);
  co->timer.expires_at(deadline);
  co->timer.async_wait([co](const boost::system::error_code&) { co->resume(); });
  co->suspend();
}

void LoopWaits::runBlocking(const std::function<void()>& work) {
  if (loop_.current == nullptr) return work();
  std::atomic<int> done{0};
  std::exception_ptr thrown;
  loop_.pool.submit([&] {
    try {
      work();
    } catch (...) {
      thrown = std::current_exception();
    }
    done.store(1, std::memory_order_release);
    util::wakeOne(&done);
  });
  (void)sleepWhile(done, 0, std::nullopt);
  if (thrown) std::rethrow_exception(thrown);
}

const void* LoopWaits::currentCoroutine() const { return loop_.current; }

std::uintptr_t LoopWaits::currentStackLow() const {
  return loop_.current != nullptr ? loop_.current->stackLow : 0;
}

Loop::Loop(BlockingPool& pool) : impl_(std::make_unique<Impl>(pool)) { util::setWaker(wakeParked); }

Loop::~Loop() { assert(impl_->alive == 0 && "a coroutine outlived its loop"); }

void Loop::run() {
  tLoop = impl_.get();
  util::setThreadWaits(&impl_->waits);
  impl_->io.run();
  util::setThreadWaits(nullptr);
  tLoop = nullptr;
}

void Loop::stop() {
  asio::post(impl_->io, [this] { impl_->guard.reset(); });
}

void Loop::post(std::function<void()> fn) { asio::post(impl_->io, std::move(fn)); }

bool Loop::spawn(std::function<void()> body) noexcept {
  Coroutine* co = nullptr;
  try {
    co = new Coroutine(*impl_, std::move(body));
  } catch (...) {
    return false;
  }
  ++impl_->alive;
  co->resume();
  return true;
}

void Loop::useWatch(Watch* watch) {
  if (tLoop != nullptr && tLoop->current != nullptr) tLoop->current->watch = watch;
}

Loop::Watch::Watch(Loop& loop, int fd) : Watch(*loop.impl_, fd) {}

Loop::Watch::Watch(Loop::Impl& loop, int fd)
    : impl_(std::make_unique<State>(loop.io, fd)), fd_(fd) {}

Loop::Watch::~Watch() = default;

void Loop::Watch::whenReadable(std::chrono::steady_clock::time_point deadline,
                               std::function<void(bool)> then) {
  impl_->arm(false, deadline, std::move(then));
}

struct BlockingPool::Impl {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::function<void()>> work;
  bool stopping = false;
  std::vector<std::thread> threads;
};

BlockingPool::BlockingPool(std::size_t threads) : impl_(std::make_unique<Impl>()) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] {
      while (true) {
        std::function<void()> next;
        {
          std::unique_lock lock(impl->mu);
          impl->ready.wait(lock, [impl] { return impl->stopping || !impl->work.empty(); });
          if (impl->work.empty()) return;
          next = std::move(impl->work.front());
          impl->work.pop_front();
        }
        next();  // submit()'s callers catch what their work throws
      }
    });
  }
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->ready.notify_all();
  for (std::thread& t : impl_->threads) t.join();
}

void BlockingPool::submit(std::function<void()> work) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->work.push_back(std::move(work));
  }
  impl_->ready.notify_one();
}

}  // namespace tally::server

#if defined(BOOST_USE_UCONTEXT)
// The ucontext form keeps each thread's running context here; the library
// Debian ships is built for the other form and lacks it.
namespace boost::context::detail {

fiber_activation_record*& fiber_activation_record::current() noexcept {
  thread_local std::unique_ptr<fiber_activation_record> threadOwn;
  thread_local fiber_activation_record* running = nullptr;
  if (running == nullptr) {
    threadOwn.reset(new fiber_activation_record());
    running = threadOwn.get();
  }
  return running;
}

}  // namespace boost::context::detail
#endif
