#pragma once
// The reply writer: every status, header and body byte of a reply goes
// through it.
//
// States:
//   open       status may change (last one wins); headers may change.
//   committed  entered by writeHeaderNow() or by the first write(); the head
//              is handed to the sink with the status and headers as they stand.
//              From then on the status is final (a different one only earns
//              the debug warning) and header changes no longer reach the peer.
// One request's thread only.

#include <cstdint>
#include <expected>
#include <string_view>

#include "frame/headers.h"
#include "util/error.h"

namespace tally::frame {

class Console;

// Where a reply goes: the HTTP server's connection, or a recorder in tests.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // Called once per reply, at commit, with a snapshot of the head.
  virtual void commitHead(int status, const Headers& headers) = 0;
  // Body bytes, only after commitHead().
  virtual std::expected<void, util::Error> writeBody(std::string_view data) = 0;
  // The last body bytes of the reply: no body byte follows them, so a sink
  // may send them in one piece with the end of the body.
  virtual std::expected<void, util::Error> writeLastBody(std::string_view data) {
    return writeBody(data);
  }
  // `length` body bytes of the open file `fd` from `offset` on. Gives how
  // many were handed over: fewer when the file ends early or reading it
  // fails. By default they are read and handed to writeBody() in pieces.
  virtual std::expected<std::int64_t, util::Error> writeFileBody(int fd, std::int64_t offset,
                                                                 std::int64_t length);
};

class ReplyWriter {
 public:
  // Starts a new reply: status 200, no headers, nothing written.
  void reset(ReplySink* sink, Console* console);

  int status() const { return status_; }
  // Records `code` while the head is open; after commit a different code only
  // writes the debug warning.
  void setStatus(int code);
  // The headers that commit will send. Changes after commit are not sent.
  Headers& header() { return headers_; }

  // Commits the head with the current status, if not yet done.
  void writeHeaderNow();
  bool committed() const { return committed_; }

  // Commits the head if needed, then hands `data` to the sink.
  std::expected<void, util::Error> write(std::string_view data);
  // As write(), for a caller that writes no further body byte afterwards.
  std::expected<void, util::Error> writeLast(std::string_view data);
  // As write(), for `length` bytes of the open file `fd` from `offset` on;
  // gives how many went out (see ReplySink::writeFileBody).
  std::expected<std::int64_t, util::Error> writeFile(int fd, std::int64_t offset,
                                                     std::int64_t length);
  // Body bytes handed to the sink so far.
  std::int64_t bytesWritten() const { return bytesWritten_; }

 private:
  ReplySink* sink_ = nullptr;
  Console* console_ = nullptr;
  int status_ = 200;
  bool committed_ = false;
  std::int64_t bytesWritten_ = 0;
  Headers headers_;
};

}  // namespace tally::frame
