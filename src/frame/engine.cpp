#include "frame/engine.h"

#include <cstdio>

#include "util/ascii.h"
#include "util/url.h"

namespace tally::frame {

namespace {

constexpr std::string_view kNotFoundBody = "404 page not found";

// Every character but ASCII letters, digits, "/" and "-" goes, then runs of
// "/" become one.
std::string safePrefix(std::string_view prefix) {
  std::string out;
  for (const char c : prefix) {
    const bool keep = util::isAlnum(c) || c == '/' || c == '-';
    if (!keep) continue;
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

// Non-ASCII bytes as "%" and lowercase hex.
std::string hexEscapeNonAscii(std::string_view s) {
  return util::percentEncode(
      s, [](std::string_view t, std::size_t i) { return static_cast<unsigned char>(t[i]) < 0x80; },
      util::HexCase::lower);
}

// The Location of a redirect to `url`, made absolute against the request's
// (new) path and cleaned, keeping a trailing slash and the query.
std::string redirectLocation(std::string url, std::string_view requestPath) {
  if (url.empty() || url.front() != '/') {
    const std::string_view old = requestPath.empty() ? "/" : requestPath;
    url = std::string(old.substr(0, old.rfind('/') + 1)) + url;
  }
  std::string query;
  if (const auto q = url.find('?'); q != std::string::npos) {
    query = url.substr(q);
    url.resize(q);
  }
  const bool trailing = !url.empty() && url.back() == '/';
  url = util::cleanPath(url);
  if (trailing && url.back() != '/') url += '/';
  return hexEscapeNonAscii(url + query);
}

}  // namespace

void Engine::use(NamedHandler handler) { globals_.push_back(std::move(handler)); }

void Engine::addRoute(std::string method, std::string path, NamedHandler handler) {
  HandlerChain chain = globals_;
  chain.push_back(std::move(handler));
  if (console_.debug()) {
    char counts[32];
    std::snprintf(counts, sizeof counts, " (%zu handlers)", chain.size());
    std::string line = method;
    if (line.size() < 6) line.resize(6, ' ');
    line += ' ';
    line += path;
    if (path.size() < 25) line.resize(line.size() + 25 - path.size(), ' ');
    line += " --> " + chain.back().name + counts;
    console_.debugLine(line);
  }
  router_.add(std::move(method), std::move(path), std::move(chain));
}

void Engine::handle(Context& ctx) const {
  const Request& req = ctx.request();
  RouteMatch m = router_.find(req.method, req.path);
  if (m.kind == RouteMatch::Kind::found) {
    ctx.setParam(std::move(m.param));
    ctx.setChain(m.chain);
    ctx.next();
    ctx.writer().writeHeaderNow();
    return;
  }
  if (m.kind == RouteMatch::Kind::trailingSlash && req.method != "CONNECT" && req.path != "/") {
    redirectTrailingSlash(ctx);
    return;
  }
  serveNotFound(ctx);
}

// No chain runs for a redirected request: no access-log line, no recovery.
void Engine::redirectTrailingSlash(Context& ctx) const {
  Request& req = ctx.request();
  std::string p = req.path;
  if (const auto prefixHeader = req.headers.get("X-Forwarded-Prefix")) {
    const std::string prefix = util::cleanPath(*prefixHeader);
    if (prefix != ".") p = safePrefix(prefix) + "/" + req.path;
  }
  std::string target = p + "/";
  if (p.size() > 1 && p.back() == '/') target = p.substr(0, p.size() - 1);

  std::string url = util::escapePath(target);
  if (req.forceQuery || !req.rawQuery.empty()) url += "?" + req.rawQuery;

  const int code = req.method == "GET" ? 301 : 307;
  console_.debugLine("redirecting request " + std::to_string(code) + ": " + target + " --> " + url);

  ReplyWriter& w = ctx.writer();
  const std::string location = redirectLocation(url, target);
  const bool hadType = w.header().has("Content-Type");
  w.header().set("Location", location);
  if (!hadType && (req.method == "GET" || req.method == "HEAD"))
    w.header().set("Content-Type", "text/html; charset=utf-8");
  w.setStatus(code);
  if (!hadType && req.method == "GET") {
    (void)w.write("<a href=\"" + util::htmlEscape(location) + "\">" +
                  (code == 301 ? "Moved Permanently" : "Temporary Redirect") + "</a>.\n\n");
  }
  w.writeHeaderNow();
}

// The global handlers run, then the not-found handlers (there are none, so
// the global list is the whole chain); the text reply follows unless a
// handler wrote something or changed the status.
void Engine::serveNotFound(Context& ctx) const {
  ReplyWriter& w = ctx.writer();
  w.setStatus(404);
  ctx.setChain(&globals_);
  ctx.next();
  if (w.committed()) return;
  if (w.status() == 404) {
    w.header().set("Content-Type", "text/plain");
    if (auto r = w.write(kNotFoundBody); !r)
      console_.debugLine("cannot write message to writer during serve error: " + r.error().text);
    return;
  }
  w.writeHeaderNow();
}

}  // namespace tally::frame
