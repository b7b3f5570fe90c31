/*
 * Holds status and headers back until the first write or an explicit writeHeaderNow(), then passes
 * body bytes straight to the sink. reset() must come first, since it supplies the sink and reopens
 * the head.
 */
#include "frame/response_writer.h"

#include <cassert>
#include <string>

#include "frame/console.h"

namespace tally::frame {

void ResponseWriter::reset(ReplySink* sink, Console* console) {
  sink_ = sink;
  console_ = console;
  status_ = 200;
  committed_ = false;
  bytesWritten_ = 0;
  headers_.clear();
}

void ResponseWriter::setStatus(int code) {
  if (code <= 0 || code == status_) return;
  if (committed_) {
    if (console_)
      console_->debugLine("[WARNING] Headers were already written. Wanted to override status code " +
                          std::to_string(status_) + " with " + std::to_string(code));
    return;
  }
  status_ = code;
}

void ResponseWriter::writeHeaderNow() {
  if (committed_) return;
  // The sink is needed only from here on; status and headers can be set without one.
  assert(sink_);
  committed_ = true;
  sink_->commitHead(status_, headers_);
}

std::expected<void, util::Error> ResponseWriter::write(std::string_view data) {
  writeHeaderNow();
  auto r = sink_->writeBody(data);
  // A failed write leaves the count as it was.
  if (r) bytesWritten_ += static_cast<std::int64_t>(data.size());
  return r;
}

std::expected<void, util::Error> ResponseWriter::writeLast(std::string_view data) {
  writeHeaderNow();
  auto r = sink_->writeLastBody(data);
  if (r) bytesWritten_ += static_cast<std::int64_t>(data.size());
  return r;
}

}  // namespace tally::frame
