#include "web/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/ascii.h"
#include "util/clock.h"
#include "util/http_date.h"
#include "util/sniff.h"
#include "util/url.h"
#include "web/byte_ranges.h"

namespace tally::web {

void plainTextError(frame::ReplyWriter& w, int status, std::string_view message) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.setStatus(status);
  (void)w.write(std::string(message) + "\n");
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

struct OpenEntry {
  FileHandle file;
  struct stat info;
};

// Opens `path` below `root` after cleaning it, or takes `opened` when that
// is the same name; the error is an errno value.
std::expected<OpenEntry, int> openBelow(std::string_view root, std::string_view path,
                                        OpenedFile* opened = nullptr) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
  std::string full(root);
  full += util::cleanPath("/" + std::string(path));
  int fd = -1;
  if (opened && opened->file.get() >= 0 && opened->name == full) {
    fd = opened->file.release();
  } else {
    // O_NONBLOCK so that a FIFO in the tree cannot hang the request thread.
    fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(errno);
  }
  OpenEntry entry{FileHandle(fd), {}};
  if (::fstat(fd, &entry.info) != 0) return std::unexpected(errno);
  return entry;
}

// The last element of a slash-separated path, trailing slashes ignored.
std::string lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  return std::string(path.substr(path.rfind('/') + 1));
}

// The modification time in whole seconds, the only validator. The Unix epoch
// and the zero time (0001-01-01 00:00:00 UTC) mean "unknown".
struct ModTime {
  bool present = false;
  std::int64_t seconds = 0;
};

ModTime modTime(const struct stat& st) {
  constexpr std::int64_t kZeroTime = -62135596800;
  const std::int64_t s = st.st_mtim.tv_sec;
  if (st.st_mtim.tv_nsec == 0 && (s == 0 || s == kZeroTime)) return {};
  return {true, s};
}

