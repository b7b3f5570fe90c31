#pragma once
// The HTTP/1.x server: accepts connections and runs each on its own thread
// (small fixed stack), reading request after request, handing each to the
// engine and framing the reply. No time-outs; keep-alive on.

#include <pthread.h>

#include <atomic>
#include <expected>
#include <string>

#include "frame/engine.h"
#include "util/error.h"

namespace tally::frame {

class HttpServer {
 public:
  explicit HttpServer(const Engine& engine) : engine_(engine) {}

  // Opens the listening socket on "host:port" ("[v6]:port" for IPv6); port 0
  // picks a free port. Fails with the system's error text.
  std::expected<void, util::Error> listen(const std::string& address);
  // The port actually bound (after listen()).
  unsigned short port() const;
  // Accepts and serves; the service never stops it. Returns only after
  // stop(), which tests use; connections already running go on.
  void serve();
  // Makes serve() return. Safe from another thread.
  void stop();

  // How connection threads are started: pthread_create unless a test puts
  // in a failing one. When it fails the connection is closed and accepting
  // goes on. Set before serve().
  using ThreadStart = decltype(&pthread_create);
  void setThreadStart(ThreadStart start) { threadStart_ = start; }

  // Serves one connection that is already open (a socket pair's end, in
  // fuzzing) on the calling thread, until the peer closes it or a reply ends
  // it; closes `fd` at the end.
  static void serveConnected(const Engine& engine, int fd);

  // Waits until every connection has ended (stop() ends them).
  ~HttpServer();

  struct Impl;

 private:
  const Engine& engine_;
  Impl* impl_ = nullptr;
  std::atomic<bool> stopping_{false};
  ThreadStart threadStart_ = &pthread_create;
};

}  // namespace tally::frame
