/*
 * Works out, ahead of execution, which escapers each action of a template needs, by following the
 * page's context (text, tag, attribute, URL, script, style) through the tree. Analyzer copies a
 * source tree for each start context it is called in, threads a Context through the nodes in
 * order, and writes the rewritten text, escaper chains and call targets into the copy. Branches
 * and loops have to end in contexts that join. New copies stay in the analyzer until the whole
 * analysis has succeeded, and escapeTemplate then moves them into the caller's map, so a failure
 * leaves that map as it was.
 */
#include "web/template_escape.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "web/template_exec.h"
#include "web/template_transition.h"

namespace tally::web {

namespace {

struct ActionPlan {
  std::vector<Escaper> chain;
  Context after;
};

// Chooses the escapers for one action from the context it stands in, and the context in which the
// following text goes on. For an unquoted URL attribute whose urlPart is None the chain becomes
// UrlFilter, UrlNormalize, HtmlNospace, and the text after it continues in State::Url with
// PreQuery.
std::expected<ActionPlan, std::string> planAction(Context c, const std::string& action) {
  if (c.state == State::BeforeValue) {
    // The action starts an unquoted value.
    c.delim = Delim::Unquoted;
    switch (c.attr) {
      case AttrType::Script: c.state = State::Js; break;
      case AttrType::Style: c.state = State::Css; break;
      case AttrType::Url: c.state = State::Url; break;
      case AttrType::Plain: c.state = State::Attr; break;
    }
  }
  // The copy is taken after the BeforeValue step, so the text that follows already sees the
  // unquoted value as begun.
  ActionPlan p{{}, c};
  switch (c.state) {
    case State::Text:
    case State::Rcdata: p.chain = {Escaper::Html}; break;
    case State::HtmlComment:
    case State::JsLineCmt:
    case State::JsBlockCmt:
    case State::CssLineCmt:
    // Returns before the delimiter step below, so an action in a comment gets this one escaper.
    case State::CssBlockCmt: p.chain = {Escaper::Comment}; return p;
    case State::Tag:
    case State::AfterName:
      p.chain = {Escaper::HtmlName};
      p.after.state = State::AttrName;
      p.after.attr = AttrType::Plain;
      break;
    case State::TagName: return std::unexpected(action + " appears inside a tag name");
    case State::AttrName: return std::unexpected(action + " appears inside an attribute name");
    case State::BeforeValue:
    case State::Attr: break;
    case State::Url:
    case State::CssDqUrl:
    case State::CssSqUrl:
    case State::CssUrl:
      // Only an action at the start of a URL passes the filter. With two adjacent actions there,
      // the first gets UrlFilter and UrlNormalize and moves urlPart to PreQuery, so the second
      // gets UrlNormalize alone.
      switch (c.urlPart) {
        case UrlPart::None:
          p.chain = {Escaper::UrlFilter, Escaper::UrlNormalize};
          p.after.urlPart = UrlPart::PreQuery;
          break;
        case UrlPart::PreQuery: p.chain = {Escaper::UrlNormalize}; break;
        case UrlPart::QueryOrFrag: p.chain = {Escaper::UrlEscape}; break;
        case UrlPart::Unknown:
          return std::unexpected(action + " appears in an ambiguous context within a URL");
      }
      break;
    case State::Js:
      p.chain = {Escaper::JsValue};
      // After a value, a slash in the script means division and does not open a regular
      // expression.
      p.after.jsCtx = JsCtx::DivOp;
      break;
    case State::JsDqStr:
    case State::JsSqStr: p.chain = {Escaper::JsString}; break;
    case State::JsTmplLit: p.chain = {Escaper::JsTemplate}; break;
    case State::JsRegexp:
    case State::JsRegexpClass: p.chain = {Escaper::JsRegexp}; break;
    case State::Css: p.chain = {Escaper::CssValue}; break;
    case State::CssDqStr:
    case State::CssSqStr: p.chain = {Escaper::CssString}; break;
  }
  // Inside an attribute value the HTML step goes last in the chain, behind the one for the inner
  // language: a script value in quotes gets JsValue, Html, and an unquoted one JsValue,
  // HtmlNospace. A plain attribute has this step alone.
  if (c.delim != Delim::None)
    p.chain.push_back(c.delim == Delim::Unquoted ? Escaper::HtmlNospace : Escaper::Html);
  return p;
}

// Contexts with the same key share one escaped copy, so whatever changes the escaping has to show
// in the key. The default context keeps the bare name; tmplBraces holding 0 and 2 adds "+0+2".
std::string keyOf(std::string_view name, const Context& c) {
  if (c == Context{}) return std::string(name);
  std::string key = std::string(name) + "$" + describe(c);
  if (c.commentBreak) key += "+break";
  for (int b : c.tmplBraces) key += "+" + std::to_string(b);
  return key;
}

class Analyzer {
 public:
  Analyzer(const TemplateMap& sources, const EscapedTrees& committed)
      : sources_(sources), committed_(committed) {}

