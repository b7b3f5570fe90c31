/*
 * Carries a scanner context through a template's nodes, updating it in place, and fills in what
 * rendering needs: rewritten text, the escapers of actions and the targets of calls.
 * Analyzer::call() is the hub: it reuses a copy kept under the template's name and start context,
 * or copies the source tree and walks that copy, coming back to itself at each nested call. New
 * copies wait in pending_ and reach the caller's map only once the starting template has
 * succeeded. A failure travels up as false or an empty optional, while its message waits in
 * error_.
 */
#include "template/template_escape.h"

#include <algorithm>
#include <cassert>
#include <optional>
#include <set>
#include <vector>

#include "template/template_exec.h"
#include "template/template_stack.h"
#include "template/template_transition.h"

namespace tally::tmpl {

namespace {

// The escapers of one action, in the order they run, and the context in which the text after it
// starts.
struct ActionPlan {
  std::vector<Escaper> chain;
  Context after;
};

// Takes the context by value, so a refusal leaves the caller's context untouched. `action` is used
// only in messages.
std::expected<ActionPlan, std::string> planAction(Context c, const std::string& action) {
  // For `<a title={{.X}}>` the state becomes attr with an unquoted end, the chain is htmlNospace
  // alone, and the text that follows continues that same value.
  if (c.state == State::beforeValue) {
    // The action starts an unquoted value.
    c.delim = Delim::unquoted;
    switch (c.attr) {
      case AttrType::script: c.state = State::js; break;
      case AttrType::style: c.state = State::css; break;
      case AttrType::url: c.state = State::url; break;
      case AttrType::plain: c.state = State::attr; break;
    }
  }
  ActionPlan p{{}, c};
  switch (c.state) {
    case State::text:
    case State::rcdata: p.chain = {Escaper::html}; break;
    // Nothing is written here, so the context stays as it was, and the early return skips the
    // attribute escaper added at the end.
    case State::htmlComment:
    case State::jsLineCmt:
    case State::jsBlockCmt:
    case State::cssLineCmt:
    case State::cssBlockCmt: p.chain = {Escaper::comment}; return p;
    // The action supplies an attribute name that is known only when the template runs, hence the
    // plain kind. As the state is now attrName, a second action directly after it, as in `<p
    // {{.A}}{{.B}}>`, is refused.
    case State::tag:
    case State::afterName:
      p.chain = {Escaper::htmlName};
      p.after.state = State::attrName;
      p.after.attr = AttrType::plain;
      break;
    case State::tagName: return std::unexpected(action + " appears inside a tag name");
    case State::attrName: return std::unexpected(action + " appears inside an attribute name");
    case State::beforeValue:
    case State::attr: break;
    case State::url:
    case State::cssDqUrl:
    case State::cssSqUrl:
    case State::cssUrl:
      // Only a value that begins the URL can choose its scheme, so only that one gets the filter.
      // In `href="{{.A}}{{.B}}"` A is filtered and normalized, which moves the part to preQuery,
      // and B is just normalized. An unknown part is an error because normalizing and full
      // escaping differ and neither can be picked.
      switch (c.urlPart) {
        case UrlPart::none:
          p.chain = {Escaper::urlFilter, Escaper::urlNormalize};
          p.after.urlPart = UrlPart::preQuery;
          break;
        case UrlPart::preQuery: p.chain = {Escaper::urlNormalize}; break;
        case UrlPart::queryOrFrag: p.chain = {Escaper::urlEscape}; break;
        case UrlPart::unknown:
          return std::unexpected(action + " appears in an ambiguous context within a URL");
      }
      break;
    case State::js:
      // The inserted value counts as an operand, so the "/" in `{{.N}} / 2` is then taken as a
      // division and not as the start of a regular expression.
      p.chain = {Escaper::jsValue};
      p.after.jsCtx = JsCtx::divOp;
      break;
    case State::jsDqStr:
    case State::jsSqStr: p.chain = {Escaper::jsString}; break;
    case State::jsTmplLit: p.chain = {Escaper::jsTemplate}; break;
    case State::jsRegexp:
    case State::jsRegexpClass: p.chain = {Escaper::jsRegexp}; break;
    case State::css: p.chain = {Escaper::cssValue}; break;
    case State::cssDqStr:
    case State::cssSqStr: p.chain = {Escaper::cssString}; break;
  }
  // The attribute's own escaper runs last, over the output of the inner language's escapers:
  // `href="{{.U}}"` gives urlFilter, urlNormalize, html. Outside an attribute value delim is none
  // and nothing is added.
  if (c.delim != Delim::none)
    p.chain.push_back(c.delim == Delim::unquoted ? Escaper::htmlNospace : Escaper::html);
  return p;
}

// The key under which an escaped copy is stored. A copy that starts in plain markup text has the
// bare name. The break flag and the brace counts are added one by one, so contexts that differ
// only there get separate copies: counts {0, 2} add "+0+2".
std::string keyOf(std::string_view name, const Context& c) {
  if (c == Context{}) return std::string(name);
  std::string key = std::string(name) + "$" + describe(c);
  if (c.commentBreak) key += "+break";
  for (int b : c.tmplBraces) key += "+" + std::to_string(b);
  return key;
}

// One run of the analysis. After call() has failed, the object is good only for error(): pending_
// may then hold copies that link to a tree already destroyed.
class Analyzer {
 public:
  Analyzer(const TemplateMap& sources, const EscapedTrees& committed)
      : sources_(sources), committed_(committed) {}
  ~Analyzer() {
    assert(depth_ == 0 && loopExits_.empty() && inProgress_.empty() &&
           "every template, level and loop entered is left");
  }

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
    if (src == sources_.end() || !src->second) {
      if (caller) noSuchTemplate(*caller, line, name);
      return std::nullopt;
    }
    if (!enter(caller, line)) return std::nullopt;
    // The source tree is shared and const, and the walk rewrites nodes, so it works on a copy.
    auto tree = std::make_unique<Tree>(*src->second);
    Tree* raw = tree.get();
    // Registered before the walk, so that a call back to the same key finds this tree instead of
    // recursing without end. The tree's address stays the same when its owner moves to pending_
    // and later to the committed map, which keeps links to it valid.
    inProgress_[key] = raw;
    Context out = start;
    const bool ok = list(*raw, raw->root, out);
    inProgress_.erase(key);
    --depth_;
    if (!ok) return std::nullopt;
    // Recursive calls were analysed as if they ended in `start`, so the real end must equal it
    // exactly. Without such a call a template may end elsewhere, for instance inside a tag it
    // opened.
    if (assumed_.count(key) && !(out == start)) {
      recursionMismatch(*raw, name, start, out);
      return std::nullopt;
    }
    pending_[key] = EscapedTemplate{std::move(tree), out};
    return Call{raw, std::move(out)};
  }

