/*
 * Runs a parsed template tree against a data value and hands the output to a sink piece by piece.
 * Statements are walked recursively with the current dot as a parameter, while variables, nesting
 * depth and the running tree are shared state that each construct puts back when it ends.
 * Expressions yield a Value or an error naming template, line and source text, and the first error
 * stops the run. Output already passed to the sink by then is not taken back.
 */
#include "web/template_exec.h"

#include <utility>
#include <vector>

#include "web/template_escapers.h"
#include "web/template_funcs.h"

namespace tally::web {

namespace {

// How a list ended. Break and Continue travel up through the enclosing lists until the step of the
// nearest range consumes them.
enum class Flow { Normal, Break, Continue };

template <class T>
using Result = std::expected<T, util::Error>;

class Executor {
 public:
  explicit Executor(const TemplateSink& sink) : sink_(sink) {}

  // Runs one tree with variables of its own: the caller's are set aside, and "$" is bound to the
  // new dot. They are put back on failure as well. A Break or Continue does not pass beyond the
  // template.
  Result<Flow> runTemplate(const Tree& tree, const Value& dot, int line) {
    // Comes before tree_ is switched, so that a depth error names the calling template and line.
    if (!enter(line, "{{template \"" + tree.name + "\"}}")) return std::unexpected(err_);
    std::vector<Var> saved = std::exchange(vars_, {{"$", dot}});
    const Tree* outer = std::exchange(tree_, &tree);
    auto r = walkList(tree.root, dot);
    tree_ = outer;
    vars_ = std::move(saved);
    --depth_;
    if (!r) return r;
    return Flow::Normal;
  }

 private:
  struct Var {
    std::string name;
    Value value;
  };

  // ---- errors ----

  std::unexpected<util::Error> fail(int line, std::string_view where, std::string_view cause) {
    err_ = util::Error{"template: " + tree_->parseName + ":" + std::to_string(line) +
                       ": executing \"" + tree_->name + "\" at <" + std::string(where) +
                       ">: " + std::string(cause)};
    return std::unexpected(err_);
  }

  // Counts one more level of nesting; false (with err_ set) past the limit.
  // The outermost level never fails, so tree_ names the place.
  bool enter(int line, std::string_view where) {
    if (++depth_ <= kMaxExecDepth) return true;
    // A refused level is taken back here, so callers decrement only after a success.
    --depth_;
    fail(line, where, "exceeded maximum template depth (" + std::to_string(kMaxExecDepth) + ")");
    return false;
  }

  // ---- statements ----

  Result<Flow> walkList(const std::vector<Node>& list, const Value& dot) {
    for (const Node& n : list) {
      auto r = walk(n, dot);
      if (!r || *r != Flow::Normal) return r;
    }
    return Flow::Normal;
  }

  Result<Flow> walk(const Node& n, const Value& dot) {
    switch (n.kind) {
      case Node::Kind::Text:
        // A sink error is passed on as it is, without a template position.
        if (auto w = sink_(n.text); !w) return std::unexpected(w.error());
        return Flow::Normal;
      case Node::Kind::Action: {
        auto v = evalPipeline(*n.pipe, dot);
        if (!v) return std::unexpected(v.error());
        if (!n.pipe->decls.empty()) return Flow::Normal;
        // The chains are those set by escapeTemplate; an action without one is written as plain
        // text.
        const std::string out = n.escapers.empty() ? plainText(*v) : applyEscapers(n.escapers, *v);
        if (auto w = sink_(out); !w) return std::unexpected(w.error());
        return Flow::Normal;
      }
      case Node::Kind::If:
      case Node::Kind::With: return walkIfOrWith(n, dot);
      case Node::Kind::Range: return walkRange(n, dot);
      case Node::Kind::Template: {
        // A call without an argument runs with null as dot, so reading a field of it fails.
        Value next = Value::null();
        if (n.pipe) {
          auto v = evalPipeline(*n.pipe, dot);
          if (!v) return std::unexpected(v.error());
          next = std::move(*v);
        }
        if (!n.target) return fail(n.line, "{{template \"" + n.text + "\"}}", "no such template");
        return runTemplate(*n.target, next, n.line);
      }
      case Node::Kind::Break: return Flow::Break;
      case Node::Kind::Continue: return Flow::Continue;
    }
    return Flow::Normal;
  }

