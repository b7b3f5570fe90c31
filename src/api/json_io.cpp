#include "api/json_io.h"

#include <algorithm>

#include "data/json_scanner.h"
#include "frame/status_text.h"

namespace tally::api {

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;

}  // namespace

std::expected<std::string, util::Error> readJsonValue(frame::BodyReader& body) {
  data::JsonScanner scanner;
  std::string text;
  while (scanner.status() == data::JsonScanner::Status::needMore) {
    const std::size_t have = text.size();
    // Grown without filling the room first: the read overwrites what it uses.
    std::expected<std::size_t, util::Error> n;
    // The callback's result becomes the new size, so a failed read leaves the text at its old
    // length.
    text.resize_and_overwrite(have + std::min(kReadChunk, scanner.budgetLeft()),
                              [&](char* p, std::size_t size) {
                                n = body.read(p + have, size - have);
                                return have + (n ? *n : 0);
                              });
    if (!n) return std::unexpected(n.error());
    // A read of zero bytes is the body's end; finish settles the status, which ends the loop.
    if (*n == 0) scanner.finish();
    else scanner.feed(std::string_view(text).substr(have));
  }
  if (scanner.status() == data::JsonScanner::Status::malformed)
    return std::unexpected(util::Error{scanner.error()});
  // Cut the tail first, since both offsets count from the original front: "  {} x" has start 2 and
  // end 4, leaving "{}".
  text.resize(scanner.valueEnd());
  text.erase(0, scanner.valueStart());
  return text;
}

bool bindJsonFields(frame::Context& ctx, std::span<const data::JsonField> fields) {
  const auto value = readJsonValue(*ctx.request().body);
  const auto decoded = value ? data::decodeJsonFields(*value, fields)
                             : std::expected<void, util::Error>(std::unexpect, value.error());
  if (decoded) return true;
  ctx.writer().setStatus(400);
  ctx.writer().writeHeaderNow();
  ctx.fileError(decoded.error(), frame::ErrorKind::binding);
  ctx.abort();
  return false;
}

bool startJsonReply(frame::Context& ctx, int status) {
  frame::ReplyWriter& w = ctx.writer();
  w.setStatus(status);
  if (!w.header().has("Content-Type")) w.header().set("Content-Type", kJsonContentType);
  if (frame::bodyAllowedForStatus(status)) return true;
  w.writeHeaderNow();
  return false;
}

bool JsonReplyBody::take(std::string_view piece, bool last) {
  auto written = last ? ctx_.writer().writeLast(piece) : ctx_.writer().write(piece);
  if (!written) failed_ = std::move(written.error());
  return written.has_value();
}

void JsonReplyBody::finish(data::JsonOut& out) {
  if (out.finish()) return;
  // Relies on a failed take having set failed_ before out.finish() gives false.
  ctx_.fileError(std::move(*failed_), frame::ErrorKind::general);
  ctx_.abort();
}

}  // namespace tally::api
