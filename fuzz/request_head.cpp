// One connection fed arbitrary bytes: the request framing, the checks on the
// head, target decoding, routing with its trailing-slash redirect, body
// binding and reply framing, with the service's route table. The JSON
// routes bind their records but touch no database; the static routes serve a
// small front-end directory. Every reply must begin with a status line.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "data/binding.h"
#include "data/records.h"
#include "frame/access_log.h"
#include "frame/client_ip.h"
#include "frame/console.h"
#include "frame/engine.h"
#include "frame/http_server.h"
#include "frame/recovery.h"
#include "web/static_handler.h"

namespace {

namespace frame = tally::frame;
namespace data = tally::data;

template <class R>
frame::NamedHandler binds(const char* name) {
  return {name, [](frame::Context& ctx) {
            R record;
            if (!data::bindJSON(ctx, record)) {
              data::writeJSON(ctx, 400, record);
              return;
            }
            data::writeJSON(ctx, 200, record);
          }};
}

frame::NamedHandler lists(const char* name) {
  return {name, [](frame::Context& ctx) { data::writeJSON(ctx, 200, data::taskArray{}); }};
}

std::string makeFrontEnd() {
  char pattern[] = "/tmp/tally-fuzz-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(pattern);
  std::filesystem::create_directories(root / "sub");
  std::filesystem::create_directories(root / "empty");
  std::ofstream(root / "index.html") << "<!doctype html><p>index</p>\n";
  std::ofstream(root / "app.js") << "console.log(1);\n";
  std::ofstream(root / "sub" / "index.html") << "<p>sub</p>\n";
  std::ofstream(root / "README") << "plain text, sniffed\n";
  return root.string();
}

struct Service {
  frame::Console console{false, ::open("/dev/null", O_WRONLY), ::open("/dev/null", O_WRONLY)};
  frame::Engine engine{frame::RunMode::release, console};
  std::string root = makeFrontEnd();

  Service() {
    const auto trusted = frame::TrustedProxies::parse(frame::defaultTrustedProxySetting());
    engine.use(frame::accessLogHandler(console, false, *trusted));
    engine.use(frame::recoveryHandler(console, frame::RunMode::release));
    engine.addRoute("POST", "/login", binds<data::loginInput>("login"));
    engine.addRoute("POST", "/completeTask", binds<data::newHistoryData>("completeTask"));
    engine.addRoute("POST", "/addTask", binds<data::task>("addTask"));
    engine.addRoute("GET", "/getTasks", lists("getTasks"));
    engine.addRoute("GET", "/getHistory", lists("getHistory"));
    engine.addRoute("GET", "/getUserPoints", lists("getUserPoints"));
    engine.addRoute("GET", "/", {"index", [](frame::Context& ctx) {
                                   ctx.writer().header().set("Content-Type", "text/html");
                                   (void)ctx.writer().write("<p>index</p>");
                                 }});
    engine.addRoute("GET", "/frontend/*filepath", tally::web::staticHandler(root));
    engine.addRoute("HEAD", "/frontend/*filepath", tally::web::staticHandler(root));
  }
};

// The peer: writes `input`, then half-closes, reading everything the server
// sends meanwhile, until the server closes.
std::string converse(int fd, std::string_view input) {
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string out;
  bool writing = true;
  if (input.empty()) {
    ::shutdown(fd, SHUT_WR);
    writing = false;
  }
  char buf[16384];
  while (true) {
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, -1) < 0) continue;
    if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL);
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      if (n < 0 && errno != EAGAIN) input = {};
      if (input.empty()) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Service service;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  std::string out;
  std::thread peer([&] {
    out = converse(fds[0], std::string_view(reinterpret_cast<const char*>(data), size));
    ::close(fds[0]);
  });
  (void)frame::HttpServer::serveConnected(service.engine, fds[1], "127.0.0.1:40000");
  peer.join();
  if (!out.empty() && !out.starts_with("HTTP/1.1 ")) std::abort();
  return 0;
}