  Result<Flow> walkIfOrWith(const Node& n, const Value& dot) {
    if (!enter(n.line, n.pipe->source)) return std::unexpected(err_);
    // Marked before the pipeline runs: a variable declared in the condition is visible in both
    // branches and dropped after them.
    const std::size_t mark = vars_.size();
    auto v = evalPipeline(*n.pipe, dot);
    Result<Flow> r = Flow::Normal;
    if (!v) {
      r = std::unexpected(v.error());
    } else if (isTrue(*v)) {
      // With makes the tested value the new dot, but its else list keeps the outer one.
      r = walkBody(n.list, n.kind == Node::Kind::With ? *v : dot);
    } else {
      r = walkBody(n.elseList, dot);
    }
    vars_.resize(mark);
    --depth_;
    return r;
  }

  // A body's own variables end with it.
  Result<Flow> walkBody(const std::vector<Node>& list, const Value& dot) {
    const std::size_t mark = vars_.size();
    auto r = walkList(list, dot);
    vars_.resize(mark);
    return r;
  }

  Result<Flow> walkRange(const Node& n, const Value& dot) {
    if (!enter(n.line, n.pipe->source)) return std::unexpected(err_);
    auto r = rangeOver(n, dot);
    --depth_;
    return r;
  }

  // Takes evalCommands and not evalPipeline, because the declared variables receive the single
  // elements and not the whole collection.
  Result<Flow> rangeOver(const Node& n, const Value& dot) {
    const Pipeline& p = *n.pipe;
    auto v = evalCommands(p, dot);
    if (!v) return std::unexpected(v.error());
    const std::size_t mark = vars_.size();
    // A declaring loop pushes fresh variables; an assigning one writes to those that exist
    // already.
    for (const std::string& d : p.decls)
      if (!p.assign) vars_.push_back({d, Value()});
    // One step of the loop: index or key, element; false ends the loop.
    auto step = [&](Value key, const Value& elem) -> Result<bool> {
      // A single variable gets the element, not the index. With two, a list of "a" and "b" gives
      // 0, "a" and then 1, "b".
      if (p.decls.size() == 1) setVar(p.decls[0], elem);
      if (p.decls.size() == 2) {
        setVar(p.decls[0], std::move(key));
        setVar(p.decls[1], elem);
      }
      auto r = walkBody(n.list, elem);
      if (!r) return std::unexpected(r.error());
      return *r != Flow::Break;
    };
    // Counts rounds begun, so a loop left by a break in its first round does not run the else
    // list.
    std::size_t count = 0;
    Result<bool> go = true;
    switch (v->kind()) {
      case Value::Kind::List:
        for (const Value& e : v->asList()) {
          go = step(Value(static_cast<std::int64_t>(count++)), e);
          if (!go || !*go) break;
        }
        break;
      case Value::Kind::Map:
        for (const auto& [k, e] : v->asMap()) {
          ++count;
          go = step(Value(k), e);
          if (!go || !*go) break;
        }
        break;
      case Value::Kind::Int:
        if (p.decls.size() == 2) {
          vars_.resize(mark);
          return fail(n.line, p.source, "can't use two variables to range over an integer");
        }
        // Range over 3 gives 0, 1, 2; zero or a negative number gives no round and leads to the
        // else list. The key is left empty, as two variables were refused above.
        for (std::int64_t i = 0; i < v->asInt(); ++i) {
          ++count;
          go = step(Value(), Value(i));
          if (!go || !*go) break;
        }
        break;
      case Value::Kind::Missing:
      case Value::Kind::Null: break;
      default:
        vars_.resize(mark);
        return fail(n.line, p.source, "range can't iterate over " + plainText(*v));
    }
    // The loop variables go before the else list runs, so it cannot see them.
    vars_.resize(mark);
    if (!go) return std::unexpected(go.error());
    if (count == 0) return walkBody(n.elseList, dot);
    return Flow::Normal;
  }

