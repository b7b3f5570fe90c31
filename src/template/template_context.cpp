/*
 * Describes, classifies and merges the contexts of the escaping analysis. The analysis calls join
 * wherever two paths through a template meet, and reports an error when no single context can
 * stand for both. describe serves two ends: it words those errors, and its text becomes part of
 * the key under which an escaped copy of a template is stored, so changing it affects more than
 * messages.
 */
#include "template/template_context.h"

namespace tally::tmpl {

namespace {

// The names must stay distinct: they end up in the keys of escaped copies, and two states sharing
// a name could share a copy escaped for the wrong place.
const char* stateName(State s) {
  switch (s) {
    case State::text: return "text";
    case State::tagName: return "tag-name";
    case State::tag: return "tag";
    case State::attrName: return "attr-name";
    case State::afterName: return "after-attr-name";
    case State::beforeValue: return "before-attr-value";
    case State::htmlComment: return "html-comment";
    case State::rcdata: return "rcdata";
    case State::attr: return "attr-value";
    case State::url: return "url";
    case State::js: return "js";
    case State::jsDqStr: return "js-dq-string";
    case State::jsSqStr: return "js-sq-string";
    case State::jsTmplLit: return "js-template-literal";
    case State::jsRegexp: return "js-regexp";
    case State::jsRegexpClass: return "js-regexp-class";
    case State::jsLineCmt: return "js-line-comment";
    case State::jsBlockCmt: return "js-block-comment";
    case State::css: return "css";
    case State::cssDqStr: return "css-dq-string";
    case State::cssSqStr: return "css-sq-string";
    case State::cssDqUrl: return "css-dq-url";
    case State::cssSqUrl: return "css-sq-url";
    case State::cssUrl: return "css-url";
    case State::cssBlockCmt: return "css-block-comment";
    case State::cssLineCmt: return "css-line-comment";
  }
  return "";
}

}  // namespace

bool isUrlState(State s) {
  return s == State::url || s == State::cssDqUrl || s == State::cssSqUrl || s == State::cssUrl;
}

// This and isCssState test a range of the enum, so a new script or style state has to be declared
// between the two bounds.
bool isJsState(State s) { return s >= State::js && s <= State::jsBlockCmt; }

bool isCssState(State s) { return s >= State::css && s <= State::cssLineCmt; }

bool isCommentState(State s) {
  return s == State::htmlComment || s == State::jsLineCmt || s == State::jsBlockCmt ||
         s == State::cssLineCmt || s == State::cssBlockCmt;
}

// Mostly leaves out defaults: a quoted link past its scheme gives "{url delim=double-quote
// url-part=path attr=url}". It omits commentBreak and shows only the number of open template
// literal braces, so different contexts can read the same.
std::string describe(const Context& c) {
  std::string s = "{";
  s += stateName(c.state);
  switch (c.delim) {
    case Delim::none: break;
    case Delim::doubleQuote: s += " delim=double-quote"; break;
    case Delim::singleQuote: s += " delim=single-quote"; break;
    case Delim::unquoted: s += " delim=unquoted"; break;
  }
  if (isUrlState(c.state)) {
    switch (c.urlPart) {
      case UrlPart::none: s += " url-part=start"; break;
      case UrlPart::preQuery: s += " url-part=path"; break;
      case UrlPart::queryOrFrag: s += " url-part=query"; break;
      case UrlPart::unknown: s += " url-part=unknown"; break;
    }
  }
  if (c.state == State::js || c.state == State::jsLineCmt || c.state == State::jsBlockCmt) {
    switch (c.jsCtx) {
      case JsCtx::regexp: s += " js-next=regexp"; break;
      case JsCtx::divOp: s += " js-next=division"; break;
      case JsCtx::unknown: s += " js-next=unknown"; break;
    }
  }
  switch (c.attr) {
    case AttrType::plain: break;
    case AttrType::script: s += " attr=script"; break;
    case AttrType::style: s += " attr=style"; break;
    case AttrType::url: s += " attr=url"; break;
  }
  switch (c.element) {
    case Element::none: break;
    case Element::script: s += " element=script"; break;
    case Element::style: s += " element=style"; break;
    case Element::textarea: s += " element=textarea"; break;
    case Element::title: s += " element=title"; break;
  }
  if (!c.tmplBraces.empty()) s += " template-literal-depth=" + std::to_string(c.tmplBraces.size());
  s += "}";
  return s;
}

// Only one kind of difference is bridged at a time: contexts that differ in both urlPart and jsCtx
// do not join.
std::optional<Context> join(const Context& a, const Context& b) {
  if (a == b) return a;
  // Branches that reach different parts of a URL: fine until an action
  // needs to know which.
  if (a.urlPart != b.urlPart) {
    // Both copies get the unknown part, so the comparison shows whether anything else differs. An
    // already unknown side joins with a known one and stays unknown.
    Context x = a, y = b;
    x.urlPart = y.urlPart = UrlPart::unknown;
    if (x == y) return x;
  }
  // Likewise for what a "/" would start in script.
  if (a.jsCtx != b.jsCtx) {
    Context x = a, y = b;
    x.jsCtx = y.jsCtx = JsCtx::unknown;
    if (x == y) return x;
  }
  // <input {{if .C}}checked{{end}}>: one branch ends inside or after the
  // name of a plain attribute, the other between attributes. Inside a name
  // wins: text after it continues that name, whose type stays plain.
  const auto rank = [](const Context& c) {
    if (c.state == State::tag) return 0;
    if (c.state == State::afterName && c.attr == AttrType::plain) return 1;
    if (c.state == State::attrName && c.attr == AttrType::plain) return 2;
    return -1;
  };
  const int ra = rank(a), rb = rank(b);
  if (ra < 0 || rb < 0) return std::nullopt;
  // With the state levelled, the remaining fields must agree. The ranks then differ, since equal
  // ranks would mean equal contexts, which returned at the top; for the checkbox, rank 2 beats 0
  // and the name's context is kept.
  Context x = a, y = b;
  x.state = y.state = State::tag;
  if (!(x == y)) return std::nullopt;
  return ra > rb ? a : b;
}

}  // namespace tally::tmpl
