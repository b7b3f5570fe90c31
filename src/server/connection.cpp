#include "server/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/context/detail/exception.hpp>
#include <optional>

#include "frame/console.h"
#include "frame/context.h"
#include "frame/headers.h"
#include "server/connection_reply.h"
#include "server/request_reader.h"
#include "server/socket_io.h"
#include "util/clock.h"

namespace tally::server {

namespace {

using frame::equalsIgnoreCase;
using frame::hasToken;

// Unread request body the server reads and drops to keep a connection.
constexpr std::uint64_t kMaxDiscardBytes = 256 << 10;
// Body an OPTIONS * request may carry before the connection closes.
constexpr std::size_t kMaxOptionsBody = 4 << 10;
// Storage a connection keeps while it serves; a larger head's is given back.
constexpr std::size_t kKeptStorage = 64 << 10;

void warnSemicolon(frame::Console& console) {
  console.err(util::formatLocalTime(std::chrono::system_clock::now()) +
              " http: URL query contains semicolon, which is no longer a supported separator; "
              "parts of the query may be stripped when parsed\n");
}

// How a burst of requests on one coroutine ended.
enum class BurstEnd {
  idle,    // nothing more waiting: the connection waits without a coroutine
  close,   // the connection ends
  linger,  // the connection ends after its unread bytes have been drained
};

class Connection {
 public:
  Connection(Loop& loop, const ConnectionSetup& setup, int fd, std::string local,
             std::string remote, ConnectionRegistry::Entry slot, std::vector<std::string>* answered)
      : loop_(loop),
        setup_(setup),
        fd_(fd),
        local_(std::move(local)),
        remote_(std::move(remote)),
        slot_(slot),
        answered_(answered),
        watch_(std::make_unique<Loop::Watch>(loop, fd)),
        headDeadline_(std::chrono::steady_clock::now() + setup.limits.headTimeout) {}

  // A coroutine that serves until the connection goes idle or ends.
  void serveBurst();
  // Starts serveBurst() on a coroutine of its own, or ends the connection
  // when none can be had.
  void spawnBurst();

 private:
  BurstEnd serveRequests();
  // With no coroutine: waits for the next request's first bytes.
  void awaitNext();
  void lingeringClose();
  // Gives the connection's place under the cap back, once.
  void leaveRegistry();
  // Closes the socket and deletes the connection.
  void end();

  bool registered() const { return setup_.registry != nullptr; }

