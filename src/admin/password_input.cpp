#include "password_input.h"

#include <signal.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>

namespace tally::admin {
namespace {

// The terminal settings to restore when a signal ends the run while echo is
// off; written before the handlers are installed, read only by them.
termios savedTerminal;

void restoreTerminalAndDie(int sig) {
  tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  signal(sig, SIG_DFL);
  raise(sig);
}

constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Echo stays off from construction to destruction, also when a signal ends
// the process in between.
class EchoOff {
 public:
  EchoOff() {
    if (tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
    struct sigaction action {};
    action.sa_handler = restoreTerminalAndDie;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
      sigaction(kFatalSignals[i], &action, &previous_[i]);
    }
    termios quiet = savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (!active_) return;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
      sigaction(kFatalSignals[i], &previous_[i], nullptr);
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  struct sigaction previous_[std::size(kFatalSignals)]{};
  bool active_ = false;
};

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One line of standard input without its line end, read a byte at a time so
// that nothing after the line is consumed. Nullopt at end of input before
// any byte; an error text when the line is too long or the read fails.
std::expected<std::optional<std::string>, std::string> readLine() {
  std::string line;
  // Reserved once so that the text is never copied into a larger buffer,
  // which would leave an unwiped copy behind.
  line.reserve(kMaxPasswordBytes + 2);
  bool any = false;
  while (line.size() <= kMaxPasswordBytes + 1) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      wipe(line);
      return std::unexpected(std::string("cannot read the password: ") + std::strerror(err));
    }
    if (n == 0) {
      if (!any) return std::optional<std::string>();
      break;
    }
    any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (line.ends_with('\r')) line.pop_back();
  if (line.size() > kMaxPasswordBytes) {
    wipe(line);
    return std::unexpected("the password is longer than " + std::to_string(kMaxPasswordBytes) +
                           " bytes");
  }
  return std::optional<std::string>(std::move(line));
}

std::expected<std::string, std::string> readChecked(std::optional<std::string> line) {
  if (!line) return std::unexpected(std::string("no password given on standard input"));
  if (line->empty()) return std::unexpected(std::string("an empty password is not allowed"));
  return std::move(*line);
}

std::expected<std::string, std::string> askOnTerminal(std::string_view prompt) {
  EchoOff echoOff;
  writeStderr(prompt);
  auto line = readLine();
  // The user's Enter was not echoed.
  writeStderr("\n");
  if (!line) return std::unexpected(line.error());
  return readChecked(std::move(*line));
}

}  // namespace

void wipe(std::string& secret) {
  sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

std::expected<std::string, std::string> readNewPassword(std::string_view name) {
  if (!isatty(STDIN_FILENO)) {
    auto line = readLine();
    if (!line) return std::unexpected(line.error());
    return readChecked(std::move(*line));
  }
  const std::string who(name);
  auto first = askOnTerminal("New password for " + who + ": ");
  if (!first) return first;
  auto second = askOnTerminal("Repeat the password for " + who + ": ");
  if (!second) {
    wipe(*first);
    return second;
  }
  const bool same = first->size() == second->size() &&
                    sodium_memcmp(first->data(), second->data(), first->size()) == 0;
  wipe(*second);
  if (!same) {
    wipe(*first);
    return std::unexpected(std::string("the two passwords differ; nothing was changed"));
  }
  return first;
}

}  // namespace tally::admin
