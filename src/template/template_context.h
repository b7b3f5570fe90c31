#pragma once
// Where the escaping analysis stands in a page: the state of the markup,
// script or style-sheet scanner at a point between two pieces of template
// text. Fields that do not matter in a state keep their defaults, so two
// contexts that behave alike compare equal.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "template/template_escapers.h"

namespace tally::tmpl {

enum class State : std::uint8_t {
  text,           // markup text
  tagName,        // inside a tag name
  tag,            // inside a tag, between attributes
  attrName,       // inside an attribute name
  afterName,      // after an attribute name, where "=" may follow
  beforeValue,    // after "=", before the value
  htmlComment,    // inside <!-- -->
  rcdata,         // content of <title> or <textarea>
  attr,           // a plain attribute value
  url,            // a URL attribute value
  js,             // script: between tokens
  jsDqStr,        // script: "..."
  jsSqStr,        // script: '...'
  jsTmplLit,      // script: `...`
  jsRegexp,       // script: /.../
  jsRegexpClass,  // script: [...] inside a regular expression
  jsLineCmt,      // script: // ...
  jsBlockCmt,     // script: /* ... */
  css,            // style sheet: between tokens
  cssDqStr,       // style sheet: "..."
  cssSqStr,       // style sheet: '...'
  cssDqUrl,       // style sheet: url("...")
  cssSqUrl,       // style sheet: url('...')
  cssUrl,         // style sheet: url(...)
  cssBlockCmt,    // style sheet: /* ... */
  cssLineCmt,     // style sheet: // ...
};

// How the attribute value around the context ends.
enum class Delim : std::uint8_t { none, doubleQuote, singleQuote, unquoted };

// Which part of a URL comes next.
enum class UrlPart : std::uint8_t { none, preQuery, queryOrFrag, unknown };

// What a "/" would start in script: a regular expression or a division.
enum class JsCtx : std::uint8_t { regexp, divOp, unknown };

// The element whose content is script, style sheet or RCDATA.
enum class Element : std::uint8_t { none, script, style, textarea, title };

struct Context {
  State state = State::text;
  Delim delim = Delim::none;
  UrlPart urlPart = UrlPart::none;
  JsCtx jsCtx = JsCtx::regexp;
  AttrType attr = AttrType::plain;
  Element element = Element::none;
  bool commentBreak = false;    // the open script block comment has held a line break
  std::vector<int> tmplBraces;  // per open "${" of a template literal: "{" open inside it

  bool operator==(const Context&) const = default;
};

// A short text form for messages, such as "{js-dq-string delim=double-quote attr=script}".
std::string describe(const Context& c);

// The context that stands for both branches, or nothing when they differ in
// a way that matters.
std::optional<Context> join(const Context& a, const Context& b);

bool isUrlState(State s);
bool isJsState(State s);
bool isCssState(State s);
bool isCommentState(State s);

}  // namespace tally::tmpl
