#pragma once
// JSON through the request context: binding a request body into a record and
// writing a record (or a bare list) as a JSON reply. One request's thread only.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "data/json_decoder.h"
#include "data/json_encoder.h"
#include "frame/context.h"
#include "frame/request.h"
#include "util/error.h"

namespace tally::api {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// Reads the body up to the end of its first JSON value and no further, at
// most data::kMaxJsonBodyBytes bytes. Gives the value's text; fails when the body
// ends or fails first, or the value is malformed, too large or too deep.
std::expected<std::string, util::Error> readJsonValue(frame::BodyReader& body);

// Binds the request body into `fields`; see bindJSON.
bool bindJsonFields(frame::Context& ctx, std::span<const data::JsonField> fields);

// Decodes the request body into `record`, whatever content type the request
// declares. True on success. On failure the reply's head is committed at once
// with status 400, the error is filed as a binding error and the chain is
// aborted; `record` keeps what decoding filled, and the caller then answers
// with it. Since that head went out before the answer could set its content
// type, the body reaches the peer labelled by its first bytes.
template <class R>
bool bindJSON(frame::Context& ctx, R& record) {
  const std::vector<data::JsonField> fields = data::jsonFields(record);
  return bindJsonFields(ctx, fields);
}

// Sets the status and, unless the reply has one, the JSON content type. For
// 1xx, 204 and 304, which carry no body, commits the head and gives false.
bool startJsonReply(frame::Context& ctx, int status);

// The reply body as a sink for JSON text: each piece goes to the reply
// writer as it is produced, the last with writeLast(), so a body that fits
// one piece leaves in one write with its end.
class JsonReplyBody final : public data::JsonSink {
 public:
  explicit JsonReplyBody(frame::Context& ctx) : ctx_(ctx) {}
  bool take(std::string_view piece, bool last) override;
  // Finishes `out`. A failed write is filed as a general error and aborts
  // the chain; the status stays.
  void finish(data::JsonOut& out);

 private:
  frame::Context& ctx_;
  std::optional<util::Error> failed_;
};

// Replies with `status` and `value` (a record or a bare list) in its JSON text
// form, written into the reply as it is produced; for 1xx, 204 and 304 with
// the head alone.
template <class T>
void writeJSON(frame::Context& ctx, int status, const T& value) {
  if (!startJsonReply(ctx, status)) return;
  JsonReplyBody body(ctx);
  data::JsonOut out(body);
  data::writeJsonText(out, value);
  body.finish(out);
}

}  // namespace tally::api
