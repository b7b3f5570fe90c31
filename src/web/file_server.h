#pragma once
// The static file server: answers one GET or HEAD request for a path below a
// root directory with a file's bytes, a redirect to the path's canonical
// form, a not-modified or precondition answer, byte ranges, or an error.
// Directory listing is off: a directory without "index.html" gets an empty
// listing.

#include <string>
#include <string_view>
#include <utility>

#include "frame/reply_writer.h"
#include "frame/request.h"
#include "web/content_types.h"

namespace tally::web {

// The plain-text error reply: Content-Type "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", then `status`, then `message` and a line
// feed as the body. Headers set before it go out with it.
void plainTextError(frame::ReplyWriter& w, int status, std::string_view message);

// Owns an open file descriptor: closes it when it ends.
class FileHandle {
 public:
  explicit FileHandle(int fd = -1) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&&) = delete;
  ~FileHandle();
  int get() const { return fd_; }
  // Gives up the descriptor without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A file its caller has opened already: `name` is `root` joined with the
// cleaned path, as serveFile would open it.
struct OpenedFile {
  std::string name;
  FileHandle file;
};

// Serves `req` (GET or HEAD) for `path` below the directory `root`. `path`
// is the request path below the mount point, starting with "/" and not yet
// cleaned; it is cleaned so that no name reaches above `root` (symbolic links
// are followed wherever they point), and a path holding a NUL byte is refused
// without touching the file system. Reads the request's query and its
// If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since, Range and
// If-Range headers.
//
// Writes the whole reply into `w`, which may already hold a recorded status:
// every outcome records its own status except the empty listing of a
// directory without "index.html", which goes out with the status recorded
// before the call. Content types come from `types` or, for unknown
// extensions, from sniffing the first 512 bytes. A failed body write ends the
// reply there. Files no error and writes nothing to the console. Keeps
// nothing between calls; safe to run on many request threads at once.
//
// With `opened`, serveFile takes over its descriptor: the name it would open
// first, when equal to `opened->name`, is served from that descriptor
// instead of being opened again. Either way the descriptor is closed by the
// time serveFile returns.
void serveFile(frame::ReplyWriter& w, const frame::Request& req, std::string_view root,
               std::string_view path, const ContentTypes& types, OpenedFile* opened = nullptr);

}  // namespace tally::web
