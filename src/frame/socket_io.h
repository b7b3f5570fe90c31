#pragma once
// A connection's socket under time limits: waiting for input until a
// deadline, the bytes read and not yet parsed, and the reply transport whose
// writes fail once they make no progress for a while. One connection's
// thread only.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "frame/connection_reply.h"
#include "util/error.h"

namespace tally::frame {

using SteadyTime = std::chrono::steady_clock::time_point;

// Milliseconds until `deadline`, rounded up, 0 once it has passed: a poll timeout.
int millisLeft(SteadyTime deadline);

// Waits until `fd` is readable (or has an error the read reports); false
// when `deadline` passed first.
bool awaitReadable(int fd, SteadyTime deadline);

// Bytes read from the socket and not yet taken by the parser. It grows only
// as far as `growthLimit` (plus one read) needs, and gives back what a large
// head made it take.
class InputBuffer {
 public:
  // Bytes asked of the socket in one read.
  static constexpr std::size_t kReadChunk = 16 << 10;

  InputBuffer(std::size_t growthLimit, std::size_t kept) : growthLimit_(growthLimit), kept_(kept) {}

  std::string_view data() const { return {mem_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  void consume(std::size_t n);

  // Reads what the socket has, at most kReadChunk bytes, waiting for it
  // until `deadline`: the count, 0 at the end of the stream, kTimedOut when
  // the deadline passed first, -1 on an error (errno set).
  static constexpr ssize_t kTimedOut = -2;
  ssize_t fill(int fd, SteadyTime deadline);

  // Gives back storage beyond `kept` when what is left fits in less.
  void releaseIfLarge();

 private:
  void makeRoom();
  void resize(std::size_t capacity);

  std::size_t growthLimit_;
  std::size_t kept_;
  std::unique_ptr<char[]> mem_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The connection's socket as the reply's transport. The socket stays
// blocking; SO_SNDTIMEO (set by the connection) makes a send that moves
// nothing for that long fail, which shows as "i/o timeout".
class SocketTransport : public Transport {
 public:
  SocketTransport(int fd, std::string local, std::string remote)
      : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}

  std::expected<void, util::Error> writeAll(std::span<const std::string_view> pieces) override;
  // The head leaves with MSG_MORE, so that it goes out together with the
  // file's first bytes, which the kernel copies from the page cache itself.
  std::expected<std::int64_t, util::Error> writeFile(std::span<const std::string_view> pieces,
                                                     int fd, std::int64_t offset,
                                                     std::int64_t length) override;
  std::expected<void, util::Error> writeRaw(std::string_view bytes);

 private:
  std::expected<void, util::Error> sendPieces(std::span<const std::string_view> pieces, int flags);
  util::Error writeError(int err) const;

  int fd_;
  std::string local_;
  std::string remote_;
};

}  // namespace tally::frame
