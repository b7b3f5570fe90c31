#include "frame/console.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace tally::frame {

void Console::out(std::string_view text) { writeAll(outFd_, outMu_, text); }

void Console::err(std::string_view text) { writeAll(errFd_, errMu_, text); }

void Console::debugLine(std::string_view line) {
  if (!debug_) return;
  std::string text;
  text.reserve(kDebugTag.size() + line.size() + 1);
  text += kDebugTag;
  text += line;
  if (text.back() != '\n') text += '\n';
  out(text);
}

void Console::writeAll(int fd, std::mutex& mu, std::string_view text) {
  std::lock_guard lock(mu);
  // A pipe may take a long report in pieces; the mutex keeps the pieces together.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tally::frame
