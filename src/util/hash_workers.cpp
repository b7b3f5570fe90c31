#include "util/hash_workers.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/password.h"
#include "util/wait.h"

extern char** environ;

namespace tally::util {
namespace {

using Clock = std::chrono::steady_clock;

// What a worker is sent; the password's bytes follow it.
struct Request {
  std::uint64_t passwordBytes;
  std::uint64_t memBytes;
  std::uint32_t passes;
  std::uint32_t outLen;
  unsigned char salt[crypto_pwhash_SALTBYTES];
};

constexpr std::size_t kMaxOutLen = 64;
// A login body is at most 1 MiB; a longer password is hashed here.
constexpr std::uint64_t kMaxSentPassword = 2u << 20;
// The descriptor of a worker's socket inside the worker.
constexpr int kWorkerFd = 3;

bool hashHere(const Argon2idInput& in, unsigned char* out, std::size_t outLen) {
  return crypto_pwhash(out, outLen, in.password.data(), in.password.size(), in.salt, in.passes,
                       in.memBytes, crypto_pwhash_ALG_ARGON2ID13) == 0;
}

// The hash off any event loop: on the calling thread where that blocks none.
bool hashElsewhere(const Argon2idInput& in, unsigned char* out, std::size_t outLen) {
  bool computed = false;
  runBlocking([&] { computed = hashHere(in, out, outLen); });
  return computed;
}

// ---- The worker's side: blocking I/O on its one socket.

bool sendAll(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool readAll(int fd, void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// A worker's life: one request after another until its socket closes. The
// reply is a status byte (1: computed, 0: out of memory), then the hash.
[[noreturn]] void serveHashes(int fd) {
  std::string password;
  while (true) {
    Request req;
    if (!readAll(fd, &req, sizeof req) || req.passwordBytes > kMaxSentPassword ||
        req.outLen > kMaxOutLen)
      ::_exit(0);
    password.resize(req.passwordBytes);
    if (!readAll(fd, password.data(), password.size())) ::_exit(0);
    unsigned char reply[1 + kMaxOutLen];
    reply[0] = hashHere({password, req.salt, req.passes, req.memBytes}, reply + 1, req.outLen);
    sodium_memzero(password.data(), password.size());
    const bool sent = sendAll(fd, reply, 1 + (reply[0] != 0 ? req.outLen : 0));
    sodium_memzero(reply, sizeof reply);
    if (!sent) ::_exit(0);
  }
}

// ---- The service's side: a non-blocking socket, every wait bounded by the
// check's deadline and made through util::awaitFd, so that on a loop only
// the calling coroutine waits.

bool sendBefore(int fd, const void* data, std::size_t n, SteadyTime deadline) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      p += sent;
      n -= static_cast<std::size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!awaitFd(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool receiveBefore(int fd, void* data, std::size_t n, SteadyTime deadline) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, MSG_DONTWAIT);
    if (got > 0) {
      p += got;
      n -= static_cast<std::size_t>(got);
    } else if (got < 0 && errno == EINTR) {
    } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!awaitFd(fd, POLLIN, deadline)) return false;
    } else {
      return false;  // the worker is gone
    }
  }
  return true;
}

// A worker as this process sees it: its pid, this end of its socket, and
// when it was started.
struct Worker {
  pid_t pid = -1;
  int fd = -1;
  Clock::time_point started;
};

// Starts the program's own binary, open as `exe`, in the worker role on one
// end of a new socket pair; nullopt when the pair or the process cannot be
// had.
std::optional<Worker> spawnWorker(int exe) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
  ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The socket becomes descriptor 3 and the binary 4 by way of descriptors
  // above both, so that neither overwrites the other and each loses its
  // close-on-exec flag wherever it was. Nothing else of this process stays
  // open in the worker: other sockets' ends would keep them from closing
  // when their owners end, and a worker writes nothing to the console.
  const int above = std::max({ends[1], exe, kWorkerFd + 1}) + 1;
  posix_spawn_file_actions_adddup2(&actions, ends[1], above);
  posix_spawn_file_actions_adddup2(&actions, exe, above + 1);
  posix_spawn_file_actions_adddup2(&actions, above, kWorkerFd);
  posix_spawn_file_actions_adddup2(&actions, above + 1, kWorkerFd + 1);
  posix_spawn_file_actions_addclosefrom_np(&actions, kWorkerFd + 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  // The calling thread's blocked signals and the service's ignored SIGPIPE
  // are not the worker's.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string name = "tally";
  std::string role = kHashWorkerRole;
  std::string parent = std::to_string(::getpid());
  char* argv[] = {name.data(), role.data(), parent.data(), nullptr};
  pid_t pid = -1;
  const std::string path = "/proc/self/fd/" + std::to_string(kWorkerFd + 1);
  const int failed = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (failed != 0) {
    ::close(ends[0]);
    return std::nullopt;
  }
  return Worker{pid, ends[0], Clock::now()};
}

