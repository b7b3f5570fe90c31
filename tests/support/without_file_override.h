#pragma once
// Running part of a test where file permissions bind. The tests run as root
// in CI, and root's CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH open any file,
// so a test of a refused open runs that part in a child process that has
// given both up. The child stays the owner of the files it made before.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <expected>
#include <functional>
#include <string>

namespace tally::testing {

namespace detail {

inline constexpr unsigned kFileOverride = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

// Takes both capabilities out of every set of this process; "" on success.
inline std::string dropFileOverride() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0)
    return std::string("capget: ") + std::strerror(errno);
  data[0].effective &= ~kFileOverride;
  data[0].permitted &= ~kFileOverride;
  data[0].inheritable &= ~kFileOverride;
  if (::syscall(SYS_capset, &header, data) != 0)
    return std::string("capset: ") + std::strerror(errno);
  if (::syscall(SYS_capget, &header, data) != 0)
    return std::string("capget: ") + std::strerror(errno);
  if ((data[0].effective | data[0].permitted) & kFileOverride)
    return "the file capabilities are still held";
  return "";
}

inline void writeAll(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace detail

// Runs `body` in a forked child without the two capabilities (a process that
// never had them, as an ordinary user's, runs it just the same) and gives
// back the text that `body` returned. The child reports through that text
// alone: assertions made in it would not reach the test. An error when the
// capabilities could not be dropped, `body` threw, or the child did not end
// normally; a test then fails rather than passing untested.
inline std::expected<std::string, std::string> runWithoutFileOverride(
    const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    ::close(fds[0]);
    int status = 0;
    std::string text = detail::dropFileOverride();
    if (!text.empty()) {
      status = 2;
    } else {
      try {
        text = body();
      } catch (const std::exception& e) {
        text = std::string("threw: ") + e.what();
        status = 3;
      }
    }
    detail::writeAll(fds[1], text);
    ::_exit(status);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected("the child without file capabilities failed (wait status " +
                           std::to_string(status) + "): " + text);
  return text;
}

}  // namespace tally::testing
