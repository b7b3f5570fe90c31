#pragma once
// A connection's socket under time limits: the bytes read and not yet
// parsed, read until a deadline, and the reply transport whose writes fail
// once they make no progress for a while. The socket is non-blocking; every
// wait goes through util::awaitFd, which suspends the connection's coroutine
// on a loop. One connection's thread of control only.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "server/connection_reply.h"
#include "server/request_memory.h"
#include "util/error.h"

namespace tally::server {

using SteadyTime = std::chrono::steady_clock::time_point;

// Bytes read from the socket and not yet taken by the parser. It grows only
// as far as `growthLimit` (plus one read) needs, and gives back what a large
// head made it take.
class InputBuffer {
 public:
  // Bytes asked of the socket in one read.
  static constexpr std::size_t kReadChunk = 16 << 10;

  // Its storage is counted in `memory`, when given.
  InputBuffer(std::size_t growthLimit, std::size_t kept, RequestMemory* memory = nullptr)
      : growthLimit_(growthLimit), kept_(kept), memory_(memory) {}
  ~InputBuffer();
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;

  std::string_view data() const { return {mem_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  void consume(std::size_t n);

  // Reads what the socket has, at most kReadChunk bytes, waiting for it
  // until `deadline`: the count, 0 at the end of the stream, kTimedOut when
  // the deadline passed first, kOverBudget when room for it would take the
  // process past its request memory, -1 on an error (errno set).
  static constexpr ssize_t kTimedOut = -2;
  static constexpr ssize_t kOverBudget = -3;
  ssize_t fill(int fd, SteadyTime deadline);
  // As fill(), without waiting: -1 with errno EAGAIN when nothing is there.
  ssize_t fillNow(int fd);

  // Gives back storage beyond `kept` when what is left fits in less.
  void releaseIfLarge();
  // Gives back all storage; only when empty.
  void release();

 private:
  bool makeRoom();
  bool resize(std::size_t capacity);

  std::size_t growthLimit_;
  std::size_t kept_;
  RequestMemory* memory_;
  std::unique_ptr<char[]> mem_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The connection's socket as the reply's transport. A send that moves
// nothing for `writeTimeout` fails, which shows as "i/o timeout".
class SocketTransport : public Transport {
 public:
  SocketTransport(int fd, std::string local, std::string remote,
                  std::chrono::milliseconds writeTimeout)
      : fd_(fd),
        local_(std::move(local)),
        remote_(std::move(remote)),
        writeTimeout_(writeTimeout) {}

  std::expected<void, util::Error> writeAll(std::span<const std::string_view> pieces) override;
  // The head leaves with MSG_MORE, so that it goes out together with the
  // file's first bytes, which the kernel copies from the page cache itself.
  std::expected<std::int64_t, util::Error> writeFile(std::span<const std::string_view> pieces,
                                                     int fd, std::int64_t offset,
                                                     std::int64_t length) override;
  std::expected<void, util::Error> writeRaw(std::string_view bytes);

 private:
  // At most kMaxPieces pieces, sent in one system call where the socket
  // takes them.
  static constexpr std::size_t kMaxPieces = 8;
  std::expected<void, util::Error> sendPieces(std::span<const std::string_view> pieces, int flags);
  // Waits until the socket takes more bytes; false after writeTimeout.
  bool awaitWritable() const;
  util::Error writeError(int err) const;

  int fd_;
  std::string local_;
  std::string remote_;
  std::chrono::milliseconds writeTimeout_;
};

}  // namespace tally::server
