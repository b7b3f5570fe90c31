/*
 * Turns a value into text that fits one place in a page by passing it through a chain of small
 * steps. applyEscapers makes the first step from the typed value, then sends the text through
 * runOne once per further step, so the order of a chain matters: a script literal must exist
 * before markup escaping can cover its quotes. Some steps rewrite single characters; filters
 * accept or refuse the value as a whole and put kFilteredOut in its place. No state is kept
 * between calls.
 */
#include "template/template_escapers.h"

#include <cmath>
#include <cstdio>

#include "util/ascii.h"
#include "util/url.h"
#include "util/utf8.h"

namespace tally::tmpl {

namespace {

using util::isHexDigit;
using util::toLowerAscii;

// ---- markup ----

// `nospace` also escapes what would end an unquoted attribute value.
std::string escapeHtml(std::string_view s, bool nospace) {
  // With no value at all, the browser would take what follows as the value: in title={{.}} href=x
  // the title would become "href=x". The filler keeps the two apart.
  if (nospace && s.empty()) return std::string(kFilteredOut);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&#34;"; continue;
      case '\'': out += "&#39;"; continue;
      case '+': out += "&#43;"; continue;
      case '\0': out += "&#xfffd;"; continue;
      default: break;
    }
    // Blanks would end an unquoted value. With nospace "a b=c" becomes "a&#32;b&#61;c"; without it
    // that text stays as it is.
    if (nospace) {
      switch (c) {
        case '\t': out += "&#9;"; continue;
        case '\n': out += "&#10;"; continue;
        case '\v': out += "&#11;"; continue;
        case '\f': out += "&#12;"; continue;
        case '\r': out += "&#13;"; continue;
        case ' ': out += "&#32;"; continue;
        case '=': out += "&#61;"; continue;
        case '`': out += "&#96;"; continue;
        default: break;
      }
    }
    out += c;
  }
  return out;
}

// An attribute name that carries no script, style or URL.
std::string filterHtmlName(std::string_view s) {
  const std::string name = toLowerAscii(s);
  if (name.empty()) return std::string(kFilteredOut);
  for (char c : name)
    if (!util::isAlnum(c)) return std::string(kFilteredOut);
  // Names are bare letters and digits by now: "title" passes, "onclick" and "href" are refused.
  if (attrTypeOf(name) != AttrType::plain) return std::string(kFilteredOut);
  return name;
}

// ---- URLs ----

std::string filterUrl(std::string_view s) {
  // A colon ends a scheme only when no '/', '?' or '#' stands before it. "a/b:c" is a relative
  // path and passes; "javascript:x" comes back as "#ZgotmplZ", a mere fragment link.
  const std::size_t p = s.find_first_of(":/?#");
  if (p == std::string_view::npos || s[p] != ':') return std::string(s);
  const std::string scheme = toLowerAscii(s.substr(0, p));
  if (scheme == "http" || scheme == "https" || scheme == "mailto") return std::string(s);
  return "#" + std::string(kFilteredOut);
}

// A whole URL: unreserved and reserved characters stay, and so does an
// escape that is already there.
bool keptInUrl(std::string_view s, std::size_t i) {
  switch (s[i]) {
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@':
    case '!':
    case '$':
    case '&':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=': return true;
    // "%2F" stays and is not encoded twice, while the '%' in "%zz", or one too near the end for
    // two digits, is encoded.
    case '%': return i + 2 < s.size() && isHexDigit(s[i + 1]) && isHexDigit(s[i + 2]);
    default: return util::isUnreserved(s[i]);
  }
}

// A query or fragment part, where only unreserved characters stay.
bool keptInQuery(std::string_view s, std::size_t i) { return util::isUnreserved(s[i]); }

// `query`: a query or fragment part rather than a whole URL.
std::string percentEncode(std::string_view s, bool query) {
  // "a&b=c" stays whole as a URL but becomes "a%26b%3Dc" as a query part, so a value cannot add
  // parameters of its own.
  return util::percentEncode(s, query ? keptInQuery : keptInUrl, util::HexCase::upper);
}

// ---- JavaScript ----

enum class JsKind { string, templateLiteral, regexp };

