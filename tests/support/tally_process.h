#pragma once
// Runs the real `tally` binary in a deployment directory, with its console
// captured, and talks to it on the built-in listen address.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace tally::testing {

inline constexpr unsigned short kServicePort = 8080;

// Connects and closes at once without sending a byte. Success shows that something listens on the
// port, not which process it is.
inline bool canConnect(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class TallyProcess {
 public:
  // Starts the binary in `dir`; `mode` nullopt leaves TALLY_MODE unset.
  // `runUnder`: a program and its arguments that run the binary (a tracer);
  // pid() is then that program's.
  TallyProcess(const std::filesystem::path& dir, std::optional<std::string> mode,
               std::vector<std::string> extraEnv = {}, std::vector<std::string> runUnder = {})
      : outPath_(dir / ".stdout"), errPath_(dir / ".stderr") {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (!v.starts_with("TALLY_MODE=")) env.emplace_back(v);
    }
    if (mode) env.push_back("TALLY_MODE=" + *mode);
    for (auto& e : extraEnv) env.push_back(std::move(e));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::string binary = TALLY_BINARY;
    runUnder.push_back(binary);
    std::vector<char*> argv;
    for (std::string& a : runUnder) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
      throw std::runtime_error(std::string("cannot start ") + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~TallyProcess() { kill(); }

  // Waits until the service accepts connections, or until it exits; true
  // when it is serving.
  bool waitUntilServing() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // Checked on each round, so a failed start is reported at once instead of after 20 seconds.
      if (exited()) return false;
      if (canConnect(kServicePort)) return true;
      ::poll(nullptr, 0, 5);
    }
    return false;
  }

  // Waits for the process to end by itself and returns its exit status.
  int waitForExit() {
    if (!status_) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      // Death by a signal is reported the shell's way: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return *status_;
  }

  void kill() {
    // Once reaped, the pid may belong to another process, and a pid of -1 would signal every
    // process the user may signal.
    if (status_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitForExit();
  }

  pid_t pid() const { return pid_; }
  std::string out() const { return slurp(outPath_); }
  std::string err() const { return slurp(errPath_); }

 private:
  bool exited() {
    if (status_) return true;
    int st = 0;
    // WNOHANG returns 0 while the child runs. Once it returns the pid the child is reaped, so its
    // status has to be kept now for `waitForExit`.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return true;
    }
    return false;
  }
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path outPath_;
  std::filesystem::path errPath_;
  pid_t pid_ = -1;
  // Empty until the child has been reaped.
  std::optional<int> status_;
};

}  // namespace tally::testing