void reap(const Worker& w) {
  while (::waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  ::close(w.fd);
}

// The workers of the process. A worker is idle (in idle_), lent to one check
// (in neither list), or ended (in ended_: killed, waiting to be reaped). Only
// the watching thread reaps and starts workers, so a pid in either list has
// not been reaped and may be signalled safely; a check that gives up on a
// worker kills it and hands it to that thread, never waiting itself.
class Workers {
 public:
  // The workers started on the calling thread; then the watching thread.
  std::size_t start(std::size_t count) {
    {
      std::lock_guard lock(mu_);
      if (wanted_ != 0) return idle_.size();
    }
    // Open, the binary stays the one this process runs even after a newer
    // one has replaced its file; and a tool that runs this process (a
    // profiler) gives its client's binary here, not its own.
    exe_ = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (exe_ < 0 || wake_ < 0) return 0;
    std::size_t started = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const auto w = spawnWorker(exe_);
      if (!w) break;
      std::lock_guard lock(mu_);
      idle_.push_back(*w);
      ++alive_;
      ++started;
    }
    {
      std::lock_guard lock(mu_);
      wanted_ = count;
    }
    // It lasts as long as the process, so it is never joined.
    std::thread watcher([this] { watch(); });
    ::pthread_setname_np(watcher.native_handle(), "hash-workers");
    watcher.detach();
    return started;
  }

  std::optional<Worker> take() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return std::nullopt;
    const Worker w = idle_.back();
    idle_.pop_back();
    return w;
  }

  // The watching thread watches an idle worker only once told of it.
  void giveBack(const Worker& w) {
    {
      std::lock_guard lock(mu_);
      idle_.push_back(w);
    }
    wakeWatcher();
  }

  void retire(const Worker& w) {
    ::kill(w.pid, SIGKILL);
    {
      std::lock_guard lock(mu_);
      ended_.push_back(w);
    }
    wakeWatcher();
  }

 private:
  void wakeWatcher() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }

  // Reaps ended workers, replaces them, and waits for an idle worker's
  // socket to close (it ended) or to carry bytes nobody asked for (it is out
  // of step), or for news from a check.
  [[noreturn]] void watch() {
    Clock::time_point nextSpawn{};
    std::vector<pollfd> fds;
    std::vector<pid_t> pids;
    while (true) {
      std::vector<Worker> ended;
      {
        std::lock_guard lock(mu_);
        ended.swap(ended_);
      }
      for (const Worker& w : ended) {
        reap(w);
        nextSpawn = std::max(nextSpawn, w.started + kRespawnPause);
      }
      std::size_t missing = 0;
      {
        std::lock_guard lock(mu_);
        alive_ -= ended.size();
        missing = wanted_ - alive_;
      }
      while (missing > 0 && Clock::now() >= nextSpawn) {
        const auto w = spawnWorker(exe_);
        if (!w) {
          nextSpawn = Clock::now() + kRespawnPause;
          break;
        }
        std::lock_guard lock(mu_);
        idle_.push_back(*w);
        ++alive_;
        --missing;
      }

      fds.assign(1, pollfd{wake_, POLLIN, 0});
      pids.clear();
      {
        std::lock_guard lock(mu_);
        for (const Worker& w : idle_) {
          fds.push_back({w.fd, POLLIN | POLLRDHUP, 0});
          pids.push_back(w.pid);
        }
      }
      int timeout = -1;
      if (missing > 0) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(nextSpawn - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, kRespawnPause.count()));
      }
      if (::poll(fds.data(), fds.size(), timeout) <= 0) continue;
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents != 0) endIfIdle(pids[i - 1]);
      }
    }
  }

  // A worker lent to a check since the poll began is the check's to judge;
  // one given back since then is looked at again, since what woke the poll
  // may have been the reply that check has read.
  void endIfIdle(pid_t pid) {
    std::lock_guard lock(mu_);
    const auto it =
        std::find_if(idle_.begin(), idle_.end(), [pid](const Worker& w) { return w.pid == pid; });
    if (it == idle_.end()) return;
    pollfd now{it->fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&now, 1, 0) == 0) return;
    ::kill(pid, SIGKILL);
    ended_.push_back(*it);
    idle_.erase(it);
  }

  std::mutex mu_;
  std::vector<Worker> idle_;
  std::vector<Worker> ended_;
  std::size_t wanted_ = 0;  // workers the watching thread keeps running
  std::size_t alive_ = 0;   // started and not yet reaped
  int wake_ = -1;           // an eventfd: a check gave a worker back or ended one
  int exe_ = -1;            // this program's binary
};