// Writes the inside of a literal without its delimiters. The first switch serves all kinds;
// template literals and patterns add their own characters after it. It works on runes, not bytes,
// because U+2028 and U+2029 are line ends in script and take three bytes each.
std::string escapeJs(std::string_view s, JsKind kind) {
  if (kind == JsKind::regexp && s.empty()) return "(?:)";  // "//" would start a comment
  std::string out;
  out.reserve(s.size());
  char buf[16];
  for (std::size_t i = 0; i < s.size();) {
    const util::DecodedRune r = util::decodeRune(s, i);
    const char32_t c = r.rune;
    i += static_cast<std::size_t>(r.size);
    switch (c) {
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\f': out += "\\f"; continue;
      case '\\': out += "\\\\"; continue;
      case '/': out += "\\/"; continue;
      case '"':
      case '\'':
      case '&':
      case '+':
      case '<':
      case '>':
      case '`':
      case 0x7F:
      case 0x2028:
      case 0x2029:
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
        out += buf;
        continue;
      default: break;
    }
    if (c < 0x20) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
      continue;
    }
    if (kind == JsKind::templateLiteral && (c == '$' || c == '{' || c == '}')) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
      continue;
    }
    // A backslash makes a pattern sign match itself: "a.b" becomes "a\.b". '+', '/' and the
    // backslash were handled in the first switch.
    if (kind == JsKind::regexp) {
      switch (c) {
        case '$':
        case '(':
        case ')':
        case '*':
        case '-':
        case '.':
        case '?':
        case '[':
        case ']':
        case '^':
        case '{':
        case '|':
        case '}':
          out += '\\';
          out += static_cast<char>(c);
          continue;
        default: break;
      }
    }
    util::appendRune(out, c);  // an ill-formed byte becomes U+FFFD
  }
  return out;
}

// Appends v as a literal and calls itself for the elements of lists and maps, so stack use grows
// with the nesting of the value.
void appendJsValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::missing:
    case Value::Kind::null: out += "null"; return;
    case Value::Kind::boolean: out += v.asBool() ? "true" : "false"; return;
    case Value::Kind::integer: out += std::to_string(v.asInt()); return;
    case Value::Kind::floating:
      // Script reads numbers up to 1e21 without an exponent; so does this.
      out += std::isfinite(v.asDouble()) ? formatDouble(v.asDouble(), 21) : "null";
      return;
    case Value::Kind::string:
      out += '"';
      out += escapeJs(v.asString(), JsKind::string);
      out += '"';
      return;
    case Value::Kind::list: {
      out += '[';
      bool first = true;
      for (const Value& e : v.asList()) {
        if (!first) out += ',';
        first = false;
        appendJsValue(out, e);
      }
      out += ']';
      return;
    }
    case Value::Kind::map: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.asMap()) {
        if (!first) out += ',';
        first = false;
        // The key takes the string case and gets quotes and escapes too: key a with value 1 gives
        // {"a":1}.
        appendJsValue(out, Value(k));
        out += ':';
        appendJsValue(out, e);
      }
      out += '}';
      return;
    }
  }
}

// A JavaScript expression for v. Blanks around anything but a text keep it
// from merging with the tokens around it ("x-{{.}}" with -1).
std::string jsValue(const Value& v) {
  std::string out;
  if (v.kind() != Value::Kind::string) out += ' ';
  appendJsValue(out, v);
  if (v.kind() != Value::Kind::string) out += ' ';
  return out;
}

// ---- CSS ----

std::string filterCssValue(std::string_view s) {
  // "10px" and "#FFF" pass; "url(x)" fails at the parenthesis and "a;b" at the semicolon, which
  // would start another declaration. The empty text passes.
  for (char c : s) {
    const bool ok = util::isAlnum(c) || c == ' ' || c == '#' || c == '%' || c == '.' || c == ',' ||
                    c == '-' || c == '+' || c == '!' || c == '_';
    if (!ok) return std::string(kFilteredOut);
  }
  const std::string l = toLowerAscii(s);
  for (std::string_view bad : {"expression", "javascript", "mozbinding"})
    if (l.find(bad) != std::string::npos) return std::string(kFilteredOut);
  return std::string(s);
}

