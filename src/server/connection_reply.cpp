/*
 * Turns a status, headers and body bytes into the bytes of one HTTP/1.x reply. Body bytes gather
 * in pending_ until they outgrow the buffer or finish() is called; then frameHeadAndSettleBody()
 * fixes the framing once, and later writes follow the flags it set. Output goes through the
 * transport, and its first failure stays in failed_, which stops further output and makes finish()
 * refuse reuse of the connection. The head must be committed before any body write, and finish()
 * comes last.
 */
#include "server/connection_reply.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <vector>

#include "frame/status_text.h"
#include "util/clock.h"
#include "util/file_chunks.h"
#include "util/sniff.h"

namespace tally::server {

using frame::bodyAllowedForStatus;
using frame::hasToken;
using frame::statusText;

namespace {

// The end of a chunked body: the zero-length chunk and no trailer.
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Date changes once a second; each connection thread keeps its own copy.
const std::string& currentDate() {
  thread_local std::string text;
  thread_local std::int64_t second = -1;
  const auto now = std::chrono::system_clock::now();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (s != second) {
    second = s;
    text = util::formatHttpDate(now);
  }
  return text;
}

void appendStatusLine(std::string& out, int status) {
  char line[64];
  const std::string_view text = statusText(status);
  if (!text.empty() && status >= 100 && status <= 999) {
    // The digits are split by hand: 404 gives 404 / 100 = 4, 40 % 10 = 0 and 404 % 10 = 4.
    const char code[] = {'H',
                         'T',
                         'T',
                         'P',
                         '/',
                         '1',
                         '.',
                         '1',
                         ' ',
                         static_cast<char>('0' + status / 100),
                         static_cast<char>('0' + status / 10 % 10),
                         static_cast<char>('0' + status % 10),
                         ' '};
    out.append(code, sizeof code);
    out += text;
    out += "\r\n";
    return;
  }
  // A status without a known text still gets a full line, such as "HTTP/1.1 299 status code 299".
  // The longest such line, with two eleven-character numbers, is 46 characters and fits the array.
  if (text.empty())
    std::snprintf(line, sizeof line, "HTTP/1.1 %03d status code %d\r\n", status, status);
  else std::snprintf(line, sizeof line, "HTTP/1.1 %03d ", status);
  out += line;
  if (!text.empty()) {
    out += text;
    out += "\r\n";
  }
}

// A header value may not break the head: line breaks become blanks.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  // Each break character becomes its own blank, so "a\r\nb" goes out as "a", two blanks and "b".
  while (true) {
    const auto brk = value.find_first_of("\r\n");
    out.append(value.substr(0, brk));
    if (brk == std::string_view::npos) break;
    out += ' ';
    value.remove_prefix(brk + 1);
  }
  out += "\r\n";
}

// The fields in order of name, fields of one name in their own order. An
// insertion sort over views: a head has few fields, and none is copied.
void sortedByName(const Headers& fields, std::vector<Headers::Field>& order) {
  for (const Headers::Field f : fields) {
    std::size_t at = order.size();
    order.push_back(f);
    // The strict comparison stops at an equal name, which is what keeps repeated fields in the
    // order they were added.
    while (at > 0 && f.first < order[at - 1].first) {
      order[at] = order[at - 1];
      --at;
    }
    order[at] = f;
  }
}

}  // namespace

void ConnectionReply::commitHead(int status, const Headers& headers) {
  assert(!committed_ && "the head is committed once");
  committed_ = true;
  status_ = status;
  headers_ = headers;
}

std::expected<void, util::Error> ConnectionReply::writeBody(std::string_view data) {
  return write(data, false);
}

std::expected<void, util::Error> ConnectionReply::writeLastBody(std::string_view data) {
  return write(data, true);
}

