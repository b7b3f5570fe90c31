/*
 * Sorts a request target by form, cuts off the query, then scheme and host, and decodes only what
 * is left as the path. Cutting first keeps an escaped "?" from acting as a separator. A failure
 * may leave req partly filled, and host keeps its earlier value unless the target supplies one.
 */
#include "server/request_target.h"

#include "util/ascii.h"
#include "util/url.h"

namespace tally::server {

namespace {

util::Error invalid(std::string_view why) {
  return util::Error{"invalid request URI: " + std::string(why)};
}

// A scheme is a letter followed by letters, digits, "+", "-" or "." up to ":".
std::size_t schemeEnd(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (util::isAlpha(c)) continue;
    if (i > 0 && (util::isDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) return i;
    return std::string_view::npos;
  }
  return std::string_view::npos;
}

}  // namespace

std::expected<void, util::Error> parseRequestTarget(std::string_view method,
                                                    std::string_view target, Request& req) {
  req.path.clear();
  req.rawPath.clear();
  req.rawQuery.clear();
  req.forceQuery = false;
  for (const char c : target)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return std::unexpected(invalid("control character"));

  if (target == "*") {
    req.path = "*";
    return {};
  }
  std::string_view rest = target;
  if (method == "CONNECT" && !rest.starts_with("/")) {
    req.host = std::string(rest);  // authority form: no path at all
    return {};
  }
  if (rest.ends_with("?") && rest.find('?') == rest.size() - 1) {
    req.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const auto q = rest.find('?'); q != std::string_view::npos) {
    req.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    const std::size_t end = schemeEnd(rest);
    if (end == std::string_view::npos || !rest.substr(end + 1).starts_with("//"))
      return std::unexpected(invalid("not an absolute path"));
    rest = rest.substr(end + 3);
    const std::size_t slash = rest.find('/');
    req.host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  auto decoded = util::unescapePath(rest);
  if (!decoded) return std::unexpected(invalid("bad percent escape"));
  req.path = std::move(*decoded);
  // The spellings "/a%2Fb" and "/a/b" decode alike, so a target that differs from the re-escaped
  // path is kept in rawPath.
  if (util::escapePath(req.path) != rest) req.rawPath = std::string(rest);
  return {};
}

}  // namespace tally::server
