// The HTTP/1.x connection loop: the one translation unit that includes Beast.
// Beast's parser reads the request framing (head limit, chunked decoding);
// the reply framing is ConnectionReply's; what a request means is the
// engine's.

#include "frame/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <set>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include "frame/connection_reply.h"
#include "frame/context.h"
#include "frame/request_target.h"
#include "util/clock.h"

namespace tally::frame {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Request line and header fields together.
constexpr std::uint32_t kMaxHeadBytes = (1u << 20) + 4096;
// Unread request body the server reads and drops to keep a connection.
constexpr std::uint64_t kMaxDiscardBytes = 256 << 10;
// Body an OPTIONS * request may carry before the connection closes.
constexpr std::size_t kMaxOptionsBody = 4 << 10;
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's redzones need room; the release build keeps idle
// connections cheap.
constexpr std::size_t kConnectionStack = 1024 << 10;
#else
constexpr std::size_t kConnectionStack = 256 << 10;
#endif

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string endpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
}

class SocketTransport : public Transport {
 public:
  SocketTransport(tcp::socket& socket, std::string local, std::string remote)
      : socket_(socket), local_(std::move(local)), remote_(std::move(remote)) {}

  std::expected<void, util::Error> writeAll(std::span<const std::string_view> pieces) override {
    std::array<asio::const_buffer, 8> buffers;
    std::size_t n = 0;
    for (const std::string_view p : pieces)
      if (!p.empty() && n < buffers.size()) buffers[n++] = asio::buffer(p.data(), p.size());
    boost::system::error_code ec;
    asio::write(socket_, std::span(buffers.data(), n), ec);
    if (ec) return std::unexpected(writeError(ec));
    return {};
  }

  // The head leaves with MSG_MORE, so that it goes out together with the
  // file's first bytes, which the kernel copies from the page cache itself.
  std::expected<std::int64_t, util::Error> writeFile(std::span<const std::string_view> pieces,
                                                     int fd, std::int64_t offset,
                                                     std::int64_t length) override {
    const int sock = socket_.native_handle();
    std::array<iovec, 8> iov;
    std::size_t n = 0;
    for (const std::string_view p : pieces)
      if (!p.empty() && n < iov.size()) iov[n++] = {const_cast<char*>(p.data()), p.size()};
    std::size_t first = 0;
    while (first < n) {
      msghdr msg{};
      msg.msg_iov = iov.data() + first;
      msg.msg_iovlen = n - first;
      ssize_t sent = ::sendmsg(sock, &msg, MSG_NOSIGNAL | (length > 0 ? MSG_MORE : 0));
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0) return std::unexpected(writeError(errno));
      while (first < n && static_cast<std::size_t>(sent) >= iov[first].iov_len)
        sent -= static_cast<ssize_t>(iov[first++].iov_len);
      if (first < n) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
        iov[first].iov_len -= static_cast<std::size_t>(sent);
      }
    }
    std::int64_t done = 0;
    while (done < length) {
      off_t at = static_cast<off_t>(offset + done);
      const ssize_t sent = ::sendfile(sock, fd, &at, static_cast<std::size_t>(length - done));
      if (sent < 0 && errno == EINTR) continue;
      // A file that cannot be sent this way (or no longer read) ends the
      // body early, as a failed read does.
      if (sent < 0 && (errno == EINVAL || errno == ENOSYS || errno == EIO)) break;
      if (sent < 0) return std::unexpected(writeError(errno));
      if (sent == 0) break;  // the file has become shorter
      done += sent;
    }
    return done;
  }

  std::expected<void, util::Error> writeRaw(std::string_view bytes) {
    const std::array<std::string_view, 1> pieces{bytes};
    return writeAll(pieces);
  }

 private:
  util::Error writeError(const boost::system::error_code& ec) const {
    return util::Error{"write tcp " + local_ + "->" + remote_ + ": write: " +
                           lowerFirst(ec.message()),
                       ec.value(), true};
  }
  util::Error writeError(int err) const {
    return writeError(boost::system::error_code(err, boost::system::system_category()));
  }

  tcp::socket& socket_;
  std::string local_;
  std::string remote_;
};

using Parser = http::request_parser<http::buffer_body>;

// The body of the request being served, read from the parser on demand.
class ParserBody : public BodyReader {
 public:
  ParserBody(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser,
             SocketTransport& transport, bool expectContinue)
      : socket_(socket), buffer_(buffer), parser_(parser), transport_(transport),
        expectContinue_(expectContinue) {}

