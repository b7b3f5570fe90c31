#pragma once
// The request context: everything one request's handlers share. One per
// connection, reset at the start of every request and reused; one thread only.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/reply_writer.h"
#include "frame/request.h"
#include "util/error.h"

namespace tally::frame {

class Console;
class Context;

using Handler = std::function<void(Context&)>;

struct NamedHandler {
  std::string name;  // shown in the debug route lines
  Handler fn;
};

using HandlerChain = std::vector<NamedHandler>;

// Binding errors are never shown; general errors are listed in the access log.
enum class ErrorKind { binding, general };

struct RequestError {
  util::Error error;
  ErrorKind kind;
};

class Context {
 public:
  explicit Context(Console& console) : console_(console) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Starts a new request on `request`, replying into `sink`.
  void reset(Request& request, ReplySink& sink);

  Request& request() { return *request_; }
  const Request& request() const { return *request_; }
  ReplyWriter& writer() { return writer_; }
  Console& console() { return console_; }

  // The chain. next() runs the handlers after the current one; abort() moves
  // the position past the end so no further handler starts.
  void setChain(const HandlerChain* chain);
  void next();
  void abort();
  bool isAborted() const;
  // Replaces the rest of the chain by `chain` (from its first handler).
  void replaceChain(const HandlerChain* chain);

  // The route parameter of a wildcard route ("filepath"); empty if none.
  const std::string& param() const { return param_; }
  void setParam(std::string value) { param_ = std::move(value); }

  // The request error list, in the order filed.
  void fileError(util::Error error, ErrorKind kind) { errors_.push_back({std::move(error), kind}); }
  const std::vector<RequestError>& errors() const { return errors_; }

 private:
  static constexpr int kAbortIndex = 1 << 20;

  Console& console_;
  Request* request_ = nullptr;
  ReplyWriter writer_;
  const HandlerChain* chain_ = nullptr;
  int index_ = -1;
  std::string param_;
  std::vector<RequestError> errors_;
};

}  // namespace tally::frame
