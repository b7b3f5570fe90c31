/*
 * Binds a listening socket, then spreads the connections it yields over a set of event loops.
 * listen() comes first; serve() then builds the loops in its own frame, runs the first on the
 * calling thread and the others on threads of their own, and starts the acceptor as a coroutine on
 * the first. Each accepted descriptor gets a registry slot and goes to a loop in turn, where
 * startConnection takes over. stop() reaches a running serve() through the flag, loop list and
 * registry in Impl. serveConnected() bypasses the acceptor and registry and drives one open
 * descriptor on a private loop.
 */
#include "server/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/context/detail/exception.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "frame/console.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/wait.h"

namespace tally::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Descriptors kept for everything but the connections: the listening socket,
// the console, the loops' reactors, the password workers' sockets, and the
// database's three files on each idle pooled connection (about one per
// thread).
std::size_t reservedDescriptors(std::size_t threads) { return 64 + 6 * threads; }

std::string endpointText(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    // The brackets keep the address's own colons apart from the port's: ::1 on port 8080 gives
    // "[::1]:8080".
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// Whole seconds drop their remainder: 640 gives "640ms", 1000 gives "1s".
std::string delayText(std::chrono::milliseconds d) {
  return d.count() >= 1000 ? std::to_string(d.count() / 1000) + "s"
                           : std::to_string(d.count()) + "ms";
}

}  // namespace

std::size_t coresToRunOn() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&set));
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

// The listening socket and, while serve() runs, the loops and the registry.
struct HttpServer::Impl {
  int listenFd = -1;
  std::string listenText;  // "ip:port" of the listening socket
  // Atomic because the acceptor reads it without taking `mu`.
  std::atomic<bool> stopping{false};
  std::mutex mu;  // guards `loops` against stop() from another thread
  // Not owned: serve() holds the loops and empties this list before destroying them.
  std::vector<Loop*> loops;
  ConnectionRegistry connections;

  ~Impl() {
    if (listenFd >= 0) ::close(listenFd);
  }
};

HttpServer::HttpServer(const frame::Engine& engine)
    : engine_(engine), impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() = default;

// Nothing is stored in impl_ until bind and listen have both succeeded, so a failed call leaves
// the server as it was. Failures of those two also carry errno in the error.
std::expected<void, util::Error> HttpServer::listen(const std::string& address) {
  const auto failText = [&](const std::string& what, const std::string& why) {
    return std::unexpected(util::Error{"listen tcp " + address + ": " + what + why});
  };
  // The last colon is the separator, since an IPv6 host has its own: "[::1]:8080" splits into
  // "[::1]" and "8080".
  const auto colon = address.rfind(':');
  if (colon == std::string::npos)
    return std::unexpected(util::Error{"listen tcp " + address + ": missing port in address"});
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  // Never run: the resolver needs a context, but this lookup is synchronous.
  asio::io_context io;
  boost::system::error_code ec;
  tcp::resolver resolver(io);
  // An empty host means every IPv4 address. numeric_service accepts a port number only, not a
  // service name.
  const auto results =
      resolver.resolve(host.empty() ? "0.0.0.0" : host, port, tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return failText("lookup: ", util::lowerFirst(ec.message()));
  const tcp::endpoint ep = results.begin()->endpoint();

  const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failText("socket: ", util::systemErrorText(errno));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    // Saved first, because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(
        util::Error{"listen tcp " + address + ": bind: " + util::systemErrorText(err), err});
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(
        util::Error{"listen tcp " + address + ": listen: " + util::systemErrorText(err), err});
  }
  impl_->listenFd = fd;
  // Read back from the kernel, which chose the port if 0 was asked for.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  impl_->listenText = endpointText(bound);
  return {};
}

unsigned short HttpServer::port() const {
  if (impl_->listenFd < 0) return 0;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return 0;
  return bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
}

