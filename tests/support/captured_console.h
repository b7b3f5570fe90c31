#pragma once
// A Console whose two streams go to anonymous in-memory files, so tests can
// read back exactly what was written.

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "frame/console.h"

namespace tally::testing {

class CapturedConsole {
 public:
  explicit CapturedConsole(bool debug)
      : outFd_(memfd_create("stdout", 0)),
        errFd_(memfd_create("stderr", 0)),
        console_(debug, outFd_, errFd_) {}
  ~CapturedConsole() {
    close(outFd_);
    close(errFd_);
  }
  frame::Console& console() { return console_; }
  std::string out() const { return readAll(outFd_); }
  std::string err() const { return readAll(errFd_); }

 private:
  static std::string readAll(int fd) {
    std::string s;
    char buf[4096];
    for (off_t off = 0;;) {
      const ssize_t n = pread(fd, buf, sizeof buf, off);
      if (n <= 0) break;
      s.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return s;
  }
  int outFd_;
  int errFd_;
  frame::Console console_;
};

}  // namespace tally::testing
