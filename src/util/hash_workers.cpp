#include "util/hash_workers.h"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tally::util {
namespace {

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

bool hashHere(const Argon2idInput& in, unsigned char* out, std::size_t outLen) {
  return crypto_pwhash(out, outLen, in.password.data(), in.password.size(), in.salt, in.passes,
                       in.memBytes, crypto_pwhash_ALG_ARGON2ID13) == 0;
}

// A worker's life: one request after another until its socket closes. The
// reply is a status byte (1: computed), then the hash.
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

// A worker as this process sees it: its pid and this end of its socket.
struct Worker {
  pid_t pid = -1;
  int fd = -1;
};

std::mutex idleMu;
std::vector<Worker> idleWorkers;

std::optional<Worker> takeWorker() {
  std::lock_guard lock(idleMu);
  if (idleWorkers.empty()) return std::nullopt;
  const Worker w = idleWorkers.back();
  idleWorkers.pop_back();
  return w;
}

void giveBack(Worker w) {
  std::lock_guard lock(idleMu);
  idleWorkers.push_back(w);
}

// A worker that failed is ended and reaped, so that no zombie is left.
void retire(Worker w) {
  ::close(w.fd);
  ::kill(w.pid, SIGKILL);
  while (::waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::size_t startHashWorkers(std::size_t count) {
  if (sodium_init() < 0) return 0;
  const pid_t parent = ::getpid();
  for (std::size_t i = 0; i < count; ++i) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) break;
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(ends[0]);
      ::close(ends[1]);
      break;
    }
    if (pid == 0) {
      // Ended with the thread that started it (the service's main thread,
      // which never ends).
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      // Only this worker's end stays open: the others' ends would keep
      // their sockets from closing when this process ends.
      if (ends[1] != 3 && ::dup2(ends[1], 3) != 3) ::_exit(1);
      ::close_range(4, ~0u, 0);
      // Nor the console: a worker writes nothing, and must not keep a pipe
      // of the service's output open.
      if (const int null = ::open("/dev/null", O_RDWR); null >= 0) {
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        ::close(null);
      }
      serveHashes(3);
    }
    ::close(ends[1]);
    giveBack({pid, ends[0]});
  }
  std::lock_guard lock(idleMu);
  return idleWorkers.size();
}

bool computeArgon2id(const Argon2idInput& in, unsigned char* out, std::size_t outLen) {
  const auto worker =
      in.password.size() <= kMaxSentPassword && outLen <= kMaxOutLen ? takeWorker() : std::nullopt;
  if (!worker) return hashHere(in, out, outLen);
  const int fd = worker->fd;
  Request req{in.password.size(), in.memBytes, in.passes, static_cast<std::uint32_t>(outLen), {}};
  std::memcpy(req.salt, in.salt, sizeof req.salt);
  unsigned char status = 0;
  if (sendAll(fd, &req, sizeof req) && sendAll(fd, in.password.data(), in.password.size()) &&
      readAll(fd, &status, 1) && (status == 0 || readAll(fd, out, outLen))) {
    giveBack(*worker);
    return status != 0;
  }
  // The worker is gone or out of step: it is not used again.
  retire(*worker);
  return hashHere(in, out, outLen);
}

}  // namespace tally::util
