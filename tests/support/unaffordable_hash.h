#pragma once
// An argon2id hash whose memory cost a check cannot meet, and a child process
// whose address space is bounded so that it cannot, whatever the host's
// overcommit setting: the path on which a password check cannot be made.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "util/password.h"

namespace tally::testing {

// Address space a limited child may map beyond what it holds at its start.
inline constexpr unsigned long long kChildRoomKiB = 256 * 1024;

// A well-formed hash of `password` that asks for four times kChildRoomKiB
// (1 GiB): more than a child of inLimitedChild() can map.
inline std::optional<std::string> unaffordableHash(const std::string& password) {
  auto hash = util::hashPassword(password);
  if (!hash) return std::nullopt;
  const std::string costs = "$m=19456,";
  const auto at = hash->find(costs);
  if (at == std::string::npos) return std::nullopt;
  return hash->replace(at, costs.size(), "$m=" + std::to_string(4 * kChildRoomKiB) + ",");
}

// Runs `body` in a child process whose address space (RLIMIT_AS) may grow by
// kChildRoomKiB only. Gives what `body` gives ("" for success, else what
// failed), or how the child ended. The child keeps only the calling thread,
// so `body` must not need the others; it ends with _exit, running no
// destructor.
inline std::string inLimitedChild(const std::function<std::string()>& body) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    ::close(pipeFds[0]);
    std::string outcome;
    std::ifstream status("/proc/self/status");
    unsigned long long sizeKiB = 0;
    for (std::string key; status >> key;) {
      if (key == "VmSize:" && status >> sizeKiB) break;
    }
    const rlim_t limit = (sizeKiB + kChildRoomKiB) * 1024;
    const rlimit bounded{limit, limit};
    if (sizeKiB == 0 || ::setrlimit(RLIMIT_AS, &bounded) != 0) outcome = "cannot bound the child";
    else outcome = body();
    const char* p = outcome.data();
    for (std::size_t left = outcome.size(); left > 0;) {
      const ssize_t n = ::write(pipeFds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string outcome;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;)
    outcome.append(buf, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
    return outcome + " (the child ended with status " + std::to_string(st) + ")";
  return outcome;
}

}  // namespace tally::testing