  // Searches from the newest entry, so the innermost variable of that name changes. The change
  // outlasts the current body, since leaving a body only cuts the stack.
  void setVar(const std::string& name, Value v) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->name == name) {
        it->value = std::move(v);
        return;
      }
    }
  }

  // ---- expressions ----

  Result<Value> evalPipeline(const Pipeline& p, const Value& dot) {
    auto v = evalCommands(p, dot);
    if (!v) return v;
    for (const std::string& d : p.decls) {
      if (p.assign) setVar(d, *v);
      else vars_.push_back({d, *v});
    }
    return v;
  }

  Result<Value> evalCommands(const Pipeline& p, const Value& dot) {
    Value v;
    for (std::size_t i = 0; i < p.commands.size(); ++i) {
      // The previous result is passed by pointer and replaced only after the command has returned.
      auto r = evalCommand(p.commands[i], dot, i > 0 ? &v : nullptr, p.line);
      if (!r) return r;
      v = std::move(*r);
    }
    return v;
  }

  // `final` is the value piped in from the previous command, if any.
  Result<Value> evalCommand(const Command& c, const Value& dot, const Value* final, int line) {
    const Operand& first = c.words[0];
    if (first.kind == Operand::Kind::Function) return evalFunction(c, dot, final, line);
    if (c.words.size() > 1 || final)
      return fail(line, first.source, "can't give argument to non-function " + first.source);
    if (first.kind == Operand::Kind::Nil) return fail(line, first.source, "nil is not a command");
    return evalArg(first, dot, line);
  }

  // The piped value comes last: for ".A | f .B" argc is 2, arg(0) evaluates .B and arg(1) gives
  // the value of .A.
  Result<Value> evalFunction(const Command& c, const Value& dot, const Value* final, int line) {
    const std::string& name = c.words[0].text;
    const std::string where = commandSource(c);
    const std::size_t argc = c.words.size() - 1 + (final ? 1 : 0);
    auto arg = [&](std::size_t i) -> Result<Value> {
      if (i + 1 < c.words.size()) return evalArg(c.words[i + 1], dot, line);
      return *final;
    };
    // Handled here and not as builtins because they stop early: or at the first true value, and at
    // the first false one. Later arguments are not evaluated, so they cannot fail. The result is
    // the deciding value itself, or the last one, not a bool.
    if (name == "and" || name == "or") {
      if (argc == 0)
        return fail(line, where, "wrong number of args for " + name + ": want at least 1 got 0");
      Value v;
      for (std::size_t i = 0; i < argc; ++i) {
        auto a = arg(i);
        if (!a) return a;
        v = std::move(*a);
        if (isTrue(v) == (name == "or")) break;
      }
      return v;
    }
    std::vector<Value> args;
    args.reserve(argc);
    for (std::size_t i = 0; i < argc; ++i) {
      auto a = arg(i);
      if (!a) return a;
      args.push_back(std::move(*a));
    }
    auto r = callBuiltin(name, args);
    if (!r) return fail(line, where, "error calling " + name + ": " + r.error());
    return std::move(*r);
  }

  static std::string commandSource(const Command& c) {
    std::string s;
    for (const Operand& w : c.words) {
      if (!s.empty()) s += ' ';
      s += w.source;
    }
    return s;
  }

  Result<Value> evalArg(const Operand& op, const Value& dot, int line) {
    switch (op.kind) {
      case Operand::Kind::Dot: return dot;
      case Operand::Kind::Nil: return Value::null();
      case Operand::Kind::Bool: return Value(op.boolValue);
      case Operand::Kind::Int: return Value(op.intValue);
      case Operand::Kind::Double: return Value(op.doubleValue);
      case Operand::Kind::String: return Value(op.text);
      // A function name used as an argument is called without arguments: in "f g 1" the 1 goes to
      // f and not to g.
      case Operand::Kind::Function: {
        Command c;
        c.words.push_back(op);
        return evalFunction(c, dot, nullptr, line);
      }
      case Operand::Kind::Variable: {
        // Newest first, so an inner declaration hides an outer one of the same name.
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
          if (it->name == op.text) return evalFields(it->value, op, line);
        return fail(line, op.source, "undefined variable: " + op.text);
      }
      case Operand::Kind::Field: return evalFields(dot, op, line);
      case Operand::Kind::Pipe: {
        if (!enter(line, op.source)) return std::unexpected(err_);
        auto v = evalPipeline(*op.pipe, dot);
        --depth_;
        if (!v) return v;
        return evalFields(*v, op, line);
      }
    }
    return Value();
  }

  // Follows a chain of names one map at a time. A key that is not there gives an empty Value
  // without an error, whereas a further name on a null fails: .A.B with A null reports "nil value
  // evaluating .B".
  Result<Value> evalFields(Value v, const Operand& op, int line) {
    for (const std::string& f : op.fields) {
      switch (v.kind()) {
        case Value::Kind::Map: {
          const auto& m = v.asMap();
          const auto it = m.find(f);
          // The map belongs to v, so the element becomes a Value of its own before v is
          // overwritten.
          v = it == m.end() ? Value() : Value(it->second);
          break;
        }
        case Value::Kind::Missing:
        case Value::Kind::Null: return fail(line, op.source, "nil value evaluating ." + f);
        default:
          return fail(line, op.source, "can't evaluate field " + f + " in type " +
                                           std::string(kindName(v.kind())));
      }
    }
    return v;
  }

  const TemplateSink& sink_;
  const Tree* tree_ = nullptr;
  // A stack with the newest variable last; bodies remember its size and cut back to it.
  std::vector<Var> vars_;
  int depth_ = 0;
  util::Error err_;
};

}  // namespace

std::expected<void, util::Error> executeTree(const Tree& tree, const Value& data,
                                             const TemplateSink& sink) {
  Executor ex(sink);
  auto r = ex.runTemplate(tree, data, 0);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace tally::web
