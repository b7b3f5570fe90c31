#pragma once
// The HTTP/1.x server: one event loop per core the process may run on, each
// on its own thread, and every connection a coroutine on one of them
// (server/connection.h), reading request after request, handing each to the
// engine and framing the reply. One acceptor hands new connections to the
// loops in turn. Keep-alive on; a peer that is silent or slow past the time
// limits is closed, and the number of open connections is capped.

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "frame/engine.h"
#include "server/connection.h"
#include "util/error.h"

namespace tally::server {

class HttpServer {
 public:
  explicit HttpServer(const frame::Engine& engine);
  ~HttpServer();

  // Opens the listening socket on "host:port" ("[v6]:port" for IPv6); port 0
  // picks a free port. Fails with the system's error text.
  std::expected<void, util::Error> listen(const std::string& address);
  // The port actually bound (after listen()).
  unsigned short port() const;
  // Accepts and serves; the service never stops it. Returns only after
  // stop(), which tests use, once every connection has ended. At the
  // connection cap a new connection takes the place of the longest-idle
  // keep-alive connection, or else of the one that has waited longest for a
  // complete head; with neither, new connections wait in the listen backlog.
  // The process ignores SIGPIPE first (main does), so that a peer that goes
  // away shows as a failed write.
  void serve();
  // Makes serve() return; ends every connection. Safe from another thread.
  void stop();

  // Set before serve().
  void setLimits(const ServerLimits& limits) { limits_ = limits; }
  void setRequestHook(RequestHook hook) { hook_ = std::move(hook); }

  // Serves one connection that is already open (a socket pair's end, in
  // fuzzing) on the calling thread as if its peer were `remote`
  // ("ip:port"), until the peer closes it or a reply ends it; closes `fd`
  // at the end. Gives the method of every request that was answered, in
  // order, with an empty method for a head the server refused itself.
  static std::vector<std::string> serveConnected(const frame::Engine& engine, int fd,
                                                 const std::string& remote);

  struct Impl;

 private:
  const frame::Engine& engine_;
  std::unique_ptr<Impl> impl_;
  ServerLimits limits_;
  RequestHook hook_;
};

// The cores this process may run on (its CPU affinity), at least 1.
std::size_t coresToRunOn();

}  // namespace tally::server
