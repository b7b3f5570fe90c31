/*
 * Passes one reply to a sink, the head always ahead of the body. Each write path first calls
 * writeHeaderNow(), which acts once per reset(), so a caller that never commits explicitly still
 * sends its status and headers. The byte count grows only by what the sink accepted.
 */
#include "frame/reply_writer.h"

#include <cassert>
#include <string>

#include "frame/console.h"
#include "util/file_chunks.h"

namespace tally::frame {

namespace {

// File bytes read per piece where they are copied.
constexpr std::int64_t kFileChunk = 32 * 1024;

}  // namespace

void ReplyWriter::reset(ReplySink* sink, Console* console) {
  sink_ = sink;
  console_ = console;
  status_ = 200;
  committed_ = false;
  bytesWritten_ = 0;
  headers_.clear();
}

void ReplyWriter::setStatus(int code) {
  // Zero and negative codes are ignored, and repeating the current code stays silent even after
  // commit; 404 after a committed 200 warns and leaves 200.
  if (code <= 0 || code == status_) return;
  if (committed_) {
    if (console_)
      console_->debugLine(
          "[WARNING] Headers were already written. Wanted to override status code " +
          std::to_string(status_) + " with " + std::to_string(code));
    return;
  }
  status_ = code;
}

void ReplyWriter::writeHeaderNow() {
  if (committed_) return;
  assert(sink_);
  // Set before the sink is called, so a commitHead() that throws is not tried again by a later
  // write.
  committed_ = true;
  sink_->commitHead(status_, headers_);
}

std::expected<void, util::Error> ReplyWriter::write(std::string_view data) {
  writeHeaderNow();
  auto r = sink_->writeBody(data);
  if (r) bytesWritten_ += static_cast<std::int64_t>(data.size());
  return r;
}

std::expected<std::int64_t, util::Error> ReplySink::writeFileBody(int fd, std::int64_t offset,
                                                                  std::int64_t length) {
  return util::readFileChunks(fd, offset, length, kFileChunk,
                              [this](std::string_view piece) { return writeBody(piece); });
}

std::expected<std::int64_t, util::Error> ReplyWriter::writeFile(int fd, std::int64_t offset,
                                                                std::int64_t length) {
  writeHeaderNow();
  auto r = sink_->writeFileBody(fd, offset, length);
  // Adds the sink's own count, which may be below `length`.
  if (r) bytesWritten_ += *r;
  return r;
}

std::expected<void, util::Error> ReplyWriter::writeLast(std::string_view data) {
  writeHeaderNow();
  auto r = sink_->writeLastBody(data);
  if (r) bytesWritten_ += static_cast<std::int64_t>(data.size());
  return r;
}

}  // namespace tally::frame
