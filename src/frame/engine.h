#pragma once
// The engine: the global handler list and the route table, complete before
// serving starts and only read afterwards (safe from any thread then).
// handle() is the road of one request, from route lookup to the end of its
// chain; it knows nothing of sockets.

#include <string>
#include <string_view>

#include "frame/console.h"
#include "frame/context.h"
#include "frame/router.h"
#include "frame/run_mode.h"

namespace tally::frame {

class Engine {
 public:
  Engine(RunMode mode, Console& console) : mode_(mode), console_(console) {}

  RunMode mode() const { return mode_; }
  Console& console() const { return console_; }

  // Appends to the global handlers that stand in front of every chain.
  void use(NamedHandler handler);
  // Registers `method path` with the chain: global handlers, then `handler`.
  // Writes the route line in the debug run mode.
  void addRoute(std::string method, std::string path, NamedHandler handler);

  // The not-found handlers, which run after the global handlers for a
  // request that matches no route. The service registers none.
  const HandlerChain& notFoundHandlers() const { return notFound_; }

  // Runs one request whose context has been reset: the matching route's
  // chain, the trailing-slash redirect, or the not-found reply. Commits the
  // head when the chain leaves it open.
  void handle(Context& ctx) const;

 private:
  void redirectTrailingSlash(Context& ctx) const;
  void serveNotFound(Context& ctx) const;

  RunMode mode_;
  Console& console_;
  HandlerChain globals_;
  HandlerChain notFound_;
  Router router_;
};

}  // namespace tally::frame
