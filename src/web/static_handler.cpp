#include "web/static_handler.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>

#include "util/error.h"
#include "util/url.h"
#include "web/file_server.h"

namespace tally::web {

namespace {

// The cleaned `name` opened below `root`, if it opens: the file server takes
// the file over rather than opening it again. Else the errno, with the name
// tried in `full`. A NUL byte is refused before the file system is asked, as
// a name that cannot exist.
std::expected<OpenedFile, int> opens(const std::string& root, const std::string& name,
                                     std::string& full) {
  if (name.find('\0') != std::string::npos) return std::unexpected(ENOENT);
  full = root + util::cleanPath("/" + name);
  const int fd = ::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return OpenedFile{full, FileHandle(fd)};
}

// Errors that say the entry is not there: no such name, a file where a
// directory was expected on the way, or a name longer than any entry's.
bool isAbsent(int err) { return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG; }

void serve(frame::Context& ctx, const std::string& root, const frame::HandlerChain& notFound,
           const ContentTypes& types) {
  frame::ReplyWriter& w = ctx.writer();
  w.setStatus(404);
  std::string full;
  auto opened = opens(root, ctx.param(), full);
  if (!opened) {
    const int err = opened.error();
    if (isAbsent(err)) {
      w.setStatus(404);
      ctx.replaceChain(&notFound);
    } else if (err == EACCES || err == EPERM) {
      plainTextError(w, 403, "403 Forbidden");
    } else {
      // Descriptors exhausted, an I/O error: the file may well be there, so
      // the service's failure is not answered as its absence. The access-log
      // line names it.
      ctx.fileError(util::Error{"open " + full + ": " + util::systemErrorText(err), err},
                    frame::ErrorKind::general);
      plainTextError(w, 500, "500 Internal Server Error");
    }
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
  serveFile(w, req, root, path, types, &*opened);
}

}  // namespace

frame::NamedHandler staticHandler(std::string root, const frame::HandlerChain& notFound,
                                  const ContentTypes& types) {
  return {"tally::web::serveStatic",
          [root = std::move(root), &notFound, &types](frame::Context& ctx) {
            serve(ctx, root, notFound, types);
          }};
}

}  // namespace tally::web
