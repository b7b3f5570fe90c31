#include "web/static_handler.h"

#include <fcntl.h>

#include <optional>
#include <string>

#include "util/url.h"
#include "web/file_server.h"

namespace tally::web {

namespace {

// The engine's not-found handlers: the service registers none.
const frame::HandlerChain kNoRouteHandlers;

// The cleaned `name` opened below `root`, if it opens: the file server takes
// the file over rather than opening it again. A NUL byte is refused before
// the file system is asked.
std::optional<OpenedFile> opens(const std::string& root, const std::string& name) {
  if (name.find('\0') != std::string::npos) return std::nullopt;
  std::string full = root + util::cleanPath("/" + name);
  const int fd = ::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return OpenedFile{std::move(full), FileHandle(fd)};
}

void serve(frame::Context& ctx, const std::string& root) {
  frame::ResponseWriter& w = ctx.writer();
  w.setStatus(404);
  auto opened = opens(root, ctx.param());
  if (!opened) {
    w.setStatus(404);
    ctx.replaceChain(&kNoRouteHandlers);
    return;
  }
  // The prefix must come off both the decoded and the escaped path; a prefix
  // spelled with escapes cannot, and is not found.
  const frame::Request& req = ctx.request();
  const std::string_view prefix = kStaticPrefix;
  const bool decodedHasPrefix = req.path.starts_with(prefix);
  const bool rawHasPrefix = req.rawPath.empty() || req.rawPath.starts_with(prefix);
  if (!decodedHasPrefix || !rawHasPrefix) {
    plainTextError(w, 404, "404 page not found");
    return;
  }
  std::string path = req.path.substr(prefix.size());
  if (!path.starts_with("/")) path.insert(0, "/");
  serveFile(w, req, root, path, nullptr, &*opened);
}

}  // namespace

frame::NamedHandler staticHandler(std::string root) {
  return {"tally::web::serveStatic", [root = std::move(root)](frame::Context& ctx) { serve(ctx, root); }};
}

}  // namespace tally::web
