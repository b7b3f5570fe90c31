// The HTTP/1.x connection loop: the one translation unit that includes Beast.
// Beast's basic_parser reads the request framing (head limit, chunked
// decoding) and hands each element to RequestParser, which writes it straight
// into the connection's Request; the reply framing is ConnectionReply's;
// what a request means is the engine's.
//
// A connection's life, and the limits that end it:
//   awaiting head  -- from the accept or the end of the previous reply; the
//                     whole head within headTimeout, or closed silently.
//                     After a reply with nothing pipelined the connection is
//                     idle, and the accept loop may close it for a new one.
//   serving        -- the engine runs; body bytes are read as the handler
//                     asks, each within bodyTimeout; every write must make
//                     progress within writeTimeout.
//   settled        -- the reply ended: back to awaiting head, or closed.
// Anything that escapes serving ends that connection only, with one line on
// standard error.

#include "frame/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "frame/connection_registry.h"
#include "frame/connection_reply.h"
#include "frame/context.h"
#include "frame/request_target.h"
#include "frame/socket_io.h"
#include "util/clock.h"
#include "util/error.h"

namespace tally::frame {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Request line and header fields together.
constexpr std::uint32_t kMaxHeadBytes = (1u << 20) + 4096;
// Trailer fields of a chunked body, each counted as its name, its value and
// the four bytes around them (": " and the line end). Over it the body fails
// and the connection closes after the reply.
constexpr std::size_t kMaxTrailerBytes = kMaxHeadBytes;
// Body lengths are signed 64-bit counts everywhere in the service: a
// declared length or a chunk beyond that is refused before any of it is
// read.
constexpr std::uint64_t kMaxBodyBytes = std::numeric_limits<std::int64_t>::max();
// Unread request body the server reads and drops to keep a connection.
constexpr std::uint64_t kMaxDiscardBytes = 256 << 10;
// Body an OPTIONS * request may carry before the connection closes.
constexpr std::size_t kMaxOptionsBody = 4 << 10;
// Storage a connection keeps between requests; a larger head's is given back.
constexpr std::size_t kKeptStorage = 64 << 10;
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's redzones need room; the release build keeps idle
// connections cheap.
constexpr std::size_t kConnectionStack = 1024 << 10;
#else
constexpr std::size_t kConnectionStack = 256 << 10;
#endif

std::string endpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
}

// Beast's parser with the request kept in our own storage: the request line
// and every field go straight into `req`, each of any size within the head
// budget; body bytes go into the buffer the current read supplies; trailer
// fields are counted against their own budget and dropped.
class RequestParser : public http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {
    header_limit(kMaxHeadBytes);
    body_limit(boost::none);
    req_.host.clear();
    req_.transferEncoding.clear();
    req_.headers.clear();
  }

  int hosts() const { return hosts_; }
  bool hasLength() const { return hasLength_; }

  // Where body bytes go until the next setOutput().
  void setOutput(char* buf, std::size_t n) {
    out_ = buf;
    room_ = n;
    got_ = 0;
  }
  std::size_t got() const { return got_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, boost::system::error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.versionMajor = version / 10;
    req_.versionMinor = version % 10;
  }

  void on_response_impl(int, beast::string_view, int, boost::system::error_code& ec) override {
    ec = http::error::bad_version;
  }

  void on_field_impl(http::field, beast::string_view nameText, beast::string_view valueText,
                     boost::system::error_code& ec) override {
    const std::string_view name(nameText.data(), nameText.size());
    const std::string_view value(valueText.data(), valueText.size());
    if (is_header_done()) {
      trailerBytes_ += name.size() + value.size() + 4;
      if (trailerBytes_ > kMaxTrailerBytes) ec = http::error::header_limit;
      return;
    }
    if (equalsIgnoreCase(name, "Host")) {
      if (hosts_++ == 0) req_.host.assign(value);
      return;
    }
    if (equalsIgnoreCase(name, "Transfer-Encoding")) {
      for (const std::string_view coding : splitList(value))
        req_.transferEncoding.emplace_back(coding);
      return;
    }
    if (equalsIgnoreCase(name, "Content-Length")) hasLength_ = true;
    req_.headers.add(name, value);
  }

  void on_header_impl(boost::system::error_code&) override {}

  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::system::error_code& ec) override {
    if (length && *length > kMaxBodyBytes) ec = http::error::body_limit;
  }

  std::size_t on_body_impl(beast::string_view body, boost::system::error_code& ec) override {
    return take(body, ec);
  }

  void on_chunk_header_impl(std::uint64_t size, beast::string_view,
                            boost::system::error_code& ec) override {
    if (size > kMaxBodyBytes - chunked_) {
      ec = http::error::body_limit;
      return;
    }
    chunked_ += size;
  }

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 boost::system::error_code& ec) override {
    return take(body, ec);
  }

  void on_finish_impl(boost::system::error_code&) override {}

  std::size_t take(beast::string_view body, boost::system::error_code& ec) {
    if (room_ == 0) {
      ec = http::error::need_buffer;
      return 0;
    }
    const std::size_t n = std::min(room_, body.size());
    std::memcpy(out_ + got_, body.data(), n);
    got_ += n;
    room_ -= n;
    return n;
  }

  Request& req_;
  int hosts_ = 0;
  bool hasLength_ = false;
  std::size_t trailerBytes_ = 0;
  std::uint64_t chunked_ = 0;
  char* out_ = nullptr;
  std::size_t room_ = 0;
  std::size_t got_ = 0;
};