namespace {

// The acceptor: a coroutine on the first loop that takes each connection
// once it fits under the cap and hands it to the loops in turn.
void acceptConnections(HttpServer::Impl& server, std::vector<std::unique_ptr<Loop>>& loops,
                       const ConnectionSetup& setup) {
  // Registers the listening socket once, so that awaitFd reuses this watch instead of making one
  // per wait. The watch releases the descriptor at the end without closing it; that is left to
  // Impl.
  Loop::Watch listening(*loops.front(), server.listenFd);
  Loop::useWatch(&listening);
  std::chrono::milliseconds delay{0};
  std::size_t next = 0;
  while (!server.stopping) {
    // Room is made only for a connection that is there: until one is, the
    // connections at the cap are left alone.
    pollfd pending{server.listenFd, POLLIN, 0};
    // The zero timeout keeps the loop's thread from blocking; with nothing pending, only this
    // coroutine sleeps in awaitFd.
    if (::poll(&pending, 1, 0) == 0) {
      (void)util::awaitFd(server.listenFd, POLLIN, std::nullopt);
      continue;
    }
    if (!server.connections.awaitRoom(server.stopping)) break;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(server.listenFd, reinterpret_cast<sockaddr*>(&peer), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Tested before the error, since stop() shuts the listening socket down and the accept then
    // fails. A descriptor that still got through has no owner yet and is closed here.
    if (server.stopping) {
      if (fd >= 0) ::close(fd);
      break;
    }
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
      // Out of descriptors or memory: the accept is retried after a pause
      // that doubles up to a second, while the loops go on serving.
      delay = delay.count() == 0 ? std::chrono::milliseconds(5) : delay * 2;
      // Failures in a row wait 5, 10, 20 and so on to 640 ms; the next doubling, 1280 ms, is cut
      // to 1 s.
      if (delay > std::chrono::seconds(1)) delay = std::chrono::seconds(1);
      setup.engine.console().err(util::formatLocalTime(std::chrono::system_clock::now()) +
                                 " http: Accept error: accept tcp " + server.listenText +
                                 ": accept4: " + util::systemErrorText(err) + "; retrying in " +
                                 delayText(delay) + "\n");
      util::sleepUntil(std::chrono::steady_clock::now() + delay);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    // Nothing may leave the acceptor: a failure costs at most the
    // connection being accepted.
    sockaddr_storage local{};
    // Asked of the connection itself, since a socket listening on all addresses doesn't tell which
    // one the peer reached.
    socklen_t localLen = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen);
    // Declared outside the try so that the handler knows whether a slot was taken.
    std::optional<ConnectionRegistry::Entry> slot;
    try {
      std::string localText = endpointText(local);
      std::string remoteText = endpointText(peer);
      slot = server.connections.enter(fd);
      Loop& loop = *loops[next++ % loops.size()];
      // The acceptor already runs on the first loop's thread and can start the connection
      // directly. Other loops get it posted, because a loop's coroutines and stack cache are used
      // without a lock on its own thread.
      if (&loop == loops.front().get()) {
        startConnection(loop, setup, fd, std::move(localText), std::move(remoteText), *slot,
                        nullptr);
        continue;
      }
      // `loop` and `setup` are captured by reference; both live in serve()'s frame until its
      // threads are joined.
      loop.post([&loop, &setup, fd, entry = *slot, localText = std::move(localText),
                 remoteText = std::move(remoteText)]() mutable {
        startConnection(loop, setup, fd, std::move(localText), std::move(remoteText), entry,
                        nullptr);
      });
    } catch (const std::exception& e) {
      if (slot) server.connections.leave(*slot);
      ::close(fd);
      reportEscaped(setup.engine.console(), e.what());
    }
  }
}

}  // namespace

void HttpServer::serve() {
  const std::size_t count = limits_.loops > 0 ? limits_.loops : coresToRunOn();
  BlockingPool pool(std::max<std::size_t>(2, count / 2));
  std::vector<std::unique_ptr<Loop>> loops;
  for (std::size_t i = 0; i < count; ++i) loops.push_back(std::make_unique<Loop>(pool));
  // With 8 loops the pool has 4 threads, so 64 + 6 * 12 = 136 descriptors are reserved.
  impl_->connections.setCap(fittedConnectionCap(
      limits_.maxConnections, reservedDescriptors(count + std::max<std::size_t>(2, count / 2))));
  RequestMemory memory(fittedRequestMemory(limits_.requestMemory));
  const ConnectionSetup setup{engine_, limits_, &hook_, &memory, &impl_->connections};
  {
    // Checking the flag and publishing the loops under one lock leaves no gap: a stop() either
    // came earlier and is seen here, or comes later and finds every loop.
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    for (auto& loop : loops) impl_->loops.push_back(loop.get());
  }
  // Posted rather than spawned here, because a coroutine starts at once and its waits need what
  // Loop::run() installs on the thread.
  loops.front()->post([&] {
    const bool accepting = loops.front()->spawn([&] {
      try {
        acceptConnections(*impl_, loops, setup);
      } catch (const boost::context::detail::forced_unwind&) {
        // Boost.Context unwinds a suspended coroutine's stack with this exception, so it must not
        // be swallowed by the handlers below.
        throw;
      } catch (const std::exception& e) {
        reportEscaped(engine_.console(), e.what());
      } catch (...) {
        reportEscaped(engine_.console(), "unknown exception");
      }
    });
    if (!accepting) reportEscaped(engine_.console(), "no stack for the acceptor's coroutine");
  });
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops.size(); ++i)
    threads.emplace_back([&loop = *loops[i]] { loop.run(); });
  loops.front()->run();
  for (std::thread& t : threads) t.join();
  // Waits for a stop() still walking the list before the loops are destroyed.
  std::lock_guard lock(impl_->mu);
  impl_->loops.clear();
}

void HttpServer::stop() {
  std::lock_guard lock(impl_->mu);
  // Set before the shutdown, so that the acceptor it wakes finds the flag and ends instead of
  // retrying.
  impl_->stopping = true;
  // Wakes the acceptor, and ends the connections' waits.
  if (impl_->listenFd >= 0) ::shutdown(impl_->listenFd, SHUT_RDWR);
  impl_->connections.shutdownAll();
  // Only drops the loop's work guard: run() returns once the remaining work is done.
  for (Loop* loop : impl_->loops) loop->stop();
}

std::vector<std::string> HttpServer::serveConnected(const frame::Engine& engine, int fd,
                                                    const std::string& remote) {
  const ServerLimits limits;
  const ConnectionSetup setup{engine, limits};
  std::vector<std::string> answered;
  // Its waits go through the loop, as an accepted socket's do.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  BlockingPool pool(1);
  Loop loop(pool);
  loop.post([&] { startConnection(loop, setup, fd, "127.0.0.1:8080", remote, {}, &answered); });
  // Stopping before running is deliberate: the start was posted first, and the connection's
  // pending waits keep run() going until it ends.
  loop.stop();
  loop.run();
  return answered;
}

}  // namespace tally::server
