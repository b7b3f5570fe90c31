#pragma once
// The HTTP/1.x server: accepts connections and runs each on its own thread
// (small fixed stack), reading request after request, handing each to the
// engine and framing the reply. Keep-alive on; a peer that is silent or slow
// past the time limits below is closed, and the number of open connections
// is capped.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame/connection_registry.h"
#include "frame/engine.h"
#include "frame/request.h"
#include "util/error.h"

namespace tally::frame {

struct ServerLimits {
  // A complete request head must arrive within this, counted from the accept
  // or from the end of the previous reply; otherwise the connection is
  // closed without a reply.
  std::chrono::milliseconds headTimeout{std::chrono::seconds(60)};
  // A request body that delivers no byte for this long ends as a body that
  // ends too early does, and the connection closes after the reply.
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(60)};
  // A reply whose writing makes no progress for this long closes the
  // connection.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};
  std::size_t maxConnections = kMaxConnections;
};

class HttpServer {
 public:
  explicit HttpServer(const Engine& engine);

  // Opens the listening socket on "host:port" ("[v6]:port" for IPv6); port 0
  // picks a free port. Fails with the system's error text.
  std::expected<void, util::Error> listen(const std::string& address);
  // The port actually bound (after listen()).
  unsigned short port() const;
  // Accepts and serves; the service never stops it. Returns only after
  // stop(), which tests use; connections already running go on. At the
  // connection cap the longest-idle keep-alive connection is closed to admit
  // the next one; with none idle, new connections wait in the listen backlog.
  // The process ignores SIGPIPE first (main does), so that a peer that goes
  // away shows as a failed write.
  void serve();
  // Makes serve() return. Safe from another thread.
  void stop();

  // Set before serve(). serve() fits maxConnections with fittedConnectionCap().
  void setLimits(const ServerLimits& limits) { limits_ = limits; }

  // How connection threads are started: pthread_create unless a test puts
  // in a failing one. When it fails the connection is closed, accepting
  // goes on, and the refusal is reported (once a second at most). Set
  // before serve().
  using ThreadStart = decltype(&pthread_create);
  void setThreadStart(ThreadStart start) { threadStart_ = start; }

  // Runs for every request head the server accepts, before the engine sees
  // it; tests throw from it to show that a failure escaping a connection
  // ends that connection only. Set before serve().
  using RequestHook = std::function<void(const Request&)>;
  void setRequestHook(RequestHook hook) { hook_ = std::move(hook); }

  // Serves one connection that is already open (a socket pair's end, in
  // fuzzing) on the calling thread as if its peer were `remote`
  // ("ip:port"), until the peer closes it or a reply ends it; closes `fd`
  // at the end. Gives the method of every request that was answered, in
  // order, with an empty method for a head the server refused itself.
  static std::vector<std::string> serveConnected(const Engine& engine, int fd,
                                                 const std::string& remote);

  // Waits until every connection has ended (stop() ends them).
  ~HttpServer();

  struct Impl;

 private:
  const Engine& engine_;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> stopping_{false};
  ServerLimits limits_;
  ThreadStart threadStart_ = &pthread_create;
  RequestHook hook_;
};

}  // namespace tally::frame
