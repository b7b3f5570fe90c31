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
  Text,           // markup text
  TagName,        // inside a tag name
  Tag,            // inside a tag, between attributes
  AttrName,       // inside an attribute name
  AfterName,      // after an attribute name, where "=" may follow
  BeforeValue,    // after "=", before the value
  HtmlComment,    // inside <!-- -->
  Rcdata,         // content of <title> or <textarea>
  Attr,           // a plain attribute value
  Url,            // a URL attribute value
  Js,             // script: between tokens
  JsDqStr,        // script: "..."
  JsSqStr,        // script: '...'
  JsTmplLit,      // script: `...`
  JsRegexp,       // script: /.../
  JsRegexpClass,  // script: [...] inside a regular expression
  JsLineCmt,      // script: // ...
  JsBlockCmt,     // script: /* ... */
  Css,            // style sheet: between tokens
  CssDqStr,       // style sheet: "..."
  CssSqStr,       // style sheet: '...'
  CssDqUrl,       // style sheet: url("...")
  CssSqUrl,       // style sheet: url('...')
  CssUrl,         // style sheet: url(...)
  CssBlockCmt,    // style sheet: /* ... */
  CssLineCmt,     // style sheet: // ...
};

// How the attribute value around the context ends.
enum class Delim : std::uint8_t { None, DoubleQuote, SingleQuote, Unquoted };

// Which part of a URL comes next.
enum class UrlPart : std::uint8_t { None, PreQuery, QueryOrFrag, Unknown };

// What a "/" would start in script: a regular expression or a division.
enum class JsCtx : std::uint8_t { Regexp, DivOp, Unknown };

// The element whose content is script, style sheet or RCDATA.
enum class Element : std::uint8_t { None, Script, Style, Textarea, Title };

struct Context {
  State state = State::Text;
  Delim delim = Delim::None;
  UrlPart urlPart = UrlPart::None;
  JsCtx jsCtx = JsCtx::Regexp;
  AttrType attr = AttrType::Plain;
  Element element = Element::None;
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