// Whether `data` holds an LF that no CR comes before, from `checked` on;
// `checked` moves past what was read, so that a line that arrives a byte at
// a time is read once. Beast's parser passes over a bare LF while it looks
// for the CRLF that ends a head or a chunk line: without this, a peer that
// ends its lines with LF alone waits for a time limit instead of its 400.
bool bareLineFeedIn(std::string_view data, std::size_t& checked) {
  for (std::size_t i = checked; i < data.size(); ++i)
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) return true;
  checked = data.size();
  return false;
}

// How reading the head ended.
enum class HeadResult { ready, closed, tooLarge, malformed };

// `headBytes` counts what the parser took.
HeadResult readHead(int fd, InputBuffer& in, RequestParser& parser, SteadyTime deadline,
                    std::size_t& headBytes) {
  headBytes = 0;
  std::size_t checked = 0;
  while (true) {
    if (in.size() > 0) {
      boost::system::error_code ec;
      const std::size_t used = parser.put(asio::buffer(in.data().data(), in.size()), ec);
      in.consume(used);
      headBytes += used;
      if (used > 0) checked = 0;
      if (!ec && parser.is_header_done())
        return headBytes > kMaxHeadBytes ? HeadResult::tooLarge : HeadResult::ready;
      if (ec == http::error::header_limit) return HeadResult::tooLarge;
      if (ec && ec != http::error::need_more) return HeadResult::malformed;
      // All that is buffered is the head still to end.
      if (bareLineFeedIn(in.data(), checked)) return HeadResult::malformed;
      if (in.size() > kMaxHeadBytes) return HeadResult::tooLarge;
    }
    // The peer that sends nothing, or too slowly, never became a request.
    if (in.fill(fd, deadline) <= 0) return HeadResult::closed;
  }
}

// The body of the request being served, read from the parser on demand.
class ParserBody : public BodyReader {
 public:
  ParserBody(int fd, InputBuffer& in, RequestParser& parser, SocketTransport& transport,
             bool expectContinue, std::chrono::milliseconds timeout)
      : fd_(fd),
        in_(in),
        parser_(parser),
        transport_(transport),
        expectContinue_(expectContinue),
        timeout_(timeout) {}

