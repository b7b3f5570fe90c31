/*
 * Moves bytes between one connection's socket and its thread under time limits. For input, fill
 * makes room, tries a read and, when nothing is there yet, polls until the deadline; consume and
 * releaseIfLarge give space back. For output, the writes go through sendPieces, which finishes
 * partial sends, and writeFile follows it with sendfile.
 */
#include "frame/socket_io.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace tally::frame {

int millisLeft(SteadyTime deadline) {
  // Rounded up: a wait never ends before its deadline.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The cap keeps the count within an int. With 0.2 ms left the result is 1, so the caller does
  // not spin on zero timeouts.
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

bool awaitReadable(int fd, SteadyTime deadline) {
  // The timeout is worked out anew on each turn, so a signal that interrupts the poll does not
  // lengthen the wait.
  while (true) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, millisLeft(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;
  }
}

// `n` must not exceed size(). Once the buffer is empty both offsets return to 0, which frees the
// whole storage without moving a byte.
void InputBuffer::consume(std::size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

ssize_t InputBuffer::fill(int fd, SteadyTime deadline) {
  // This may move or replace the storage, so a view taken from data() earlier is no longer valid
  // after fill.
  makeRoom();
  // The bytes are usually there already (the wait for the next request saw
  // them, or they came with the head): then the wait costs no poll.
  int flags = MSG_DONTWAIT;
  while (true) {
    const ssize_t n = ::recv(fd, mem_.get() + end_, capacity_ - end_, flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && flags != 0) {
      if (!awaitReadable(fd, deadline)) return kTimedOut;
      flags = 0;
      continue;
    }
    if (n > 0) end_ += static_cast<std::size_t>(n);
    return n;
  }
}

void InputBuffer::releaseIfLarge() {
  // With 64 KiB kept, a 200 KiB buffer holding 40 KiB stays as it is, while one holding 10 KiB
  // shrinks to 16 KiB.
  if (capacity_ <= kept_ || size() > kept_ / 2) return;
  resize(std::max(size(), kReadChunk));
}

void InputBuffer::makeRoom() {
  if (capacity_ - end_ >= kReadChunk) return;
  if (begin_ > 0 && capacity_ - size() >= kReadChunk) {
    std::memmove(mem_.get(), mem_.get() + begin_, size());
    end_ -= begin_;
    begin_ = 0;
    return;
  }
  // Doubling stops at the growth limit plus one read, but one read always fits: capacity 0 becomes
  // 16 KiB, and a full 16 KiB becomes 32 KiB.
  resize(std::max(size() + kReadChunk, std::min(capacity_ * 2, growthLimit_ + kReadChunk)));
}

void InputBuffer::resize(std::size_t capacity) {
  std::unique_ptr<char[]> mem(new char[capacity]);
  if (size() > 0) std::memcpy(mem.get(), mem_.get() + begin_, size());
  end_ = size();
  begin_ = 0;
  mem_ = std::move(mem);
  capacity_ = capacity;
}

std::expected<void, util::Error> SocketTransport::writeAll(
    std::span<const std::string_view> pieces) {
  return sendPieces(pieces, 0);
}

std::expected<std::int64_t, util::Error> SocketTransport::writeFile(
    std::span<const std::string_view> pieces, int fd, std::int64_t offset, std::int64_t length) {
  // MSG_MORE is set only when file bytes follow; with a length of 0 it would hold the head back,
  // waiting for more.
  if (auto r = sendPieces(pieces, length > 0 ? MSG_MORE : 0); !r) return std::unexpected(r.error());
  std::int64_t done = 0;
  while (done < length) {
    off_t at = static_cast<off_t>(offset + done);
    const ssize_t sent = ::sendfile(fd_, fd, &at, static_cast<std::size_t>(length - done));
    if (sent < 0 && errno == EINTR) continue;
    // A file that cannot be sent this way (or no longer read) ends the
    // body early, as a failed read does.
    if (sent < 0 && (errno == EINVAL || errno == ENOSYS || errno == EIO)) break;
    if (sent < 0) return std::unexpected(writeError(errno));
    if (sent == 0) break;  // the file has become shorter
    done += sent;
  }
  // This may be less than `length`, so the caller has to compare the two.
  return done;
}

std::expected<void, util::Error> SocketTransport::writeRaw(std::string_view bytes) {
  const std::array<std::string_view, 1> pieces{bytes};
  return writeAll(pieces);
}

std::expected<void, util::Error> SocketTransport::sendPieces(
    std::span<const std::string_view> pieces, int flags) {
  std::array<iovec, 8> iov;
  std::size_t n = 0;
  for (const std::string_view p : pieces)
    if (!p.empty() && n < iov.size()) iov[n++] = {const_cast<char*>(p.data()), p.size()};
  std::size_t first = 0;
  while (first < n) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = n - first;
    ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | flags);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return std::unexpected(writeError(errno));
    // After a partial send, finished pieces are skipped and the next one is trimmed: with pieces
    // of 10 and 20 bytes and 15 sent, the second resumes at byte 5 with 15 left.
    while (first < n && static_cast<std::size_t>(sent) >= iov[first].iov_len)
      sent -= static_cast<ssize_t>(iov[first++].iov_len);
    if (first < n) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
      iov[first].iov_len -= static_cast<std::size_t>(sent);
    }
  }
  return {};
}

util::Error SocketTransport::writeError(int err) const {
  const std::string text =
      err == EAGAIN || err == EWOULDBLOCK ? "i/o timeout" : util::systemErrorText(err);
  return util::Error{"write tcp " + local_ + "->" + remote_ + ": write: " + text, err, true};
}

}  // namespace tally::frame
