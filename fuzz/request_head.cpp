// One connection fed arbitrary bytes: the request framing, the checks on the
// head, target decoding, routing with its trailing-slash redirect, body
// binding and reply framing, with the service's route table. The JSON
// routes bind their records but touch no database; the static routes serve a
// small front-end directory. The peer is a trusted proxy, so the forwarding
// headers are read too. Every reply on the connection, pipelined ones
// included, must be a well-formed status line and head with a body framed as
// it says, one for every request the server answered.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/json_io.h"
#include "data/records.h"
#include "frame/access_log.h"
#include "frame/client_ip.h"
#include "frame/console.h"
#include "frame/engine.h"
#include "frame/recovery.h"
#include "server/http_server.h"
#include "web/static_handler.h"

namespace {

namespace frame = tally::frame;
namespace api = tally::api;
namespace data = tally::data;
namespace server = tally::server;
namespace web = tally::web;
namespace server = tally::server;

template <class R>
frame::NamedHandler binds(const char* name) {
  return {name, [](frame::Context& ctx) {
            R record;
            if (!api::bindJSON(ctx, record)) {
              api::writeJSON(ctx, 400, record);
              return;
            }
            api::writeJSON(ctx, 200, record);
          }};
}

frame::NamedHandler lists(const char* name) {
  return {name, [](frame::Context& ctx) { api::writeJSON(ctx, 200, data::taskArray{}); }};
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
  const web::ContentTypes types = web::hostContentTypes();
  frame::Engine engine{frame::RunMode::release, console};
  std::string root = makeFrontEnd();

  ~Service() { std::filesystem::remove_all(root); }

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
    engine.addRoute("GET", "/frontend/*filepath",
                    tally::web::staticHandler(root, engine.notFoundHandlers(), types));
    engine.addRoute("HEAD", "/frontend/*filepath",
                    tally::web::staticHandler(root, engine.notFoundHandlers(), types));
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

bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Takes one reply off the front of `out`; false when it is not well formed.
// `head` says the request was HEAD, whose reply has no body whatever it says.
bool takeReply(std::string_view& out, bool head, int& status) {
  if (!out.starts_with("HTTP/1.1 ") || out.size() < 13) return false;
  for (std::size_t i = 9; i < 12; ++i)
    if (!std::isdigit(static_cast<unsigned char>(out[i]))) return false;
  if (out[12] != ' ') return false;
  status = (out[9] - '0') * 100 + (out[10] - '0') * 10 + (out[11] - '0');
  const std::size_t headEnd = out.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return false;
  std::string_view fields = out.substr(0, headEnd + 2);
  out.remove_prefix(headEnd + 4);
  fields.remove_prefix(fields.find("\r\n") + 2);
  std::optional<std::size_t> length;
  bool chunked = false;
  while (!fields.empty()) {
    const std::size_t end = fields.find("\r\n");
    const std::string_view line = fields.substr(0, end);
    fields.remove_prefix(end + 2);
    const std::size_t colon = line.find(": ");
    if (colon == 0 || colon == std::string_view::npos) return false;
    for (const char c : line.substr(0, colon))
      if (!isTokenChar(c)) return false;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 2);
    if (name == "Content-Length") {
      std::size_t n = 0;
      const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || p != value.data() + value.size()) return false;
      length = n;
    }
    if (name == "Transfer-Encoding") chunked = value == "chunked";
  }
  if (head || status / 100 == 1 || status == 204 || status == 304) return true;
  if (chunked) {
    while (true) {
      const std::size_t lineEnd = out.find("\r\n");
      if (lineEnd == std::string_view::npos) return false;
      std::size_t size = 0;
      const auto [p, ec] = std::from_chars(out.data(), out.data() + lineEnd, size, 16);
      if (ec != std::errc() || p != out.data() + lineEnd) return false;
      out.remove_prefix(lineEnd + 2);
      if (size == 0) break;
      if (out.size() < size + 2 || out.substr(size, 2) != "\r\n") return false;
      out.remove_prefix(size + 2);
    }
    if (!out.starts_with("\r\n")) return false;
    out.remove_prefix(2);
    return true;
  }
  if (length) {
    if (out.size() < *length) return false;
    out.remove_prefix(*length);
    return true;
  }
  out = {};  // delimited by the close
  return true;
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
  const std::vector<std::string> answered =
      server::HttpServer::serveConnected(service.engine, fds[1], "127.0.0.1:40000");
  peer.join();
  std::string_view rest(out);
  for (const std::string& method : answered) {
    int status = 0;
    do {
      if (!takeReply(rest, method == "HEAD", status)) std::abort();
    } while (status / 100 == 1);  // interim replies come before the one answered
  }
  if (!rest.empty()) std::abort();  // a reply for no request
  return 0;
}
