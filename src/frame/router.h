#pragma once
// The route table: per method, exact paths and trailing "*name" wildcards.
// Paths are matched as given (decoded, case counting, no cleaning).

#include <string>
#include <string_view>
#include <vector>

#include "frame/context.h"

namespace tally::frame {

struct RouteMatch {
  enum class Kind {
    found,          // `chain` and `param` are set
    notFound,       // the method has routes, the path matches none
    trailingSlash,  // as notFound, but the path with a "/" added or removed is a route
    noSuchMethod,   // the method has no routes at all
  };
  Kind kind = Kind::noSuchMethod;
  const HandlerChain* chain = nullptr;
  std::string param;
};

class Router {
 public:
  // `path` is exact, or ends in "/*name" for a wildcard that captures the rest
  // of the path from that "/" on.
  void add(std::string method, std::string path, HandlerChain chain);
  RouteMatch find(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::string path;  // exact path, or the prefix before "/*name"
    bool wildcard;
    HandlerChain chain;
  };
  const Route* match(std::string_view method, std::string_view path, std::string* param) const;

  std::vector<Route> routes_;
};

}  // namespace tally::frame