  [[gnu::noinline]] void noSuchTemplate(const Tree& caller, int line, std::string_view name) {
    fail(caller, line, "no such template \"" + std::string(name) + "\"");
  }

  [[gnu::noinline]] void recursionMismatch(const Tree& t, std::string_view name,
                                           const Context& start, const Context& out) {
    fail(t, t.root.empty() ? 1 : t.root.front().line,
         "cannot compute output context for template " + std::string(name) + ": it ends in " +
             describe(out) + " when called in " + describe(start));
  }

  void commitTo(EscapedTrees& escaped) {
    // Keys already committed were answered by call() and never became pending, so no tree that
    // others point to is replaced here.
    for (auto& [k, v] : pending_) escaped[k] = std::move(v);
    pending_.clear();
  }

  const std::string& error() const { return error_; }

 private:
  void fail(const Tree& t, int line, const std::string& msg) {
    // Keeps the first message; later ones are dropped.
    if (error_.empty())
      error_ = "template: " + t.parseName + ":" + std::to_string(line) + ": " + msg;
  }

  // The walks update the context in place and return false after an error.
  // They recurse once per level of nesting, on threads with small stacks, so
  // the bulky steps stay out of line.
  bool list(Tree& t, std::vector<Node>& nodes, Context& c) {
    for (Node& n : nodes)
      if (!node(t, n, c)) return false;
    return true;
  }

  bool node(Tree& t, Node& n, Context& c) {
    switch (n.kind) {
      case Node::Kind::text: return text(t, n, c);
      case Node::Kind::action: return action(t, n, c);
      case Node::Kind::ifAction:
      case Node::Kind::with: return branches(t, n, c);
      case Node::Kind::range: return range(t, n, c);
      case Node::Kind::templateAction: return templateCall(t, n, c);
      case Node::Kind::breakAction:
      case Node::Kind::continueAction:
        // The parser takes break and continue only inside a range.
        assert(!loopExits_.empty());
        // The context goes to the innermost loop, and c passes on unchanged, so nodes after the
        // break are still analysed.
        loopExits_.back().push_back(c);
        return true;
    }
    return true;
  }

  [[gnu::noinline]] bool text(const Tree& t, Node& n, Context& c) {
    auto r = escapeText(c, n.text);
    if (!r) {
      const auto before = std::string_view(n.text).substr(0, r.error().offset);
      fail(t, n.line + static_cast<int>(std::count(before.begin(), before.end(), '\n')),
           r.error().message);
      return false;
    }
    n.text = std::move(r->text);
    c = std::move(r->context);
    return true;
  }

  [[gnu::noinline]] bool action(const Tree& t, Node& n, Context& c) {
    if (!n.pipe->decls.empty()) return true;  // writes nothing
    auto plan = planAction(c, "{{" + n.pipe->source + "}}");
    if (!plan) {
      fail(t, n.line, plan.error());
      return false;
    }
    n.escapers = std::move(plan->chain);
    c = std::move(plan->after);
    return true;
  }

