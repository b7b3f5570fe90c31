#pragma once
// The error value that crosses module boundaries. Failures are values:
// operations return std::expected<T, Error>.

#include <string>

namespace tally::util {

struct Error {
  std::string text;    // the message printed wherever the error is shown
  int sysErrno = 0;    // errno of the failed system call behind it, or 0
  bool netOp = false;  // a network operation on the peer's connection failed
};

// `text` with its first letter in lower case, as error texts are shown
// inside a longer message ("open x: no such file or directory").
std::string lowerFirst(std::string text);

// The operating system's text for errno `err`, first letter in lower case.
std::string systemErrorText(int err);

}  // namespace tally::util
