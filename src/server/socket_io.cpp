/*
 * Moves bytes between a socket and its caller, trying each call without blocking first.
 * InputBuffer keeps unread bytes between begin_ and end_ of one block, whose whole capacity is
 * charged to memory_ when that is set; fill() makes room, then receives behind end_.
 * SocketTransport gathers a reply's pieces into one sendmsg, resumes after partial sends, and can
 * let file bytes follow through sendfile.
 */
#include "server/socket_io.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "util/wait.h"

namespace tally::server {

void InputBuffer::consume(std::size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

InputBuffer::~InputBuffer() {
  if (memory_ != nullptr) memory_->give(capacity_);
}

ssize_t InputBuffer::fill(int fd, SteadyTime deadline) {
  if (!makeRoom()) return kOverBudget;
  // The bytes are usually there already (the wait for the next request saw
  // them, or they came with the head): then there is no wait.
  while (true) {
    const ssize_t n = ::recv(fd, mem_.get() + end_, capacity_ - end_, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!util::awaitFd(fd, POLLIN, deadline)) return kTimedOut;
      continue;
    }
    if (n > 0) end_ += static_cast<std::size_t>(n);
    // There was room to receive into, so 0 means the peer has ended its side; after a negative
    // result the caller reads errno.
    return n;
  }
}

ssize_t InputBuffer::fillNow(int fd) {
  if (!makeRoom()) return kOverBudget;
  while (true) {
    const ssize_t n = ::recv(fd, mem_.get() + end_, capacity_ - end_, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) end_ += static_cast<std::size_t>(n);
    return n;
  }
}

void InputBuffer::releaseIfLarge() {
  if (capacity_ <= kept_ || size() > kept_ / 2) return;
  (void)resize(std::max(size(), kReadChunk));
}

void InputBuffer::release() {
  assert(size() == 0 && "only an empty buffer gives its storage back");
  if (memory_ != nullptr) memory_->give(capacity_);
  mem_.reset();
  capacity_ = begin_ = end_ = 0;
}

bool InputBuffer::makeRoom() {
  if (capacity_ - end_ >= kReadChunk) return true;
  // Sliding the unread bytes down costs no budget, so it is tried before growing.
  if (begin_ > 0 && capacity_ - size() >= kReadChunk) {
    std::memmove(mem_.get(), mem_.get() + begin_, size());
    end_ -= begin_;
    begin_ = 0;
    return true;
  }
  // Doubling stops at growthLimit_ + kReadChunk, but the unread bytes and one more chunk still
  // fit; an unallocated buffer starts at exactly kReadChunk.
  return resize(std::max(size() + kReadChunk, std::min(capacity_ * 2, growthLimit_ + kReadChunk)));
}

bool InputBuffer::resize(std::size_t capacity) {
  // The difference is charged before anything is allocated, so a refusal leaves the buffer as it
  // was: growing from 4096 to 8192 takes 4096. Only a first block may draw on the share kept for
  // first reads.
  if (memory_ != nullptr && capacity > capacity_ &&
      !(capacity_ == 0 ? memory_->takeFirstRead(capacity) : memory_->take(capacity - capacity_)))
    return false;
  if (memory_ != nullptr && capacity < capacity_) memory_->give(capacity_ - capacity);
  std::unique_ptr<char[]> mem(new char[capacity]);
  if (size() > 0) std::memcpy(mem.get(), mem_.get() + begin_, size());
  // size() depends on begin_, so end_ must be set before begin_ is cleared.
  end_ = size();
  begin_ = 0;
  mem_ = std::move(mem);
  capacity_ = capacity;
  return true;
}

std::expected<void, util::Error> SocketTransport::writeAll(
    std::span<const std::string_view> pieces) {
  return sendPieces(pieces, 0);
}

std::expected<std::int64_t, util::Error> SocketTransport::writeFile(
    std::span<const std::string_view> pieces, int fd, std::int64_t offset, std::int64_t length) {
  // MSG_MORE lets the kernel join the pieces to the file's first bytes; with no file bytes to
  // follow it would only delay them.
  if (auto r = sendPieces(pieces, length > 0 ? MSG_MORE : 0); !r) return std::unexpected(r.error());
  std::int64_t done = 0;
  while (done < length) {
    // Passing an explicit offset leaves the descriptor's own file position alone.
    off_t at = static_cast<off_t>(offset + done);
    const ssize_t sent = ::sendfile(fd_, fd, &at, static_cast<std::size_t>(length - done));
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!awaitWritable()) return std::unexpected(writeError(EAGAIN));
      continue;
    }
    // A file that cannot be sent this way (or no longer read) ends the
    // body early, as a failed read does.
    if (sent < 0 && (errno == EINVAL || errno == ENOSYS || errno == EIO)) break;
    if (sent < 0) return std::unexpected(writeError(errno));
    if (sent == 0) break;  // the file has become shorter
    done += sent;
  }
  // This can be less than length, so the caller has to compare the two.
  return done;
}

std::expected<void, util::Error> SocketTransport::writeRaw(std::string_view bytes) {
  const std::array<std::string_view, 1> pieces{bytes};
  return writeAll(pieces);
}

std::expected<void, util::Error> SocketTransport::sendPieces(
    std::span<const std::string_view> pieces, int flags) {
  assert(pieces.size() <= kMaxPieces && "every piece of a reply must reach the socket");
  std::array<iovec, kMaxPieces> iov;
  std::size_t n = 0;
  for (const std::string_view p : pieces)
    if (!p.empty() && n < iov.size()) iov[n++] = {const_cast<char*>(p.data()), p.size()};
  std::size_t first = 0;
  while (first < n) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = n - first;
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
    // SIGPIPE.
    ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | flags);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!awaitWritable()) return std::unexpected(writeError(EAGAIN));
      continue;
    }
    if (sent < 0) return std::unexpected(writeError(errno));
    // A send may stop inside a piece: with pieces of 100 and 50 bytes and 120 sent, the first is
    // dropped and the second resumes 20 bytes in, with 30 left.
    while (first < n && static_cast<std::size_t>(sent) >= iov[first].iov_len)
      sent -= static_cast<ssize_t>(iov[first++].iov_len);
    if (first < n) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
      iov[first].iov_len -= static_cast<std::size_t>(sent);
    }
  }
  return {};
}

bool SocketTransport::awaitWritable() const {
  // The time-out starts afresh at each wait, so it bounds a stall and not the whole reply.
  return util::awaitFd(fd_, POLLOUT, std::chrono::steady_clock::now() + writeTimeout_);
}

util::Error SocketTransport::writeError(int err) const {
  const std::string text =
      err == EAGAIN || err == EWOULDBLOCK ? "i/o timeout" : util::systemErrorText(err);
  return util::Error{"write tcp " + local_ + "->" + remote_ + ": write: " + text, err, true};
}

}  // namespace tally::server