  Loop& loop_;
  const ConnectionSetup& setup_;
  const int fd_;
  const std::string local_;
  const std::string remote_;
  const ConnectionRegistry::Entry slot_;
  std::vector<std::string>* const answered_;
  std::unique_ptr<Loop::Watch> watch_;
  SteadyTime headDeadline_;
  bool left_ = false;
};

void Connection::serveBurst() {
  Loop::useWatch(watch_.get());
  BurstEnd how = BurstEnd::close;
  // Nothing may leave the coroutine: an exception here would end the process.
  try {
    how = serveRequests();
  } catch (const boost::context::detail::forced_unwind&) {
    throw;  // the coroutine's stack is being unwound; not a failure
  } catch (const std::exception& e) {
    reportEscaped(setup_.engine.console(), e.what());
  } catch (...) {
    reportEscaped(setup_.engine.console(), "unknown exception");
  }
  if (how == BurstEnd::idle) return awaitNext();
  if (how == BurstEnd::linger) {
    // A closing connection no longer holds a place under the cap: the
    // drain may take its whole time when the peer sends nothing more.
    leaveRegistry();
    lingeringClose();
  }
  ::shutdown(fd_, SHUT_WR);
  end();
}

void Connection::spawnBurst() {
  if (loop_.spawn([this] { serveBurst(); })) return;
  reportEscaped(setup_.engine.console(), "no stack for the connection's coroutine");
  end();
}

void Connection::awaitNext() {
  if (registered() && !setup_.registry->markIdle(*slot_)) return end();
  watch_->whenReadable(headDeadline_, [this](bool ready) {
    if (!ready || (registered() && !setup_.registry->markHead(*slot_))) return end();
    spawnBurst();
  });
}

void Connection::lingeringClose() {
  ::shutdown(fd_, SHUT_WR);
  const SteadyTime until = std::chrono::steady_clock::now() + kLingerTime;
  char scratch[16 << 10];
  std::size_t dropped = 0;
  // Reads no further than one byte past the limit: a peer that ends its
  // stream within it is closed cleanly, one that sends more is not waited for.
  while (dropped <= kLingerBytes) {
    const std::size_t want = std::min(sizeof scratch, kLingerBytes + 1 - dropped);
    const ssize_t n = ::recv(fd_, scratch, want, MSG_DONTWAIT);
    if (n > 0) {
      dropped += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && util::awaitFd(fd_, POLLIN, until))
      continue;
    break;
  }
}

void Connection::leaveRegistry() {
  if (!registered() || left_) return;
  left_ = true;
  setup_.registry->leave(slot_);
}

void Connection::end() {
  watch_.reset();
  leaveRegistry();
  ::close(fd_);
  delete this;
}

BurstEnd Connection::serveRequests() {
  const ServerLimits& limits = setup_.limits;
  SocketTransport transport(fd_, local_, remote_, limits.writeTimeout);
  InputBuffer in(kMaxHeadBytes, kKeptStorage, setup_.memory);
  RequestReader reader(fd_, in);
  frame::Request req;
  frame::Context ctx(setup_.engine.console());
  ConnectionRegistry* const registry = setup_.registry;

  while (true) {
    std::size_t headBytes = 0;
    const HeadResult head = reader.readHead(req, headDeadline_, headBytes);
    if (head == HeadResult::closed) return BurstEnd::close;
    if (registry != nullptr && !registry->markBusy(*slot_)) return BurstEnd::close;
    if (head != HeadResult::ready) {
      const std::string refusal =
          head == HeadResult::tooLarge ? rejectionReply(431, "431 Request Header Fields Too Large")
          : head == HeadResult::overBudget ? rejectionReply(503, "503 Service Unavailable")
                                           : rejectionReply(400, "400 Bad Request");
      (void)transport.writeRaw(refusal);
      if (answered_) answered_->emplace_back();
      return BurstEnd::linger;
    }
    in.releaseIfLarge();
    if (auto rejected = reader.checkHead(req)) {
      (void)transport.writeRaw(rejectionReply(rejected->status, rejected->text));
      if (answered_) answered_->emplace_back();
      return BurstEnd::linger;
    }
    req.remoteAddr = remote_;
    if (setup_.hook && *setup_.hook) (*setup_.hook)(req);

    const auto connection = req.headers.get("Connection");
    const auto expect = req.headers.get("Expect");
    const bool expectContinue =
        req.versionMinor >= 1 && expect && equalsIgnoreCase(*expect, "100-continue");
    reader.startBody(
        transport, expectContinue,
        {limits.bodyTimeout, setup_.memory, limits.bodyRateGrace, limits.minBodyBytesPerSecond});
    req.body = &reader;

    ReplyTraits traits;
    traits.head = req.method == "HEAD";
    traits.http11 = req.versionMinor >= 1;
    traits.wantsClose = connection && hasToken(*connection, "close");
    // An HTTP/1.0 peer that sends a transfer coding may frame its messages
    // otherwise than Beast read them: nothing after this one is trusted.
    traits.wants10KeepAlive = req.versionMinor == 0 && req.transferEncoding.empty() && connection &&
                              hasToken(*connection, "keep-alive");

    auto settle = [&reader] {
      if (reader.done()) return true;
      // A client still waiting for "100 Continue" may send the body or the
      // next request: the connection cannot be trusted after this reply.
      if (reader.continuePending()) return false;
      if (const auto left = reader.knownRemaining(); left && *left >= kMaxDiscardBytes)
        return false;
      return reader.discard(kMaxDiscardBytes);
    };
    ConnectionReply reply(transport, traits, settle);

    if (req.method == "OPTIONS" && req.target == "*") {
      frame::Headers h;
      h.set("Content-Length", "0");
      if (!reader.discard(kMaxOptionsBody)) h.set("Connection", "close");
      reply.commitHead(200, h);
    } else {
      ctx.reset(req, reply);
      setup_.engine.handle(ctx);
      if (req.rawQuery.find(';') != std::string::npos) warnSemicolon(setup_.engine.console());
    }
    const bool keep = reply.finish();
    reader.finishRequest();
    if (answered_) answered_->push_back(req.method);
    const bool unread = in.size() > 0 || !reader.done();
    req.body = nullptr;
    if (!keep) return unread ? BurstEnd::linger : BurstEnd::close;
    headDeadline_ = std::chrono::steady_clock::now() + limits.headTimeout;
    // A very large head's storage goes back before the next request.
    if (headBytes > kKeptStorage) req = frame::Request();
    if (in.size() == 0) {
      // Drained to the end before the connection waits without a
      // coroutine: the loop sees only bytes that arrive after this.
      const ssize_t got = in.fillNow(fd_);
      if (got == 0) return BurstEnd::close;
      if (got < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? BurstEnd::idle : BurstEnd::close;
    }
    if (registry != nullptr && !registry->markHead(*slot_)) return BurstEnd::close;
  }
}

}  // namespace

void reportEscaped(frame::Console& console, const char* what) noexcept {
  // Building the line may fail too (no memory): then nothing is written.
  try {
    console.err(std::string(frame::kDebugTag) +
                "[ERROR] connection ended by an unexpected failure: " + what + "\n");
  } catch (...) {
  }
}

void startConnection(Loop& loop, const ConnectionSetup& setup, int fd, std::string local,
                     std::string remote, ConnectionRegistry::Entry slot,
                     std::vector<std::string>* answered) noexcept {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  Connection* conn = nullptr;
  try {
    conn = new Connection(loop, setup, fd, std::move(local), std::move(remote), slot, answered);
  } catch (const std::exception& e) {
    // No memory, or the loop cannot watch the socket: this connection only.
    if (setup.registry != nullptr) setup.registry->leave(slot);
    ::close(fd);
    reportEscaped(setup.engine.console(), e.what());
    return;
  }
  conn->spawnBurst();
}

}  // namespace tally::server