  bool templateCall(const Tree& t, Node& n, Context& c) {
    auto r = call(n.text, c, &t, n.line);
    if (!r) return false;
    // The target may still be in progress; only its address is needed here.
    n.target = r->tree;
    c = std::move(r->out);
    return true;
  }

  // Counts one more level of nesting; false (with the error set) past the
  // bound. `t` is null only for the template the analysis starts with.
  bool enter(const Tree* t, int line) {
    // On failure tooDeep() takes the level back, so callers decrement depth_ only after enter()
    // returned true.
    if (++depth_ <= kMaxExecDepth && !guard_.exhausted()) return true;
    tooDeep(t, line);
    return false;
  }
  [[gnu::noinline]] void tooDeep(const Tree* t, int line) {
    const std::string cause = depth_ > kMaxExecDepth ? "exceeded maximum template depth (" +
                                                           std::to_string(kMaxExecDepth) + ")"
                                                     : std::string(kStackExhausted);
    if (t) fail(*t, line, cause);
    else if (error_.empty()) error_ = "template: " + cause;
    --depth_;
  }

  // Joins b into a; false (with the error set) when they differ.
  [[gnu::noinline]] bool joinInto(const Tree& t, int line, Context& a, const Context& b,
                                  const char* what) {
    auto j = join(a, b);
    if (!j) {
      fail(t, line,
           std::string(what) + " branches end in different contexts: " + describe(a) + " vs " +
               describe(b));
      return false;
    }
    a = std::move(*j);
    return true;
  }

  bool branches(Tree& t, Node& n, Context& c) {
    if (!enter(&t, n.line)) return false;
    // Both branches start from the same context. With no else part `otherwise` stays as it is, so
    // the body must end in a context that joins with the one before the action.
    Context otherwise = c;
    const bool ok =
        list(t, n.list, c) && list(t, n.elseList, otherwise) &&
        joinInto(t, n.line, c, otherwise, n.kind == Node::Kind::ifAction ? "{{if}}" : "{{with}}");
    --depth_;
    return ok;
  }

  bool range(Tree& t, Node& n, Context& c) {
    if (!enter(&t, n.line)) return false;
    loopExits_.emplace_back();
    const bool ok = rangeBody(t, n, c);
    loopExits_.pop_back();
    --depth_;
    return ok;
  }

  // The body runs from the context before the loop, and again from where
  // it ended: both must lead to the same place.
  [[gnu::noinline]] bool rangeBody(Tree& t, Node& n, Context& c) {
    const Context before = c;
    // The walk rewrites text and must not do so twice on the same nodes, so the first pass runs on
    // a throwaway copy. The second, on the real nodes, starts from the context that stands for
    // both the first and the later passes.
    std::vector<Node> scratch = n.list;
    Context first = c;
    if (!list(t, scratch, first)) return false;
    Context loop = before;
    if (!joinInto(t, n.line, loop, first, "{{range}}")) return false;
    Context again = loop;
    if (!list(t, n.list, again)) return false;
    // The second pass may add nothing new: if joining its end changed `loop`, the escapers just
    // attached would not fit the next pass.
    const auto reentry = join(loop, again);
    if (!reentry || !(*reentry == loop)) {
      fail(t, n.line, "on range loop re-entry: " + describe(loop) + " vs " + describe(again));
      return false;
    }
    for (const Context& exit : loopExits_.back())
      if (!joinInto(t, n.line, loop, exit, "{{range}}")) return false;
    if (!n.elseList.empty()) {
      Context otherwise = before;
      if (!list(t, n.elseList, otherwise)) return false;
      if (!joinInto(t, n.line, loop, otherwise, "{{range}}")) return false;
    }
    c = std::move(loop);
    return true;
  }

  const TemplateMap& sources_;
  const EscapedTrees& committed_;
  StackGuard guard_;
  EscapedTrees pending_;
  // Trees being walked right now, owned by the call() frames that made them.
  std::map<std::string, Tree*> inProgress_;
  // Keys that were called recursively and whose end must therefore equal their start.
  std::set<std::string> assumed_;
  // One list per open range, innermost last, of the contexts at its break and continue actions.
  std::vector<std::vector<Context>> loopExits_;
  int depth_ = 0;
  std::string error_;
};

}  // namespace

std::expected<const Tree*, util::Error> escapeTemplate(const TemplateMap& sources,
                                                       EscapedTrees& escaped,
                                                       std::string_view name) {
  Analyzer a(sources, escaped);
  const auto r = a.call(name, Context{}, nullptr, 0);
  if (!r) {
    // An empty message means the starting template itself is unknown, since call() had no caller
    // to blame for it.
    if (a.error().empty())
      return std::unexpected(
          util::Error{"template: no such template \"" + std::string(name) + "\""});
    return std::unexpected(util::Error{a.error()});
  }
  if (r->out.state != State::text)
    return std::unexpected(util::Error{"template: " + std::string(name) +
                                       ": ends in a non-text context: " + describe(r->out)});
  a.commitTo(escaped);
  return r->tree;
}

}  // namespace tally::tmpl
