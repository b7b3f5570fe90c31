#pragma once
// An in-process HTTP server on 127.0.0.1 and a free port, serving an engine
// the test builds, and a raw-socket client to talk to it (raw_client.h).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "frame/engine.h"
#include "server/http_server.h"
#include "support/ignore_sigpipe.h"
#include "support/raw_client.h"

namespace tally::testing {

// What is left of a request body, read to its end (or to a failed read).
inline std::string readWholeBody(frame::BodyReader& body) {
  std::string out;
  char buf[4096];
  while (true) {
    auto r = body.read(buf, sizeof buf);
    if (!r || *r == 0) break;
    out.append(buf, *r);
  }
  return out;
}

// A handler that answers with the request body it read, or, when a read
// fails, 400 and the read's error.
inline void echoBody(frame::Context& c) {
  std::string out;
  char buf[4096];
  while (true) {
    auto r = c.request().body->read(buf, sizeof buf);
    if (!r) {
      c.writer().setStatus(400);
      out = "read failed: " + r.error().text;
      break;
    }
    if (*r == 0) break;
    out.append(buf, *r);
  }
  (void)c.writer().write(out);
}

class TestServer {
 public:
  // `configure` sets the server's limits or hooks before it serves.
  explicit TestServer(const frame::Engine& engine,
                      const std::function<void(server::HttpServer&)>& configure = {})
      : server_(engine) {
    if (configure) configure(server_);
    if (auto r = server_.listen("127.0.0.1:0"); !r) throw std::runtime_error(r.error().text);
    thread_ = std::thread([this] { server_.serve(); });
  }
  ~TestServer() {
    server_.stop();
    thread_.join();
  }
  unsigned short port() const { return server_.port(); }

 private:
  server::HttpServer server_;
  std::thread thread_;
};

}  // namespace tally::testing