  std::expected<std::size_t, util::Error> read(char* buf, std::size_t n) override {
    if (n == 0 || parser_.is_done()) return 0;
    if (failed_) return std::unexpected(*failed_);
    if (expectContinue_ && !continueSent_) {
      continueSent_ = true;
      if (auto r = transport_.writeRaw("HTTP/1.1 100 Continue\r\n\r\n"); !r) return fail(r.error());
    }
    parser_.setOutput(buf, n);
    while (true) {
      if (in_.size() > 0) {
        boost::system::error_code ec;
        const std::size_t used = parser_.put(asio::buffer(in_.data().data(), in_.size()), ec);
        in_.consume(used);
        if (used > 0) lineChecked_ = 0;
        if (ec == http::error::need_buffer) ec = {};
        if (ec && ec != http::error::need_more) return fail(util::Error{parseErrorText(ec)});
        if (parser_.got() > 0 || parser_.is_done()) return parser_.got();
        // Only a chunk line or the trailer is waiting whole in the buffer.
        if (ec == http::error::need_more && in_.size() > kMaxTrailerBytes + InputBuffer::kReadChunk)
          return fail(util::Error{"http: chunk line or trailer too large"});
        if (ec == http::error::need_more && bareLineFeedIn(in_.data(), lineChecked_))
          return fail(util::Error{parseErrorText(http::error::bad_line_ending)});
      }
      const ssize_t got = in_.fill(fd_, std::chrono::steady_clock::now() + timeout_);
      if (got == InputBuffer::kTimedOut) return fail(util::Error{"i/o timeout"});
      if (got == 0) return fail(util::Error{"unexpected EOF"});
      if (got < 0) return fail(util::Error{util::systemErrorText(errno), errno, true});
    }
  }

  bool done() const { return parser_.is_done(); }
  bool continuePending() const { return expectContinue_ && !continueSent_; }
  std::optional<std::uint64_t> knownRemaining() const {
    const auto left = parser_.content_length_remaining();
    return left ? std::optional<std::uint64_t>(*left) : std::nullopt;
  }

  // Reads and drops up to `limit` bytes; true when the body ended within them.
  // Not inlined: its buffer would otherwise widen the connection loop's
  // frame, which an idle connection keeps resident.
  [[gnu::noinline]] bool discard(std::uint64_t limit) {
    char scratch[8192];
    std::uint64_t total = 0;
    while (!done()) {
      auto r = read(scratch, sizeof scratch);
      if (!r) return false;
      total += *r;
      if (total > limit) return false;
    }
    return true;
  }

 private:
  static std::string parseErrorText(const boost::system::error_code& ec) {
    if (ec == http::error::body_limit) return "http: chunk size beyond any body";
    if (ec == http::error::header_limit) return "http: trailer too large";
    return util::lowerFirst(ec.message());
  }

  std::unexpected<util::Error> fail(util::Error e) {
    failed_ = e;
    return std::unexpected(std::move(e));
  }

  int fd_;
  InputBuffer& in_;
  RequestParser& parser_;
  SocketTransport& transport_;
  bool expectContinue_;
  bool continueSent_ = false;
  std::chrono::milliseconds timeout_;
  std::optional<util::Error> failed_;
  // Bytes of the chunk line waiting in the buffer already read for a bare LF.
  std::size_t lineChecked_ = 0;
};

// The status and text of the rejection for a head the server will not serve.
struct Rejection {
  int status;
  std::string text;
};

std::optional<Rejection> checkHead(const RequestParser& parser, Request& req) {
  if (req.versionMajor != 1 || req.versionMinor > 1)
    return Rejection{505, "505 HTTP Version Not Supported"};
  if (parser.hosts() > 1) return Rejection{400, "400 Bad Request: too many Host headers"};
  if (parser.hosts() == 0 && req.versionMinor == 1)
    return Rejection{400, "400 Bad Request: missing required Host header"};
  if (!req.transferEncoding.empty()) {
    if (req.transferEncoding.size() != 1 || !equalsIgnoreCase(req.transferEncoding[0], "chunked"))
      return Rejection{501, "Unsupported transfer encoding"};
    // A length beside chunked coding is how requests are smuggled.
    if (parser.hasLength())
      return Rejection{400, "400 Bad Request: Content-Length with Transfer-Encoding"};
  }
  const std::string host = req.host;
  if (auto r = parseRequestTarget(req.method, req.target, req); !r)
    return Rejection{400, "400 Bad Request: " + r.error().text};
  if (req.host.empty()) req.host = host;
  return std::nullopt;
}

void warnSemicolon(Console& console) {
  console.err(util::formatLocalTime(std::chrono::system_clock::now()) +
              " http: URL query contains semicolon, which is no longer a supported separator; "
              "parts of the query may be stripped when parsed\n");
}