std::expected<void, util::Error> ConnectionReply::checkWrite(std::int64_t size) const {
  // A refused write changes nothing and sends nothing, not even the part that would fit: with 10
  // bytes declared and 8 written, a write of 3 fails whole. For a status without a body even an
  // empty write is an error.
  if (!bodyAllowedForStatus(status_))
    return std::unexpected(
        util::Error{"http: request method or response status code does not allow body"});
  if (declaredLength_ >= 0 && written_ + size > declaredLength_)
    return std::unexpected(util::Error{"http: wrote more than the declared Content-Length"});
  if (bodyEnded_) return std::unexpected(util::Error{"http: wrote after the end of the body"});
  if (failed_) return std::unexpected(*failed_);
  return {};
}

std::expected<std::int64_t, util::Error> ConnectionReply::writeFileBody(int fd, std::int64_t offset,
                                                                        std::int64_t length) {
  assert(committed_ && "body bytes follow the committed head");
  if (auto ok = checkWrite(length); !ok) return std::unexpected(ok.error());
  // Bytes that stay below the buffer, a head that still has to learn its
  // length or type from the body, and chunked or HEAD replies go the way of
  // written bytes.
  const bool fits = static_cast<std::int64_t>(pending_.size()) + length <=
                    static_cast<std::int64_t>(kBufferBeforeChunking);
  const bool headKnown = headers_.has("Content-Type") && headers_.has("Content-Length");
  // With nothing pending and both fields set, a file of 2048 bytes is still buffered, while one of
  // 2049 goes straight to the transport.
  if (traits_.head || (!headSent_ && (fits || !headKnown)) || (headSent_ && chunked_))
    return ReplySink::writeFileBody(fd, offset, length);
  std::string head;
  std::string body;
  if (!headSent_) {
    body = std::move(pending_);
    pending_.clear();
    head = frameHeadAndSettleBody(false, body);
    // The Content-Length field was present but not a valid number, so no length is known after
    // all. The head and the buffered bytes go out first, and the file then follows as ordinary
    // body writes.
    if (chunked_ || declaredLength_ < 0) {
      if (auto r = sendHeadAndBody(head, body, false); !r) return std::unexpected(r.error());
      return ReplySink::writeFileBody(fd, offset, length);
    }
  }
  const std::array<std::string_view, 2> pieces{head, body};
  assert(flagsAgree() && !chunked_);
  // When the head went out earlier, no pieces are passed and only file bytes are written.
  auto sent =
      transport_.writeFile(std::span(pieces).first(head.empty() ? 0 : 2), fd, offset, length);
  if (!sent) {
    failed_ = sent.error();
    return sent;
  }
  // Counts what really went out. A file that ends early leaves written_ below the declared length,
  // and finish() then closes the connection.
  written_ += *sent;
  return sent;
}

std::expected<std::int64_t, util::Error> Transport::writeFile(
    std::span<const std::string_view> pieces, int fd, std::int64_t offset, std::int64_t length) {
  constexpr std::int64_t kChunk = 32 * 1024;
  // The pieces go out together with the first bytes of the file.
  std::vector<std::string_view> out(pieces.begin(), pieces.end());
  const auto done = util::readFileChunks(fd, offset, length, kChunk, [&](std::string_view piece) {
    out.push_back(piece);
    auto r = writeAll(out);
    // Emptied after the first write so that the head is not sent again with later chunks.
    out.clear();
    return r;
  });
  if (!done) return done;
  // Still filled only when no file bytes were delivered, as for an empty file; the head must go
  // out all the same.
  if (!out.empty()) {
    if (auto r = writeAll(out); !r) return std::unexpected(r.error());
  }
  return done;
}