std::string httpDate(std::int64_t seconds) {
  return util::formatHttpDate(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
}

std::optional<std::int64_t> dateHeader(std::string_view value) {
  const auto t = util::parseHttpDate(value);
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

// A request header's value without surrounding blanks; empty counts as absent.
std::optional<std::string_view> header(const frame::Request& req, std::string_view name) {
  auto v = req.headers.get(name);
  if (!v) return std::nullopt;
  const std::string_view s = util::trim(*v, util::kHttpBlanks);
  if (s.empty()) return std::nullopt;
  return s;
}

bool isGetOrHead(const frame::Request& req) { return req.method == "GET" || req.method == "HEAD"; }

void openError(frame::ReplyWriter& w, int err) {
  if (err == ENOENT || err == ENOTDIR) plainTextError(w, 404, "404 page not found");
  else if (err == EACCES || err == EPERM) plainTextError(w, 403, "403 Forbidden");
  else plainTextError(w, 500, "500 Internal Server Error");
}

// 301 to a target relative to the request URL, keeping the query.
void redirect(frame::ReplyWriter& w, const frame::Request& req, std::string target) {
  if (!req.rawQuery.empty()) target += "?" + req.rawQuery;
  w.header().set("Location", target);
  w.setStatus(301);
  w.writeHeaderNow();
}

void notModified(frame::ReplyWriter& w) {
  w.header().erase("Content-Type");
  w.header().erase("Content-Length");
  w.header().erase("Content-Encoding");
  w.setStatus(304);
  w.writeHeaderNow();
}

enum class Precondition { proceed, notModified, failed };

// The conditional headers in the order of RFC 7232 section 6. No entity tag
// is ever sent, so only "*" can match one.
Precondition evaluatePreconditions(const frame::Request& req, const ModTime& t) {
  if (const auto im = header(req, "If-Match")) {
    if (*im != "*") return Precondition::failed;
  } else if (const auto ius = header(req, "If-Unmodified-Since")) {
    const auto date = dateHeader(*ius);
    if (date && t.present && t.seconds > *date) return Precondition::failed;
  }
  if (const auto inm = header(req, "If-None-Match")) {
    if (*inm == "*") return isGetOrHead(req) ? Precondition::notModified : Precondition::failed;
  } else if (const auto ims = header(req, "If-Modified-Since"); ims && isGetOrHead(req)) {
    const auto date = dateHeader(*ims);
    if (date && t.present && t.seconds <= *date) return Precondition::notModified;
  }
  return Precondition::proceed;
}

// Range counts only without If-Range, or with an If-Range date equal to the
// modification time; an entity tag there never matches.
bool rangeAllowed(const frame::Request& req, const ModTime& t) {
  const auto ir = header(req, "If-Range");
  if (!ir) return true;
  const auto date = dateHeader(*ir);
  return date && t.present && *date == t.seconds;
}

std::optional<std::string> typeByExtension(std::string_view name, const ContentTypes& types) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return types.lookup(name.substr(dot));
}

// Up to the sniffing window from the start of the file; a failed read
// sniffs what was read before it.
std::string readSniffWindow(int fd) {
  std::string buf(util::kSniffLength, '\0');
  std::size_t n = 0;
  while (n < buf.size()) {
    const ssize_t r = ::read(fd, buf.data() + n, buf.size() - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<std::size_t>(r);
  }
  buf.resize(n);
  return buf;
}

// Writes `length` bytes of the file from `offset`; false when a read or a
// write fails, or the file has become shorter. The connection sends them
// from the page cache where it can.
bool sendBytes(frame::ReplyWriter& w, int fd, std::int64_t offset, std::int64_t length) {
  const auto sent = w.writeFile(fd, offset, length);
  return sent && *sent == length;
}

// The reply's content type: one set before the call, else the one for the
// name's extension, else the one sniffed from the file's first bytes (with
// the file read again from its start). Nullopt after a 500 reply when the
// file cannot be rewound.
std::optional<std::string> chooseContentType(frame::ReplyWriter& w, int fd, std::string_view name,
                                             const ContentTypes& types) {
  if (const auto ct = w.header().get("Content-Type")) return std::string(*ct);
  std::string type;
  if (auto byName = typeByExtension(name, types)) {
    type = std::move(*byName);
  } else {
    type = util::detectContentType(readSniffWindow(fd));
    if (::lseek(fd, 0, SEEK_SET) != 0) {
      plainTextError(w, 500, "seeker can't seek");
      return std::nullopt;
    }
  }
  w.header().set("Content-Type", type);
  return type;
}

// The ranges to send of a file of `size` bytes; empty for the whole file.
// Nullopt after a 416 reply when the Range header asks for none of it or
// cannot be read.
std::optional<std::vector<ByteRange>> chooseRanges(frame::ReplyWriter& w, const frame::Request& req,
                                                   const ModTime& t, std::int64_t size) {
  const auto range = header(req, "Range");
  // An empty file has no byte to point at: every Range header is ignored.
  if (!range || size <= 0 || !rangeAllowed(req, t)) return std::vector<ByteRange>{};
  auto parsed = parseByteRanges(*range, size);
  if (!parsed) {
    if (parsed.error() == RangeError::noOverlap) {
      w.header().set("Content-Range", "bytes */" + std::to_string(size));
      plainTextError(w, 416, "invalid range: failed to overlap");
    } else {
      plainTextError(w, 416, "invalid range");
    }
    return std::nullopt;
  }
  // Ranges that together ask for more than the file (overlaps are not
  // merged), or too many of them, are not worth serving as ranges: send
  // the whole file.
  if (totalLength(*parsed) > size || parsed->size() > kMaxRanges) return std::vector<ByteRange>{};
  return std::move(*parsed);
}

// The 200 or 206 reply: the head, then (but for HEAD) the whole file, its
// one range, or its ranges as parts of a multipart body.
void sendFile(frame::ReplyWriter& w, const frame::Request& req, int fd, std::int64_t size,
              const std::string& type, const std::vector<ByteRange>& ranges) {
  int status = 200;
  std::int64_t bodyLength = size;
  std::optional<MultipartRanges> multipart;
  if (ranges.size() == 1) {
    status = 206;
    bodyLength = ranges[0].length;
    w.header().set("Content-Range", contentRange(ranges[0], size));
  } else if (ranges.size() > 1) {
    status = 206;
    multipart.emplace(randomBoundary(), type, size);
    bodyLength = multipart->bodyLength(ranges);
    w.header().set("Content-Type", multipart->contentType());
  }
  w.header().set("Accept-Ranges", "bytes");
  w.header().set("Content-Length", std::to_string(bodyLength));
  w.setStatus(status);
  w.writeHeaderNow();
  if (req.method == "HEAD") return;

  if (!multipart) {
    const ByteRange whole = ranges.empty() ? ByteRange{0, size} : ranges[0];
    (void)sendBytes(w, fd, whole.start, whole.length);
    return;
  }
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (!w.write(multipart->partHeader(i, ranges[i]))) return;
    if (!sendBytes(w, fd, ranges[i].start, ranges[i].length)) return;
  }
  (void)w.write(multipart->closing());
}

void deliver(frame::ReplyWriter& w, const frame::Request& req, const OpenEntry& entry,
             std::string_view name, const ContentTypes& types) {
  const ModTime t = modTime(entry.info);
  if (t.present) w.header().set("Last-Modified", httpDate(t.seconds));

  switch (evaluatePreconditions(req, t)) {
    case Precondition::notModified: notModified(w); return;
    case Precondition::failed:
      w.setStatus(412);
      w.writeHeaderNow();
      return;
    case Precondition::proceed: break;
  }

  const int fd = entry.file.get();
  const auto type = chooseContentType(w, fd, name, types);
  if (!type) return;
  const std::int64_t size = entry.info.st_size;
  const auto ranges = chooseRanges(w, req, t, size);
  if (!ranges) return;
  sendFile(w, req, fd, size, *type, *ranges);
}

// A directory without index file: with listing off, a listing of no entry.
// It records no status, so the caller's recorded one goes out.
void emptyListing(frame::ReplyWriter& w, const frame::Request& req, const ModTime& t) {
  if (const auto ims = header(req, "If-Modified-Since"); ims && isGetOrHead(req) && t.present) {
    const auto date = dateHeader(*ims);
    if (date && *date >= t.seconds) {
      notModified(w);
      return;
    }
  }
  if (t.present) w.header().set("Last-Modified", httpDate(t.seconds));
  w.header().set("Content-Type", "text/html; charset=utf-8");
  (void)w.write("<pre>\n</pre>\n");
}

}  // namespace