  std::expected<std::size_t, util::Error> read(char* buf, std::size_t n) override {
    if (n == 0 || parser_.is_done()) return 0;
    if (failed_) return std::unexpected(*failed_);
    if (expectContinue_ && !continueSent_) {
      continueSent_ = true;
      if (auto r = transport_.writeRaw("HTTP/1.1 100 Continue\r\n\r\n"); !r) return fail(r.error());
    }
    while (true) {
      parser_.get().body().data = buf;
      parser_.get().body().size = n;
      boost::system::error_code ec;
      http::read_some(socket_, buffer_, parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      const std::size_t got = n - parser_.get().body().size;
      if (ec) {
        if (ec == http::error::end_of_stream || ec == asio::error::eof ||
            ec == http::error::partial_message)
          return fail(util::Error{"unexpected EOF"});
        return fail(util::Error{lowerFirst(ec.message()), ec.value(), true});
      }
      if (got > 0 || parser_.is_done()) return got;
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
  std::unexpected<util::Error> fail(util::Error e) {
    failed_ = e;
    return std::unexpected(std::move(e));
  }

  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  SocketTransport& transport_;
  bool expectContinue_;
  bool continueSent_ = false;
  std::optional<util::Error> failed_;
};

// Fills `req` from the parsed head. Fails with the status and text of the
// rejection for a head the server will not serve.
struct Rejection {
  int status;
  std::string text;
};

std::optional<Rejection> buildRequest(const Parser::value_type& msg, Request& req) {
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.versionMajor = static_cast<int>(msg.version() / 10);
  req.versionMinor = static_cast<int>(msg.version() % 10);
  req.host.clear();
  req.transferEncoding.clear();
  req.headers.clear();
  if (req.versionMajor != 1 || req.versionMinor > 1)
    return Rejection{505, "505 HTTP Version Not Supported"};

  int hosts = 0;
  bool hasLength = false;
  for (const auto& field : msg) {
    const std::string_view name(field.name_string().data(), field.name_string().size());
    const std::string_view value(field.value().data(), field.value().size());
    if (equalsIgnoreCase(name, "Host")) {
      if (hosts++ == 0) req.host = std::string(value);
      continue;
    }
    if (equalsIgnoreCase(name, "Transfer-Encoding")) {
      for (const std::string_view coding : splitList(value)) req.transferEncoding.emplace_back(coding);
      continue;
    }
    if (equalsIgnoreCase(name, "Content-Length")) hasLength = true;
    req.headers.add(name, value);
  }
  if (hosts > 1) return Rejection{400, "400 Bad Request: too many Host headers"};
  if (hosts == 0 && req.versionMinor == 1)
    return Rejection{400, "400 Bad Request: missing required Host header"};
  if (!req.transferEncoding.empty()) {
    if (req.transferEncoding.size() != 1 || !equalsIgnoreCase(req.transferEncoding[0], "chunked"))
      return Rejection{501, "Unsupported transfer encoding"};
    // A length beside chunked coding is how requests are smuggled.
    if (hasLength) return Rejection{400, "400 Bad Request: Content-Length with Transfer-Encoding"};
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

}  // namespace

// Live connections are counted so that a server that is stopped (in tests)
// can end them and wait for their threads before its sockets' context goes.
struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::mutex mu;
  std::condition_variable idle;
  // Descriptors of the connections being served. A connection leaves after
  // closing its socket, so a new connection may already hold the same number:
  // each leave takes out one entry only.
  std::multiset<int> live;

  void enter(int fd) {
    std::lock_guard lock(mu);
    live.insert(fd);
  }
  void leave(int fd) {
    std::lock_guard lock(mu);
    live.erase(live.find(fd));
    if (live.empty()) idle.notify_all();
  }
};

HttpServer::~HttpServer() {
  if (impl_) {
    std::unique_lock lock(impl_->mu);
    impl_->idle.wait(lock, [this] { return impl_->live.empty(); });
  }
  delete impl_;
}

std::expected<void, util::Error> HttpServer::listen(const std::string& address) {
  const auto fail = [&](const std::string& what, const boost::system::error_code& ec) {
    return std::unexpected(
        util::Error{"listen tcp " + address + ": " + what + lowerFirst(ec.message()), ec.value()});
  };
  const auto colon = address.rfind(':');
  if (colon == std::string::npos)
    return std::unexpected(util::Error{"listen tcp " + address + ": missing port in address"});
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  delete impl_;
  impl_ = new Impl;
  boost::system::error_code ec;
  tcp::resolver resolver(impl_->io);
  const auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                        tcp::resolver::numeric_service, ec);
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

struct ConnectionJob {
  const Engine* engine;
  HttpServer::Impl* server;
  tcp::socket socket;
};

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

void awaitNextRequest(tcp::socket& socket, const beast::flat_buffer& buffer) {
  if (buffer.size() > 0) return;  // a pipelined request is already here
  pollfd ready{socket.native_handle(), POLLIN, 0};
  if (::poll(&ready, 1, kIdleAfterMs) != 0) return;  // data, or an error the read reports
  releaseUnusedStack();
}

// Serves one connection until the peer closes it or a reply ends it.
void serveConnection(const Engine& engine, tcp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  const auto remoteEp = socket.remote_endpoint(ec);
  const std::string remote = ec ? std::string() : endpointText(remoteEp);
  const auto localEp = socket.local_endpoint(ec);
  const std::string local = ec ? std::string() : endpointText(localEp);

  SocketTransport transport(socket, local, remote);
  beast::flat_buffer buffer;
  Request req;
  Context ctx(engine.console());

  while (true) {
    awaitNextRequest(socket, buffer);
    Parser parser;
    parser.header_limit(kMaxHeadBytes);
    parser.body_limit(boost::none);
    http::read_header(socket, buffer, parser, ec);
    if (ec == http::error::header_limit) {
      (void)transport.writeRaw(rejectionReply(431, "431 Request Header Fields Too Large"));
      return;
    }
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec == asio::error::eof || ec == asio::error::connection_reset)
      return;
    if (ec) {
      (void)transport.writeRaw(rejectionReply(400, "400 Bad Request"));
      return;
    }
    if (auto rejected = buildRequest(parser.get(), req)) {
      (void)transport.writeRaw(rejectionReply(rejected->status, rejected->text));
      return;
    }
    req.remoteAddr = remote;

    const auto connection = req.headers.get("Connection");
    const auto expect = req.headers.get("Expect");
    const bool expectContinue =
        req.versionMinor >= 1 && expect && equalsIgnoreCase(*expect, "100-continue");
    ParserBody body(socket, buffer, parser, transport, expectContinue);
    req.body = &body;

    ReplyTraits traits;
    traits.head = req.method == "HEAD";
    traits.http11 = req.versionMinor >= 1;
    traits.wantsClose = connection && hasToken(*connection, "close");
    // An HTTP/1.0 peer that sends a transfer coding may frame its messages
    // otherwise than Beast read them: nothing after this one is trusted.
    traits.wants10KeepAlive = req.versionMinor == 0 && req.transferEncoding.empty() &&
                              connection && hasToken(*connection, "keep-alive");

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
      engine.handle(ctx);
      if (req.rawQuery.find(';') != std::string::npos) warnSemicolon(engine.console());
    }
    if (!reply.finish()) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

void* connectionThread(void* arg) {
  std::unique_ptr<ConnectionJob> job(static_cast<ConnectionJob*>(arg));
  const int fd = job->socket.native_handle();
  serveConnection(*job->engine, job->socket);
  boost::system::error_code ec;
  job->socket.close(ec);
  job->server->leave(fd);
  return nullptr;
}

std::string delayText(std::chrono::milliseconds d) {
  return d.count() >= 1000 ? std::to_string(d.count() / 1000) + "s"
                           : std::to_string(d.count()) + "ms";
}

}  // namespace

void HttpServer::serveConnected(const Engine& engine, int fd) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  if (socket.assign(tcp::v4(), fd, ec)) {
    ::close(fd);
    return;
  }
  serveConnection(engine, socket);
  socket.close(ec);
}

void HttpServer::stop() {
  stopping_ = true;
  // Wakes a thread blocked in accept(), and ends the connections' reads.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  std::lock_guard lock(impl_->mu);
  for (const int fd : impl_->live) ::shutdown(fd, SHUT_RDWR);
}

void HttpServer::serve() {
  // A peer that goes away must show as a failed write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConnectionStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);

  std::chrono::milliseconds delay{0};
  while (true) {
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
                            ": accept4: " + lowerFirst(ec.message()) + "; retrying in " +
                            delayText(delay) + "\n");
      std::this_thread::sleep_for(delay);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    const int fd = socket.native_handle();
    impl_->enter(fd);
    auto* job = new ConnectionJob{&engine_, impl_, std::move(socket)};
    pthread_t thread;
    if (threadStart_(&thread, &attr, connectionThread, job) != 0) {
      // No thread, no service: the peer sees the connection close.
      delete job;
      impl_->leave(fd);
    }
  }
  pthread_attr_destroy(&attr);
}

}  // namespace tally::frame
