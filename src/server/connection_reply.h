#pragma once
// Framing of one reply on a persistent connection.
//
// The reply writer commits the head (a snapshot of status and headers); the
// head reaches the wire only with the first body bytes that overflow a small
// buffer, or when the reply ends. That delay lets the server choose framing:
//   - the reply ends with everything buffered: Content-Length is the buffer;
//   - the handler declared Content-Length: that is used;
//   - otherwise chunked coding for HTTP/1.1, or close-delimited for HTTP/1.0.
// At the same moment it labels a body without Content-Type by sniffing it,
// strips the headers a 304 or 204 must not carry, adds Date, settles the
// unread request body, and decides whether the connection stays open.
// One connection's thread only.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "frame/headers.h"
#include "frame/reply_writer.h"
#include "util/error.h"

namespace tally::server {

using frame::Headers;
using frame::ReplySink;

// Bytes buffered before the head is sent and framing is decided.
inline constexpr std::size_t kBufferBeforeChunking = 2048;

// The connection's output: writes every piece, in order, in one system call
// where it can.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::expected<void, util::Error> writeAll(std::span<const std::string_view> pieces) = 0;
  // Writes `pieces`, then up to `length` bytes of the open file `fd` from
  // `offset` on; gives how many file bytes went out (fewer when the file
  // ends early or reading it fails). By default the file is read and
  // written in pieces, the first of them together with `pieces`.
  virtual std::expected<std::int64_t, util::Error> writeFile(
      std::span<const std::string_view> pieces, int fd, std::int64_t offset, std::int64_t length);
};

// What of the request the framing needs.
struct ReplyTraits {
  bool head = false;              // a HEAD request: no body bytes go out
  bool http11 = true;             // HTTP/1.1 or later
  bool wantsClose = false;        // the request asked to close
  bool wants10KeepAlive = false;  // an HTTP/1.0 request asked to keep alive
};

class ConnectionReply : public ReplySink {
 public:
  // `settleBody` runs once, just before the head goes out: it reads and
  // discards what the handler left of the request body, and returns false
  // when the connection cannot be reused (too much left, or a read failed).
  ConnectionReply(Transport& transport, ReplyTraits traits, std::function<bool()> settleBody)
      : transport_(transport), traits_(traits), settleBody_(std::move(settleBody)) {}

  void commitHead(int status, const Headers& headers) override;
  std::expected<void, util::Error> writeBody(std::string_view data) override;
  // A chunked body's last chunk goes out with the end of the body in one
  // write; body bytes written after it fail.
  std::expected<void, util::Error> writeLastBody(std::string_view data) override;
  // A file body of a declared length and type goes to the transport's
  // writeFile() after the head; the framing is decided as for written bytes.
  std::expected<std::int64_t, util::Error> writeFileBody(int fd, std::int64_t offset,
                                                         std::int64_t length) override;

  // Sends whatever is pending and ends the body. Returns whether the
  // connection may serve another request.
  bool finish();

 private:
  std::expected<void, util::Error> write(std::string_view data, bool last);
  // `bodyDone`: `body` ends the body, so a chunked one ends in the same write.
  std::expected<void, util::Error> sendHead(bool replyDone, std::string_view body, bool bodyDone);
  // Settles the unread request body (settleBody_, which reads the socket),
  // decides the framing and whether the connection stays open (the flags
  // below), and gives the head's bytes; sendHead() sends them. Once only.
  std::string frameHeadAndSettleBody(bool replyDone, std::string_view body);
  // The head, then `body` framed as frameHeadAndSettleBody() decided.
  std::expected<void, util::Error> sendHeadAndBody(std::string_view head, std::string_view body,
                                                   bool bodyDone);
  std::expected<void, util::Error> checkWrite(std::int64_t size) const;
  std::expected<void, util::Error> send(std::span<const std::string_view> pieces);
  // Whether the flags agree: the head goes out once it is committed, with
  // no more than the buffer held back before it; chunking is chosen with
  // the head, on HTTP/1.1, for a body that goes out and has no declared
  // length; only a chunked body's end is sent apart from its bytes.
  bool flagsAgree() const;

  Transport& transport_;
  ReplyTraits traits_;
  std::function<bool()> settleBody_;

  int status_ = 200;
  Headers headers_;
  bool committed_ = false;
  bool headSent_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool bodyEnded_ = false;  // the chunked body's end has been sent
  std::int64_t declaredLength_ = -1;
  std::int64_t written_ = 0;
  std::string pending_;
  std::optional<util::Error> failed_;
};

// The reply the server writes itself for a request it cannot parse, e.g.
// "HTTP/1.1 400 Bad Request" with the text as body; the connection closes.
std::string rejectionReply(int status, std::string_view text);

}  // namespace tally::server