std::string escapeCss(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const util::DecodedRune r = util::decodeRune(s, i);
    const char32_t c = r.rune;
    i += static_cast<std::size_t>(r.size);
    bool esc = c < 0x20 || c == 0x7F;
    switch (c) {
      case '"':
      case '\'':
      case '&':
      case '(':
      case ')':
      case '+':
      case '/':
      case ':':
      case ';':
      case '<':
      case '>':
      case '\\':
      case '{':
      case '}': esc = true; break;
      default: break;
    }
    if (!esc) {
      util::appendRune(out, c);
      continue;
    }
    out += '\\';
    std::string hex;
    // Takes the lowest digit first and inserts at the front: for ';' (0x3B) hex is "b", then "3b".
    for (unsigned v = static_cast<unsigned>(c); v; v >>= 4)
      hex.insert(hex.begin(), util::hexDigits(util::HexCase::lower)[v & 0xF]);
    // Rune 0 gives the loop no digits, hence the explicit "0". With the blank added below, "a;b"
    // becomes "a\3b b", while "a;z" needs none and becomes "a\3bz".
    out += hex.empty() ? "0" : hex;
    // A blank ends the escape; without it a hex digit or blank after it,
    // here or in the text after the value, would be read as part of it.
    if (i == s.size() || isHexDigit(s[i]) || s[i] == ' ' || s[i] == '\t') out += ' ';
  }
  return out;
}

std::string textOf(const Value& v) { return v.isNil() ? std::string() : plainText(v); }

// Runs one step on text. The type of the value is gone here, so jsValue quotes even "5" as a
// string; comment drops its input.
std::string runOne(Escaper e, std::string_view s) {
  switch (e) {
    case Escaper::html: return escapeHtml(s, false);
    case Escaper::htmlNospace: return escapeHtml(s, true);
    case Escaper::htmlName: return filterHtmlName(s);
    case Escaper::comment: return {};
    case Escaper::urlFilter: return filterUrl(s);
    case Escaper::urlNormalize: return percentEncode(s, false);
    case Escaper::urlEscape: return percentEncode(s, true);
    case Escaper::jsValue: return jsValue(Value(s));
    case Escaper::jsString: return escapeJs(s, JsKind::string);
    case Escaper::jsTemplate: return escapeJs(s, JsKind::templateLiteral);
    case Escaper::jsRegexp: return escapeJs(s, JsKind::regexp);
    case Escaper::cssValue: return filterCssValue(s);
    case Escaper::cssString: return escapeCss(s);
  }
  return {};
}

}  // namespace

// The order of the tests decides. xmlns comes before the prefix is cut, since "xmlns:a" would be
// left as "a". After the cuts "xlink:href" is tested as "href" and "data-onclick" as "onclick".
// The "on" test precedes the substring test, so "onurl" is script, not URL.
AttrType attrTypeOf(std::string_view rawName) {
  std::string name = toLowerAscii(rawName);
  if (name == "xmlns" || name.starts_with("xmlns:")) return AttrType::url;
  if (const std::size_t colon = name.find(':'); colon != std::string::npos)
    name.erase(0, colon + 1);
  if (name.starts_with("data-")) name.erase(0, 5);
  if (name.starts_with("on")) return AttrType::script;
  if (name == "style") return AttrType::style;
  for (std::string_view u : {"action", "archive", "background", "cite", "classid", "codebase",
                             "data", "formaction", "href", "icon", "longdesc", "manifest", "poster",
                             "profile", "src", "srcset", "usemap", "xmlns"})
    if (name == u) return AttrType::url;
  for (std::string_view part : {"src", "uri", "url"})
    if (name.find(part) != std::string::npos) return AttrType::url;
  return AttrType::plain;
}

std::string applyEscapers(std::span<const Escaper> chain, const Value& v) {
  if (chain.empty()) return textOf(v);
  std::string s = chain[0] == Escaper::jsValue ? jsValue(v) : runOne(chain[0], textOf(v));
  for (Escaper e : chain.subspan(1)) s = runOne(e, s);
  return s;
}

}  // namespace tally::tmpl