  struct Call {
    const Tree* tree;
    Context out;
  };

  // The copy of `name` escaped from `start`, made now if need be. `caller`
  // and `line` name the place of an error.
  std::optional<Call> call(std::string_view name, const Context& start, const Tree* caller,
                           int line) {
    const std::string key = keyOf(name, start);
    if (auto it = committed_.find(key); it != committed_.end())
      return Call{it->second.tree.get(), it->second.out};
    if (auto it = pending_.find(key); it != pending_.end())
      return Call{it->second.tree.get(), it->second.out};
    if (auto it = inProgress_.find(key); it != inProgress_.end()) {
      // A recursive call: assume it leaves the page where it started, and
      // check that once the template is done.
      assumed_.insert(key);
      return Call{it->second, start};
    }
    const auto src = sources_.find(name);
    // An entry with a null tree counts as absent. Without a caller no error is recorded, and
    // escapeTemplate words the message itself.
    if (src == sources_.end() || !src->second) {
      if (caller) fail(*caller, line, "no such template \"" + std::string(name) + "\"");
      return std::nullopt;
    }
    // The count is not taken back on this path, because a nullopt ends the whole analysis.
    if (++depth_ > kMaxExecDepth) {
      fail(*caller, line,
           "exceeded maximum template depth (" + std::to_string(kMaxExecDepth) + ")");
      return std::nullopt;
    }
    // The analysis edits nodes in place, so it works on a copy and leaves the source for other
    // start contexts.
    auto tree = std::make_unique<Tree>(*src->second);
    if (!(start == Context{})) tree->name = key;
    Tree* raw = tree.get();
    // Entered before the body is walked, so that a call to the same key inside it ends in the
    // recursive case above instead of descending again.
    inProgress_[key] = raw;
    const std::optional<Context> out = list(*raw, raw->root, start);
    inProgress_.erase(key);
    --depth_;
    if (!out) return std::nullopt;
    if (assumed_.count(key) && !(*out == start)) {
      fail(*raw, raw->root.empty() ? 1 : raw->root.front().line,
           "cannot compute output context for template " + std::string(name) +
               ": it ends in " + describe(*out) + " when called in " + describe(start));
      return std::nullopt;
    }
    // Moving the owner leaves the Tree at its address, so targets already set to it by recursive
    // calls stay valid, here and in commitTo.
    pending_[key] = EscapedTemplate{std::move(tree), *out};
    return Call{raw, *out};
  }

  void commitTo(EscapedTrees& escaped) {
    for (auto& [k, v] : pending_) escaped[k] = std::move(v);
    pending_.clear();
  }

  const std::string& error() const { return error_; }

 private:
  // Keeps the first error; a later one does not replace it.
  void fail(const Tree& t, int line, const std::string& msg) {
    if (error_.empty())
      error_ = "template: " + t.parseName + ":" + std::to_string(line) + ": " + msg;
  }

  std::optional<Context> list(Tree& t, std::vector<Node>& nodes, Context c) {
    for (Node& n : nodes) {
      auto next = node(t, n, std::move(c));
      if (!next) return std::nullopt;
      c = std::move(*next);
    }
    return c;
  }

  std::optional<Context> node(Tree& t, Node& n, Context c) {
    switch (n.kind) {
      case Node::Kind::Text: {
        auto r = escapeText(c, n.text);
        if (!r) {
          const auto before = std::string_view(n.text).substr(0, r.error().offset);
          const int line = n.line + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
          fail(t, line, r.error().message);
          return std::nullopt;
        }
        n.text = std::move(r->text);
        return std::move(r->context);
      }
      case Node::Kind::Action: {
        if (!n.pipe->decls.empty()) return c;  // writes nothing
        auto plan = planAction(c, "{{" + n.pipe->source + "}}");
        if (!plan) {
          fail(t, n.line, plan.error());
          return std::nullopt;
        }
        n.escapers = std::move(plan->chain);
        return std::move(plan->after);
      }
      case Node::Kind::If:
      case Node::Kind::With: return branches(t, n, c);
      case Node::Kind::Range: return range(t, n, c);
      case Node::Kind::Template: {
        auto r = call(n.text, c, &t, n.line);
        if (!r) return std::nullopt;
        // The executor follows this pointer and not the name, which is how one template can run
        // with different escapers at different calls.
        n.target = r->tree;
        return r->out;
      }
      case Node::Kind::Break:
      case Node::Kind::Continue:
        // Needs an enclosing range to have pushed its list. The context is kept for rangeBody to
        // join with the loop's end.
        loopExits_.back().push_back(c);
        return c;
    }
    return c;
  }