void serveFile(frame::ReplyWriter& w, const frame::Request& req, std::string_view root,
               std::string_view path, const ContentTypes& types, OpenedFile* opened) {
  // Taken over here, so that whichever way the call goes, the caller's
  // descriptor is closed by its end.
  OpenedFile own{opened ? std::move(opened->name) : std::string(),
                 FileHandle(opened ? opened->file.release() : -1)};
  if (path.ends_with("/index.html")) {
    redirect(w, req, "./");
    return;
  }
  auto entry = openBelow(root, path, &own);
  if (!entry) {
    openError(w, entry.error());
    return;
  }
  const bool isDir = S_ISDIR(entry->info.st_mode);
  if (isDir && !path.ends_with('/')) {
    redirect(w, req, lastElement(path) + "/");
    return;
  }
  if (!isDir && path.ends_with('/')) {
    redirect(w, req, "../" + lastElement(path));
    return;
  }
  if (!isDir) {
    deliver(w, req, *entry, lastElement(util::cleanPath("/" + std::string(path))), types);
    return;
  }
  if (const auto index = openBelow(root, std::string(path) + "/index.html")) {
    deliver(w, req, *index, "index.html", types);
    return;
  }
  emptyListing(w, req, modTime(entry->info));
}

}  // namespace tally::web
