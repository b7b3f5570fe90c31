/*
 * Keeps routes in the order they were added and searches them in turn, so the first match wins.
 * When nothing fits, the lookup is repeated with the final slash toggled.
 */
#include "frame/router.h"

namespace tally::frame {

void Router::add(std::string method, std::string path, HandlerChain chain) {
  const auto star = path.find("/*");
  const bool wildcard = star != std::string::npos;
  if (wildcard) path.resize(star);
  routes_.push_back({std::move(method), std::move(path), wildcard, std::move(chain)});
}

const Router::Route* Router::match(std::string_view method, std::string_view path,
                                   std::string* param) const {
  for (const Route& r : routes_) {
    if (r.method != method) continue;
    if (!r.wildcard) {
      // A wildcard needs a slash right after its prefix: "/files" accepts "/files/a" with param
      // "/a", but neither "/filesa" nor "/files" itself.
      if (path == r.path) return &r;
    } else if (path.size() > r.path.size() && path.starts_with(r.path) &&
               path[r.path.size()] == '/') {
      if (param) *param = std::string(path.substr(r.path.size()));
      return &r;
    }
  }
  return nullptr;
}

RouteMatch Router::find(std::string_view method, std::string_view path) const {
  RouteMatch m;
  bool methodKnown = false;
  for (const Route& r : routes_) methodKnown = methodKnown || r.method == method;
  // A method without any route skips the path search and the slash check.
  if (!methodKnown) return m;

  if (const Route* r = match(method, path, &m.param)) {
    m.kind = RouteMatch::Kind::found;
    m.chain = &r->chain;
    return m;
  }
  m.param.clear();
  std::string neighbour(path);
  if (!neighbour.empty() && neighbour.back() == '/') neighbour.pop_back();
  else neighbour += '/';
  m.kind = match(method, neighbour, nullptr) ? RouteMatch::Kind::trailingSlash
                                             : RouteMatch::Kind::notFound;
  return m;
}

}  // namespace tally::frame