// Never destroyed: the watching thread uses it until the process ends.
Workers& workers() {
  static Workers* const all = new Workers;
  return *all;
}

// One hash at the project's costs, measured at start-up; 0 until then.
std::atomic<std::int64_t> measuredHashNanos{0};

void measureHashTime() {
  const unsigned char salt[crypto_pwhash_SALTBYTES] = {};
  unsigned char out[crypto_pwhash_BYTES_MIN];
  const auto began = Clock::now();
  if (!hashHere({"calibration", salt, kPasswordOpsLimit, kPasswordMemLimit}, out, sizeof out))
    return;
  measuredHashNanos.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began).count());
}

// Asks `w` for the hash of `in`: the status byte's verdict, or nullopt when
// the worker failed, fell out of step or did not reply in time.
std::optional<bool> askWorker(const Worker& w, const Argon2idInput& in, unsigned char* out,
                              std::size_t outLen) {
  const SteadyTime deadline = Clock::now() + workerReplyWait(in);
  Request req{in.password.size(), in.memBytes, in.passes, static_cast<std::uint32_t>(outLen), {}};
  std::memcpy(req.salt, in.salt, sizeof req.salt);
  unsigned char status = 0;
  if (!sendBefore(w.fd, &req, sizeof req, deadline) ||
      !sendBefore(w.fd, in.password.data(), in.password.size(), deadline) ||
      !receiveBefore(w.fd, &status, 1, deadline) || status > 1 ||
      (status == 1 && !receiveBefore(w.fd, out, outLen, deadline)))
    return std::nullopt;
  return status == 1;
}

}  // namespace

void serveHashWorkerIfAsked(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], kHashWorkerRole) != 0) return;
  // Ended with the service even while stopped; and a service that ended
  // before this line was reached has no use for it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (std::to_string(::getppid()) != argv[2]) ::_exit(0);
  // Descriptor 4 was the binary this worker was started from.
  ::close_range(kWorkerFd + 1, ~0u, 0);
  const int flags = ::fcntl(kWorkerFd, F_GETFL);
  if (flags < 0 || sodium_init() < 0) ::_exit(1);
  ::fcntl(kWorkerFd, F_SETFL, flags & ~O_NONBLOCK);
  serveHashes(kWorkerFd);
}

std::size_t startHashWorkers(std::size_t count) {
  if (sodium_init() < 0) return 0;
  measureHashTime();
  return workers().start(count);
}

std::chrono::nanoseconds workerReplyWait(const Argon2idInput& in) {
  const double cost = static_cast<double>(in.memBytes) * in.passes /
                      (static_cast<double>(kPasswordMemLimit) * kPasswordOpsLimit);
  // Capped far above any hash that memory allows, so that the sum with a
  // clock reading cannot overflow.
  const double nanos =
      std::min(kWorkerWaitFactor * static_cast<double>(measuredHashNanos.load()) * cost, 1e15);
  return std::max<std::chrono::nanoseconds>(
      kMinWorkerWait, std::chrono::nanoseconds(static_cast<long long>(nanos)));
}

bool computeArgon2id(const Argon2idInput& in, unsigned char* out, std::size_t outLen) {
  const auto worker = in.password.size() <= kMaxSentPassword && outLen <= kMaxOutLen
                          ? workers().take()
                          : std::nullopt;
  if (worker) {
    if (const auto computed = askWorker(*worker, in, out, outLen)) {
      workers().giveBack(*worker);
      return *computed;
    }
    // Gone, out of step or hung: it is not used again, and its turn is
    // taken by a fresh worker.
    workers().retire(*worker);
  }
  return hashElsewhere(in, out, outLen);
}

}  // namespace tally::util
