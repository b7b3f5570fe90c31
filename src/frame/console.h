#pragma once
// The process's two console streams. Every line or report is built in memory
// by the caller and handed to the kernel in one write(2) under the stream's
// mutex, so output of concurrent requests never interleaves. No buffering.
// Safe from any thread.

#include <mutex>
#include <string_view>

namespace tally::frame {

inline constexpr std::string_view kDebugTag = "[TALLY-debug] ";

class Console {
 public:
  // `debug` decides whether debugLine() writes anything (the debug run mode).
  Console(bool debug, int outFd = 1, int errFd = 2) : debug_(debug), outFd_(outFd), errFd_(errFd) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  bool debug() const { return debug_; }
  int outFd() const { return outFd_; }

  // One write each; a failed or short write is not reported (the console is
  // best effort and never affects a request).
  void out(std::string_view text);
  void err(std::string_view text);

  // In the debug run mode, writes the debug tag, `line` and a newline (unless
  // `line` already ends with one) to standard output. Otherwise nothing.
  void debugLine(std::string_view line);

 private:
  void writeAll(int fd, std::mutex& mu, std::string_view text);

  const bool debug_;
  const int outFd_;
  const int errFd_;
  std::mutex outMu_;
  std::mutex errMu_;
};

}  // namespace tally::frame