std::expected<void, util::Error> ConnectionReply::write(std::string_view data, bool last) {
  assert(committed_ && "body bytes follow the committed head");
  assert(flagsAgree());
  if (auto ok = checkWrite(static_cast<std::int64_t>(data.size())); !ok) return ok;
  // Counted when accepted, whether the bytes are sent, held in pending_ or dropped for a HEAD
  // request.
  written_ += static_cast<std::int64_t>(data.size());
  if (!headSent_) {
    // With 2000 bytes pending, 48 more make 2048 and stay; 49 more send the head with all 2049. A
    // last write that fits also stays, so that finish() can give it a Content-Length.
    if (pending_.size() + data.size() <= kBufferBeforeChunking) {
      pending_.append(data);
      return {};
    }
    pending_.append(data);
    std::string body = std::move(pending_);
    pending_.clear();
    return sendHead(false, body, last);
  }
  if (traits_.head) return {};
  if (chunked_) {
    // A chunk of size zero means the end of the body, so an empty write in the middle must send
    // nothing.
    if (data.empty() && !last) return {};
    char size[24];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    const std::array<std::string_view, 4> pieces{
        std::string_view(size, static_cast<std::size_t>(n)), data, "\r\n", kLastChunk};
    std::span<const std::string_view> out(pieces);
    // The four pieces are size line, data, line break and last chunk. An empty last write keeps
    // only the last chunk; a write that is not the last drops it. 26 bytes get the size line "1a".
    if (data.empty()) out = out.subspan(3);
    if (!last) out = out.first(out.size() - 1);
    bodyEnded_ = last;
    return send(out);
  }
  if (data.empty()) return {};
  const std::array<std::string_view, 1> pieces{data};
  return send(pieces);
}

std::expected<void, util::Error> ConnectionReply::sendHead(bool replyDone, std::string_view body,
                                                           bool bodyDone) {
  // The framing call is an argument, so it has set chunked_ before sendHeadAndBody() reads it, and
  // its string lives until the send returns.
  return sendHeadAndBody(frameHeadAndSettleBody(replyDone, body), body, bodyDone);
}

std::expected<void, util::Error> ConnectionReply::sendHeadAndBody(std::string_view head,
                                                                  std::string_view body,
                                                                  bool bodyDone) {
  const bool sendBody = !traits_.head && bodyAllowedForStatus(status_) && !body.empty();
  // An empty chunked body sends the head alone and leaves bodyEnded_ false; finish() then adds the
  // last chunk.
  if (!sendBody) {
    const std::array<std::string_view, 1> pieces{head};
    return send(pieces);
  }
  if (chunked_) {
    char size[24];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    const std::array<std::string_view, 5> pieces{
        head, std::string_view(size, static_cast<std::size_t>(n)), body, "\r\n", kLastChunk};
    bodyEnded_ = bodyDone;
    return send(std::span(pieces).first(bodyDone ? 5 : 4));
  }
  const std::array<std::string_view, 2> pieces{head, body};
  return send(pieces);
}

