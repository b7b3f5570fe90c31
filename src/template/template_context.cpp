#include "template/template_context.h"

namespace tally::tmpl {

namespace {

const char* stateName(State s) {
  switch (s) {
    case State::Text: return "text";
    case State::TagName: return "tag-name";
    case State::Tag: return "tag";
    case State::AttrName: return "attr-name";
    case State::AfterName: return "after-attr-name";
    case State::BeforeValue: return "before-attr-value";
    case State::HtmlComment: return "html-comment";
    case State::Rcdata: return "rcdata";
    case State::Attr: return "attr-value";
    case State::Url: return "url";
    case State::Js: return "js";
    case State::JsDqStr: return "js-dq-string";
    case State::JsSqStr: return "js-sq-string";
    case State::JsTmplLit: return "js-template-literal";
    case State::JsRegexp: return "js-regexp";
    case State::JsRegexpClass: return "js-regexp-class";
    case State::JsLineCmt: return "js-line-comment";
    case State::JsBlockCmt: return "js-block-comment";
    case State::Css: return "css";
    case State::CssDqStr: return "css-dq-string";
    case State::CssSqStr: return "css-sq-string";
    case State::CssDqUrl: return "css-dq-url";
    case State::CssSqUrl: return "css-sq-url";
    case State::CssUrl: return "css-url";
    case State::CssBlockCmt: return "css-block-comment";
    case State::CssLineCmt: return "css-line-comment";
  }
  return "";
}

}  // namespace

bool isUrlState(State s) {
  return s == State::Url || s == State::CssDqUrl || s == State::CssSqUrl || s == State::CssUrl;
}

bool isJsState(State s) { return s >= State::Js && s <= State::JsBlockCmt; }

bool isCssState(State s) { return s >= State::Css && s <= State::CssLineCmt; }

bool isCommentState(State s) {
  return s == State::HtmlComment || s == State::JsLineCmt || s == State::JsBlockCmt ||
         s == State::CssLineCmt || s == State::CssBlockCmt;
}

std::string describe(const Context& c) {
  std::string s = "{";
  s += stateName(c.state);
  switch (c.delim) {
    case Delim::None: break;
    case Delim::DoubleQuote: s += " delim=double-quote"; break;
    case Delim::SingleQuote: s += " delim=single-quote"; break;
    case Delim::Unquoted: s += " delim=unquoted"; break;
  }
  if (isUrlState(c.state)) {
    switch (c.urlPart) {
      case UrlPart::None: s += " url-part=start"; break;
      case UrlPart::PreQuery: s += " url-part=path"; break;
      case UrlPart::QueryOrFrag: s += " url-part=query"; break;
      case UrlPart::Unknown: s += " url-part=unknown"; break;
    }
  }
  if (c.state == State::Js || c.state == State::JsLineCmt || c.state == State::JsBlockCmt) {
    switch (c.jsCtx) {
      case JsCtx::Regexp: s += " js-next=regexp"; break;
      case JsCtx::DivOp: s += " js-next=division"; break;
      case JsCtx::Unknown: s += " js-next=unknown"; break;
    }
  }
  switch (c.attr) {
    case AttrType::Plain: break;
    case AttrType::Script: s += " attr=script"; break;
    case AttrType::Style: s += " attr=style"; break;
    case AttrType::Url: s += " attr=url"; break;
  }
  switch (c.element) {
    case Element::None: break;
    case Element::Script: s += " element=script"; break;
    case Element::Style: s += " element=style"; break;
    case Element::Textarea: s += " element=textarea"; break;
    case Element::Title: s += " element=title"; break;
  }
  if (!c.tmplBraces.empty()) s += " template-literal-depth=" + std::to_string(c.tmplBraces.size());
  s += "}";
  return s;
}

std::optional<Context> join(const Context& a, const Context& b) {
  if (a == b) return a;
  // Branches that reach different parts of a URL: fine until an action
  // needs to know which.
  if (a.urlPart != b.urlPart) {
    Context x = a, y = b;
    x.urlPart = y.urlPart = UrlPart::Unknown;
    if (x == y) return x;
  }
  // Likewise for what a "/" would start in script.
  if (a.jsCtx != b.jsCtx) {
    Context x = a, y = b;
    x.jsCtx = y.jsCtx = JsCtx::Unknown;
    if (x == y) return x;
  }
  // <input {{if .C}}checked{{end}}>: one branch ends inside or after the
  // name of a plain attribute, the other between attributes. Inside a name
  // wins: text after it continues that name, whose type stays plain.
  const auto rank = [](const Context& c) {
    if (c.state == State::Tag) return 0;
    if (c.state == State::AfterName && c.attr == AttrType::Plain) return 1;
    if (c.state == State::AttrName && c.attr == AttrType::Plain) return 2;
    return -1;
  };
  const int ra = rank(a), rb = rank(b);
  if (ra < 0 || rb < 0) return std::nullopt;
  Context x = a, y = b;
  x.state = y.state = State::Tag;
  if (!(x == y)) return std::nullopt;
  return ra > rb ? a : b;
}

}  // namespace tally::tmpl