  bool enter(const Tree& t, int line) {
    if (++depth_ <= kMaxExecDepth) return true;
    fail(t, line, "exceeded maximum template depth (" + std::to_string(kMaxExecDepth) + ")");
    return false;
  }

  std::optional<Context> joined(const Tree& t, int line, const Context& a, const Context& b,
                                const char* what) {
    auto j = join(a, b);
    if (!j) fail(t, line, std::string(what) + " " + describe(a) + " vs " + describe(b));
    return j;
  }

  // Both lists start from c. Without an else, the empty list ends in c, so the first branch has to
  // end in a context that joins with c.
  std::optional<Context> branches(Tree& t, Node& n, const Context& c) {
    if (!enter(t, n.line)) return std::nullopt;
    std::optional<Context> out;
    const auto then = list(t, n.list, c);
    const auto otherwise = then ? list(t, n.elseList, c) : std::nullopt;
    if (then && otherwise) {
      out = joined(t, n.line, *then, *otherwise,
                   n.kind == Node::Kind::If ? "{{if}} branches end in different contexts:"
                                            : "{{with}} branches end in different contexts:");
    }
    --depth_;
    return out;
  }

  std::optional<Context> range(Tree& t, Node& n, const Context& c) {
    if (!enter(t, n.line)) return std::nullopt;
    loopExits_.emplace_back();
    auto out = rangeBody(t, n, c);
    loopExits_.pop_back();
    --depth_;
    return out;
  }

  // The body runs from the context before the loop, and again from where
  // it ended: both must lead to the same place.
  std::optional<Context> rangeBody(Tree& t, Node& n, const Context& c) {
    // The first pass only finds out where the body ends, and escaping the same nodes twice would
    // work on text already rewritten. It therefore runs on a scratch copy, and the second pass
    // writes the real nodes.
    std::vector<Node> scratch = n.list;
    const auto first = list(t, scratch, c);
    if (!first) return std::nullopt;
    auto start = joined(t, n.line, c, *first, "{{range}} branches end in different contexts:");
    if (!start) return std::nullopt;
    const auto again = list(t, n.list, *start);
    if (!again) return std::nullopt;
    const auto loop = join(*start, *again);
    // The second pass must add nothing new to start; then further rounds begin in the same
    // context, and the escapers chosen hold for them all.
    if (!loop || !(*loop == *start)) {
      fail(t, n.line, "on range loop re-entry: " + describe(*start) + " vs " + describe(*again));
      return std::nullopt;
    }
    std::optional<Context> out = *start;
    // Holds the exits of both passes, since each walked the body.
    for (const Context& exit : loopExits_.back()) {
      out = joined(t, n.line, *out, exit, "{{range}} branches end in different contexts:");
      if (!out) return std::nullopt;
    }
    // The else list runs when the loop had no round, hence from c. Without one, c needs no further
    // join, as start was already joined from it.
    if (!n.elseList.empty()) {
      const auto otherwise = list(t, n.elseList, c);
      if (!otherwise) return std::nullopt;
      out = joined(t, n.line, *out, *otherwise, "{{range}} branches end in different contexts:");
    }
    return out;
  }

  const TemplateMap& sources_;
  const EscapedTrees& committed_;
  EscapedTrees pending_;
  // Trees being walked at the moment, by key; the pointers do not own them.
  std::map<std::string, Tree*> inProgress_;
  // Keys whose end context a recursive call took to equal the start; call() checks this once the
  // body is done.
  std::set<std::string> assumed_;
  // One list for each range being walked, innermost last, so that a break counts for its own loop.
  std::vector<std::vector<Context>> loopExits_;
  int depth_ = 0;
  std::string error_;
};

}  // namespace

// The returned tree is owned by escaped and is valid as long as its entry stays there.
std::expected<const Tree*, util::Error> escapeTemplate(const TemplateMap& sources,
                                                       EscapedTrees& escaped,
                                                       std::string_view name) {
  Analyzer a(sources, escaped);
  const auto r = a.call(name, Context{}, nullptr, 0);
  if (!r) {
    if (a.error().empty())
      return std::unexpected(util::Error{"template: no such template \"" + std::string(name) + "\""});
    return std::unexpected(util::Error{a.error()});
  }
  // Copies found in the map are checked too: a template first escaped as a callee may have been
  // stored with an end outside text.
  if (r->out.state != State::Text)
    return std::unexpected(util::Error{"template: " + std::string(name) +
                                       ": ends in a non-text context: " + describe(r->out)});
  a.commitTo(escaped);
  return r->tree;
}

}  // namespace tally::web
