// Paths below the front-end directory, however encoded. The input is the
// rest of a request target after "/frontend"; it is decoded as the server
// decodes targets and served by the static file handler from a directory
// beside which lies a file that must never be served. Checked for every
// input: cleaning a rooted path gives a rooted path without empty, "." or
// ".." elements, cleaning again changes nothing, and no reply carries the
// outside file's bytes.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "frame/console.h"
#include "frame/context.h"
#include "frame/engine.h"
#include "server/request_target.h"
#include "support/recording_sink.h"
#include "util/url.h"
#include "web/static_handler.h"

namespace {

// Control bytes: no redirect or error reply can echo them from the target,
// since Location and its link are percent-encoded.
constexpr std::string_view kSecret = "\x01outside the root\x02";

// A front end in <tmp>/root with a file and a subdirectory, and the secret in
// <tmp>/secret.txt and <tmp>/rootsecret (a sibling that shares the root's
// name as a prefix).
std::string makeTree() {
  char pattern[] = "/tmp/tally-fuzz-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  std::filesystem::create_directories(dir / "root" / "sub");
  std::ofstream(dir / "root" / "index.html") << "<p>index</p>\n";
  std::ofstream(dir / "root" / "sub" / "app.js") << "let x = 1;\n";
  std::ofstream(dir / "secret.txt") << kSecret;
  std::ofstream(dir / "rootsecret") << kSecret;
  return (dir / "root").string();
}

void checkClean(std::string_view path) {
  const std::string cleaned = tally::util::cleanPath("/" + std::string(path));
  if (!cleaned.starts_with("/")) std::abort();
  if (cleaned.size() > 1 && cleaned.back() == '/') std::abort();
  if (cleaned.find("//") != std::string::npos) std::abort();
  std::string_view rest(cleaned);
  while (!rest.empty()) {
    rest.remove_prefix(1);
    const std::string_view elem = rest.substr(0, rest.find('/'));
    if (elem == "." || elem == "..") std::abort();
    rest.remove_prefix(elem.size());
  }
  if (tally::util::cleanPath(cleaned) != cleaned) std::abort();
}

struct Service {
  tally::frame::Console console{false, -1, -1};
  const tally::web::ContentTypes types = tally::web::hostContentTypes();
  tally::frame::Engine engine{tally::frame::RunMode::release, console};
  Service() {
    const std::string root = makeTree();
    engine.addRoute("GET", "/frontend/*filepath",
                    tally::web::staticHandler(root, engine.notFoundHandlers(), types));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Service service;
  const std::string_view rest(reinterpret_cast<const char*>(data), size);
  checkClean(rest);

  tally::frame::Request req;
  req.method = "GET";
  req.target = "/frontend" + std::string(rest);
  if (!tally::server::parseRequestTarget(req.method, req.target, req)) return 0;
  checkClean(req.path);

  tally::testing::RecordingSink sink;
  tally::frame::Context ctx(service.console);
  ctx.reset(req, sink);
  service.engine.handle(ctx);
  if (sink.body.find(kSecret) != std::string::npos) std::abort();
  return 0;
}