// One line on standard error for a failure that escaped a connection or the
// accept loop. Building it may fail too (no memory): then nothing is written.
void reportEscaped(Console& console, const char* what) noexcept {
  try {
    console.err(std::string(kDebugTag) +
                "[ERROR] connection ended by an unexpected failure: " + what + "\n");
  } catch (...) {
  }
}

}  // namespace

// The listening socket, and the live connections, kept so that the accept
// loop can hold the cap and a server that is stopped (in tests) can end them
// and wait for their threads.
struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  ConnectionRegistry connections;
};

HttpServer::HttpServer(const Engine& engine) : engine_(engine) {}

HttpServer::~HttpServer() {
  if (impl_) impl_->connections.awaitEmpty();
}

std::expected<void, util::Error> HttpServer::listen(const std::string& address) {
  const auto fail = [&](const std::string& what, const boost::system::error_code& ec) {
    return std::unexpected(util::Error{
        "listen tcp " + address + ": " + what + util::lowerFirst(ec.message()), ec.value()});
  };
  const auto colon = address.rfind(':');
  if (colon == std::string::npos)
    return std::unexpected(util::Error{"listen tcp " + address + ": missing port in address"});
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  impl_ = std::make_unique<Impl>();
  boost::system::error_code ec;
  tcp::resolver resolver(impl_->io);
  const auto results =
      resolver.resolve(host.empty() ? "0.0.0.0" : host, port, tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return fail("lookup: ", ec);
  const tcp::endpoint ep = results.begin()->endpoint();
  auto& acc = impl_->acceptor;
  if (acc.open(ep.protocol(), ec)) return fail("socket: ", ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (acc.bind(ep, ec)) return fail("bind: ", ec);
  if (acc.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen: ", ec);
  return {};
}

unsigned short HttpServer::port() const {
  boost::system::error_code ec;
  return impl_ ? impl_->acceptor.local_endpoint(ec).port() : 0;
}

namespace {

// An idle keep-alive connection should cost little memory. When no next
// request has come within a short while, the stack pages that the last
// request used below the frames now live go back to the system (they fault
// in again, zeroed, when the next request needs them). A busy connection
// never waits that long and never pays for it.
constexpr int kIdleAfterMs = 50;
// Left in place below this function's own frame, for the system call that
// releases the rest.
constexpr std::uintptr_t kStackKept = 512;

// Never inlined: its own frame is the deepest live one, so everything more
// than kStackKept below it is free.
[[gnu::noinline]] void releaseUnusedStack() {
  const char here = 0;
  const auto frame = reinterpret_cast<std::uintptr_t>(&here);
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  std::size_t size = 0;
  const bool known = pthread_attr_getstack(&attr, &base, &size) == 0;
  pthread_attr_destroy(&attr);
  if (!known) return;
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t low = (reinterpret_cast<std::uintptr_t>(base) + page - 1) & ~(page - 1);
  if (frame < low + kStackKept) return;
  const std::uintptr_t high = (frame - kStackKept) & ~(page - 1);
  if (high > low) ::madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
}

// What a connection is served with.
struct ConnectionSetup {
  const Engine& engine;
  const ServerLimits& limits;
  const HttpServer::RequestHook* hook = nullptr;
  HttpServer::Impl* server = nullptr;  // null for serveConnected()
  ConnectionRegistry::Slot* slot = nullptr;
};

// Waits for the next request after a reply; false when the connection is to
// end (the peer sent nothing in time, or the accept loop closed it to make
// room).
bool awaitNextRequest(int fd, const InputBuffer& in, const ConnectionSetup& setup,
                      SteadyTime deadline) {
  if (in.size() > 0) return true;  // a pipelined request is already here
  if (setup.server) setup.server->connections.markIdle(*setup.slot);
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, std::min(kIdleAfterMs, millisLeft(deadline))) == 0) {
    releaseUnusedStack();
    if (!awaitReadable(fd, deadline)) return false;
  }
  return !setup.server || ConnectionRegistry::markBusy(*setup.slot);
}

// Serves one connection until the peer closes it, a reply ends it or a
// time limit passes. Gives the methods of the requests answered.
void serveConnection(const ConnectionSetup& setup, int fd, const std::string& local,
                     const std::string& remote, std::vector<std::string>* answered) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const auto writeTimeout =
      std::chrono::duration_cast<std::chrono::microseconds>(setup.limits.writeTimeout);
  const timeval tv{static_cast<time_t>(writeTimeout.count() / 1000000),
                   static_cast<suseconds_t>(writeTimeout.count() % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  SocketTransport transport(fd, local, remote);
  InputBuffer in(kMaxHeadBytes, kKeptStorage);
  Request req;
  Context ctx(setup.engine.console());
  bool first = true;

  while (true) {
    const SteadyTime deadline = std::chrono::steady_clock::now() + setup.limits.headTimeout;
    if (!first && !awaitNextRequest(fd, in, setup, deadline)) break;
    first = false;
    RequestParser parser(req);
    std::size_t headBytes = 0;
    const HeadResult head = readHead(fd, in, parser, deadline, headBytes);
    if (head == HeadResult::closed) break;
    if (head != HeadResult::ready) {
      const bool tooLarge = head == HeadResult::tooLarge;
      (void)transport.writeRaw(tooLarge ? rejectionReply(431, "431 Request Header Fields Too Large")
                                        : rejectionReply(400, "400 Bad Request"));
      if (answered) answered->emplace_back();
      break;
    }
    in.releaseIfLarge();
    parser.eager(true);
    if (auto rejected = checkHead(parser, req)) {
      (void)transport.writeRaw(rejectionReply(rejected->status, rejected->text));
      if (answered) answered->emplace_back();
      break;
    }
    req.remoteAddr = remote;
    if (setup.hook && *setup.hook) (*setup.hook)(req);

    const auto connection = req.headers.get("Connection");
    const auto expect = req.headers.get("Expect");
    const bool expectContinue =
        req.versionMinor >= 1 && expect && equalsIgnoreCase(*expect, "100-continue");
    ParserBody body(fd, in, parser, transport, expectContinue, setup.limits.bodyTimeout);
    req.body = &body;

    ReplyTraits traits;
    traits.head = req.method == "HEAD";
    traits.http11 = req.versionMinor >= 1;
    traits.wantsClose = connection && hasToken(*connection, "close");
    // An HTTP/1.0 peer that sends a transfer coding may frame its messages
    // otherwise than Beast read them: nothing after this one is trusted.
    traits.wants10KeepAlive = req.versionMinor == 0 && req.transferEncoding.empty() && connection &&
                              hasToken(*connection, "keep-alive");

    auto settle = [&body] {
      if (body.done()) return true;
      // A client still waiting for "100 Continue" may send the body or the
      // next request: the connection cannot be trusted after this reply.
      if (body.continuePending()) return false;
      if (const auto left = body.knownRemaining(); left && *left >= kMaxDiscardBytes) return false;
      return body.discard(kMaxDiscardBytes);
    };
    ConnectionReply reply(transport, traits, settle);

    if (req.method == "OPTIONS" && req.target == "*") {
      Headers h;
      h.set("Content-Length", "0");
      if (!body.discard(kMaxOptionsBody)) h.set("Connection", "close");
      reply.commitHead(200, h);
    } else {
      ctx.reset(req, reply);
      setup.engine.handle(ctx);
      if (req.rawQuery.find(';') != std::string::npos) warnSemicolon(setup.engine.console());
    }
    const bool keep = reply.finish();
    if (answered) answered->push_back(req.method);
    if (!keep) break;
    req.body = nullptr;
    // A very large head's storage goes back before the connection idles.
    if (headBytes > kKeptStorage) req = Request();
  }
  ::shutdown(fd, SHUT_WR);
}

struct ConnectionJob {
  ConnectionSetup setup;
  ConnectionRegistry::Entry slot;
  int fd;
  std::string local;
  std::string remote;
};

void* connectionThread(void* arg) {
  std::unique_ptr<ConnectionJob> job(static_cast<ConnectionJob*>(arg));
  // Nothing may leave this thread: an exception here would end the process.
  try {
    serveConnection(job->setup, job->fd, job->local, job->remote, nullptr);
  } catch (const std::exception& e) {
    reportEscaped(job->setup.engine.console(), e.what());
  } catch (...) {
    reportEscaped(job->setup.engine.console(), "unknown exception");
  }
  // Out of the idle state before the descriptor goes, so that the accept
  // loop never shuts down a number a new connection may already hold.
  (void)ConnectionRegistry::markBusy(*job->slot);
  ::close(job->fd);
  job->setup.server->connections.leave(job->slot);
  return nullptr;
}

std::string delayText(std::chrono::milliseconds d) {
  return d.count() >= 1000 ? std::to_string(d.count() / 1000) + "s"
                           : std::to_string(d.count()) + "ms";
}

}  // namespace

std::vector<std::string> HttpServer::serveConnected(const Engine& engine, int fd,
                                                    const std::string& remote) {
  const ServerLimits limits;
  const ConnectionSetup setup{engine, limits};
  std::vector<std::string> answered;
  try {
    serveConnection(setup, fd, "127.0.0.1:8080", remote, &answered);
  } catch (const std::exception& e) {
    reportEscaped(engine.console(), e.what());
  } catch (...) {
    reportEscaped(engine.console(), "unknown exception");
  }
  ::close(fd);
  return answered;
}

void HttpServer::stop() {
  stopping_ = true;
  // Wakes a thread blocked in accept(), and ends the connections' reads.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->connections.shutdownAll();
}

void HttpServer::serve() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConnectionStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  impl_->connections.setCap(fittedConnectionCap(limits_.maxConnections));

  std::chrono::milliseconds delay{0};
  SteadyTime lastRefusal{};
  bool refusedBefore = false;
  while (!stopping_) {
    // Nothing may leave the accept loop either: a failure costs at most the
    // connection being accepted.
    try {
      boost::system::error_code ec;
      tcp::socket socket(impl_->io);
      impl_->acceptor.accept(socket, ec);
      if (stopping_) break;
      if (ec) {
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : delay * 2;
        if (delay > std::chrono::seconds(1)) delay = std::chrono::seconds(1);
        boost::system::error_code lec;
        const auto local = impl_->acceptor.local_endpoint(lec);
        engine_.console().err(util::formatLocalTime(std::chrono::system_clock::now()) +
                              " http: Accept error: accept tcp " + endpointText(local) +
                              ": accept4: " + util::lowerFirst(ec.message()) + "; retrying in " +
                              delayText(delay) + "\n");
        std::this_thread::sleep_for(delay);
        continue;
      }
      delay = std::chrono::milliseconds(0);
      // The connection after this one waits in the backlog until this one
      // has its place.
      impl_->connections.awaitRoom(stopping_);
      if (stopping_) break;
      const auto remoteEp = socket.remote_endpoint(ec);
      std::string remote = ec ? std::string() : endpointText(remoteEp);
      const auto localEp = socket.local_endpoint(ec);
      std::string local = ec ? std::string() : endpointText(localEp);
      auto job = std::make_unique<ConnectionJob>(
          ConnectionJob{{engine_, limits_, &hook_, impl_.get(), nullptr},
                        {},
                        socket.native_handle(),
                        std::move(local),
                        std::move(remote)});
      job->slot = impl_->connections.enter(job->fd);
      job->setup.slot = &*job->slot;
      // From here on nothing throws; the socket's descriptor is the thread's.
      const int fd = socket.release(ec);
      pthread_t thread;
      if (const int err = threadStart_(&thread, &attr, connectionThread, job.get()); err != 0) {
        // No thread, no service: the peer sees the connection close.
        const auto slot = job->slot;
        job.reset();
        ::close(fd);
        impl_->connections.leave(slot);
        const auto now = std::chrono::steady_clock::now();
        if (!refusedBefore || now - lastRefusal >= std::chrono::seconds(1)) {
          refusedBefore = true;
          lastRefusal = now;
          engine_.console().err(util::formatLocalTime(std::chrono::system_clock::now()) +
                                " http: cannot start a thread for a connection: " +
                                util::systemErrorText(err) + "; closing it\n");
        }
        continue;
      }
      (void)job.release();  // the thread owns it now
    } catch (const std::exception& e) {
      reportEscaped(engine_.console(), e.what());
    } catch (...) {
      reportEscaped(engine_.console(), "unknown exception");
    }
  }
  pthread_attr_destroy(&attr);
}

}  // namespace tally::frame