std::string ConnectionReply::frameHeadAndSettleBody(bool replyDone, std::string_view body) {
  assert(committed_ && !headSent_ && "the head goes out once, after it is committed");
  headSent_ = true;
  // Framing edits this copy and leaves the committed headers as they were.
  Headers h = headers_;
  const bool bodyAllowed = bodyAllowedForStatus(status_);
  bool hasTE = h.has("Transfer-Encoding");
  if (const auto cl = h.get("Content-Length")) {
    std::int64_t v = -1;
    const auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
    // The whole value must be a number: "12abc", "-5" and one too large for 64 bits all lose the
    // field, and the length counts as undeclared.
    if (ec == std::errc() && p == cl->data() + cl->size() && v >= 0) declaredLength_ = v;
    else h.erase("Content-Length");
  }
  // The whole body is in hand, so 300 buffered bytes become "Content-Length: 300". A HEAD reply
  // with nothing written gets no length, since zero might be untrue of the matching GET.
  if (replyDone && !hasTE && bodyAllowed && declaredLength_ < 0 &&
      (!traits_.head || !body.empty())) {
    declaredLength_ = static_cast<std::int64_t>(body.size());
    h.set("Content-Length", std::to_string(body.size()));
  }
  // Must come before the Connection field is settled below, because a body that cannot be drained
  // forces a close that the head has to announce.
  if (!settleBody_()) closeAfter_ = true;

  // A declared length wins over Transfer-Encoding, so the two never leave together where a body is
  // sent.
  if (traits_.head || !bodyAllowed) {
    h.erase("Transfer-Encoding");
    hasTE = false;
  } else if (declaredLength_ >= 0) {
    h.erase("Transfer-Encoding");
  } else if (traits_.http11) {
    chunked_ = true;
    h.set("Transfer-Encoding", "chunked");
  } else {
    closeAfter_ = true;  // HTTP/1.0 cannot chunk: the end of the body is the close
  }

  if (bodyAllowed) {
    // hasTE tells only of a coding the handler set itself; a body the server chose to chunk is
    // still sniffed.
    if (!h.has("Content-Type") && !hasTE && !body.empty())
      h.set("Content-Type", util::detectContentType(body));
  } else {
    h.erase("Content-Length");
    h.erase("Transfer-Encoding");
    if (status_ == 304) h.erase("Content-Type");
  }
  if (!h.has("Date")) h.set("Date", currentDate());

  if (const auto c = h.get("Connection"); c && hasToken(*c, "close")) closeAfter_ = true;
  // An HTTP/1.0 connection stays open only if the peer asked for it and can tell where the reply
  // ends without a close. HTTP/1.1 stays open unless something asked for a close.
  if (traits_.wants10KeepAlive && (traits_.head || declaredLength_ >= 0 || !bodyAllowed) &&
      !closeAfter_) {
    if (!h.has("Connection")) h.set("Connection", "keep-alive");
  } else if (!traits_.http11 || traits_.wantsClose) {
    closeAfter_ = true;
  }
  if (closeAfter_ && traits_.http11) {
    const auto c = h.get("Connection");
    if (!c || !hasToken(*c, "close")) h.set("Connection", "close");
  }

  std::string head;
  head.reserve(256);
  appendStatusLine(head, status_);
  // The entries are views into h, which must not change from here until the head is built.
  std::vector<Headers::Field> order;
  order.reserve(h.size());
  sortedByName(h, order);
  for (const auto& [name, value] : order) appendField(head, name, value);
  head += "\r\n";
  assert(flagsAgree());
  return head;
}

std::expected<void, util::Error> ConnectionReply::send(std::span<const std::string_view> pieces) {
  // After a failed write the peer may hold part of a piece, so nothing may follow it.
  if (failed_) return std::unexpected(*failed_);
  auto r = transport_.writeAll(pieces);
  if (!r) failed_ = r.error();
  return r;
}

bool ConnectionReply::finish() {
  // A handler that wrote nothing gets the defaults: status 200 with no headers of its own.
  if (!committed_) commitHead(status_, headers_);
  if (!headSent_) {
    const std::string body = std::move(pending_);
    (void)sendHead(true, body, true);
  }
  if (chunked_ && !bodyEnded_ && !failed_) {
    const std::array<std::string_view, 1> pieces{kLastChunk};
    (void)send(pieces);
  }
  // With 100 bytes declared and 60 written, a next reply on this connection would be read as the
  // missing 40.
  if (declaredLength_ >= 0 && written_ < declaredLength_ && !traits_.head &&
      bodyAllowedForStatus(status_))
    closeAfter_ = true;  // the peer is still waiting for bytes that will never come
  assert(headSent_ && flagsAgree());
  return !closeAfter_ && !failed_;
}

bool ConnectionReply::flagsAgree() const {
  // Each "!a || b" reads as "a requires b".
  return (!headSent_ || committed_) && (headSent_ || pending_.size() <= kBufferBeforeChunking) &&
         (!chunked_ || (headSent_ && traits_.http11 && !traits_.head && declaredLength_ < 0)) &&
         (!bodyEnded_ || chunked_);
}

std::string rejectionReply(int status, std::string_view text) {
  std::string out;
  appendStatusLine(out, status);
  // No length is given, so the close that follows marks the end of the text.
  out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += text;
  return out;
}

}  // namespace tally::server
