#pragma once
// A raw-socket HTTP client for tests: sends bytes as given and parses the
// replies, on 127.0.0.1 and a port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tally::testing {

// One parsed reply.
struct Reply {
  std::string statusLine;
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;
  bool chunked = false;

  std::optional<std::string> header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::nullopt : std::optional(it->second);
  }
};

class RawClient {
 public:
  explicit RawClient(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed");
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Reads that wait longer than `ms` fail as a closed connection would.
  void setReceiveTimeout(int ms) {
    const timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Sends `bytes` one segment a byte, each after the last had a moment to
  // arrive, and stops early once the server has answered or closed.
  void sendByteByByte(std::string_view bytes) {
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    for (std::size_t i = 0; i < bytes.size() && !readableWithin(1); ++i) {
      if (::send(fd_, bytes.data() + i, 1, MSG_NOSIGNAL) != 1) return;
    }
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  int fd() const { return fd_; }
  // Whether the server sent something or closed within `ms`; for pacing a
  // slow peer, which stops once the server has given up on it.
  bool readableWithin(int ms) {
    if (!buffered_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  // Reads one reply. `headRequest` replies carry no body whatever they say.
  Reply readReply(bool headRequest = false) {
    Reply r;
    std::string head = readUntil("\r\n\r\n");
    const auto lineEnd = head.find("\r\n");
    r.statusLine = head.substr(0, lineEnd);
    r.status = std::stoi(r.statusLine.substr(9, 3));
    std::size_t pos = lineEnd + 2;
    while (pos < head.size() - 2) {
      const auto end = head.find("\r\n", pos);
      const std::string line = head.substr(pos, end - pos);
      const auto colon = line.find(':');
      r.headers.emplace(line.substr(0, colon), line.substr(colon + 2));
      pos = end + 2;
    }
    if (headRequest || r.status == 304 || r.status == 204 || r.status / 100 == 1) return r;
    if (const auto te = r.header("Transfer-Encoding"); te && *te == "chunked") {
      r.chunked = true;
      while (true) {
        const std::string sizeLine = readUntil("\r\n");
        const std::size_t size = std::stoul(sizeLine, nullptr, 16);
        if (size == 0) {
          readUntil("\r\n");
          break;
        }
        r.body += readExactly(size);
        readExactly(2);
      }
    } else if (const auto cl = r.header("Content-Length")) {
      r.body = readExactly(std::stoul(*cl));
    } else {
      r.body = readToEnd();
    }
    return r;
  }

  // Everything until the server closes the connection (or the receive
  // time-out ends the wait).
  std::string readToEnd() {
    std::string out = std::move(buffered_);
    buffered_.clear();
    timedOut_ = false;
    char buf[65536];
    while (true) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) timedOut_ = errno == EAGAIN || errno == EWOULDBLOCK;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // True when the server has closed its side (reads end) with nothing
  // pending; a receive time-out that ends the wait is no close.
  bool closedByServer() { return readToEnd().empty() && !timedOut_; }

  // Reads to the end of the stream, dropping what comes: 0 when the server
  // closed it cleanly, else the error that ended it (ECONNRESET for a reset).
  int streamEnd() {
    buffered_.clear();
    char buf[65536];
    while (true) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return 0;
      if (n < 0) return errno;
    }
  }

 private:
  void fill() {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) throw std::runtime_error("connection closed while reading a reply");
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
  std::string readUntil(std::string_view delim) {
    std::size_t at;
    while ((at = buffered_.find(delim)) == std::string::npos) fill();
    std::string out = buffered_.substr(0, at + delim.size());
    buffered_.erase(0, at + delim.size());
    return out;
  }
  std::string readExactly(std::size_t n) {
    while (buffered_.size() < n) fill();
    std::string out = buffered_.substr(0, n);
    buffered_.erase(0, n);
    return out;
  }

  int fd_;
  std::string buffered_;
  bool timedOut_ = false;
};

}  // namespace tally::testing
