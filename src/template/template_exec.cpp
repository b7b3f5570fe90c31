/*
 * Runs a parsed template against a value and hands the output to a sink piece by piece. The
 * statement walkers return a Flow, which carries break, continue and failure up through the nested
 * lists, while the expression evaluators return an empty optional on failure; either way the
 * message is in err_. Variables live on one stack, vars_, which a body or control action cuts back
 * to its earlier size when it ends and which a template call swaps for a fresh one. Nesting is
 * counted in depth_, and each successful enter() needs its own decrement, on failure too.
 */
#include "template/template_exec.h"

#include <cassert>
#include <optional>
#include <utility>
#include <vector>

#include "template/template_escapers.h"
#include "template/template_funcs.h"
#include "template/template_stack.h"

namespace tally::tmpl {

namespace {

// How a statement ended; after Failed the error is in Executor::err_.
enum class Flow { normal, breakLoop, continueLoop, failed };

// The walks return small values and keep rarely used code out of line: they
// recurse once per level of nesting, on threads with small stacks.
class Executor {
 public:
  explicit Executor(const TemplateSink& sink) : sink_(sink) {}
  ~Executor() { assert(depth_ == 0 && "every level of nesting entered is left"); }

  // Runs a tree with only `$` visible, set to its dot; the caller's variables are put away and
  // restored afterwards. enter() comes before tree_ changes, so a depth error names the calling
  // template and the line of the call.
  Flow runTemplate(const Tree& tree, const Value& dot, int line) {
    if (!enter(line, tree)) return Flow::failed;
    std::vector<Var> saved = std::exchange(vars_, {{"$", dot}});
    const Tree* outer = std::exchange(tree_, &tree);
    const Flow r = walkList(tree.root, dot);
    tree_ = outer;
    vars_ = std::move(saved);
    --depth_;
    // Break and continue do not cross a template call: the caller goes on with its next node.
    return r == Flow::failed ? r : Flow::normal;
  }

  const util::Error& error() const { return err_; }

 private:
  struct Var {
    std::string name;
    Value value;
  };

  // ---- errors ----

  [[gnu::noinline]] std::nullopt_t fail(int line, std::string_view where, std::string_view cause) {
    assert(tree_ != nullptr && "the outermost level never fails");
    err_ = util::Error{"template: " + tree_->parseName + ":" + std::to_string(line) +
                       ": executing \"" + tree_->name + "\" at <" + std::string(where) +
                       ">: " + std::string(cause)};
    return std::nullopt;
  }

  // Counts one more level of nesting; false (with err_ set) past the limit.
  // The outermost level never fails, so tree_ names the place.
  bool enter(int line, std::string_view where) {
    if (++depth_ <= kMaxExecDepth && !guard_.exhausted()) return true;
    tooDeep(line, where);
    return false;
  }
  bool enter(int line, const Tree& callee) {
    if (++depth_ <= kMaxExecDepth && !guard_.exhausted()) return true;
    tooDeep(line, "{{template \"" + callee.name + "\"}}");
    return false;
  }
  [[gnu::noinline]] void tooDeep(int line, std::string_view where) {
    fail(line, where,
         depth_ > kMaxExecDepth
             ? "exceeded maximum template depth (" + std::to_string(kMaxExecDepth) + ")"
             : std::string(kStackExhausted));
    // Takes back the level that enter() counted, so a caller whose enter() failed must not
    // decrement depth_ again.
    --depth_;
  }

  // ---- statements ----

  Flow walkList(const std::vector<Node>& list, const Value& dot) {
    for (const Node& n : list) {
      const Flow r = walk(n, dot);
      // Anything but normal skips the rest of the list. Variables declared so far are left for the
      // enclosing body or template to drop.
      if (r != Flow::normal) return r;
    }
    return Flow::normal;
  }

  Flow walk(const Node& n, const Value& dot) {
    switch (n.kind) {
      case Node::Kind::text: return write(n.text);
      case Node::Kind::action: return walkAction(n, dot);
      case Node::Kind::ifAction:
      case Node::Kind::with: return walkIfOrWith(n, dot);
      case Node::Kind::range: return walkRange(n, dot);
      case Node::Kind::templateAction: return walkTemplate(n, dot);
      case Node::Kind::breakAction: return Flow::breakLoop;
      case Node::Kind::continueAction: return Flow::continueLoop;
    }
    return Flow::normal;
  }

  Flow write(std::string_view text) {
    auto w = sink_(text);
    if (w) return Flow::normal;
    // The sink's error is passed on as it is, without a template name or line.
    err_ = std::move(w.error());
    return Flow::failed;
  }

  [[gnu::noinline]] Flow walkAction(const Node& n, const Value& dot) {
    auto v = evalPipeline(*n.pipe, dot);
    if (!v) return Flow::failed;
    // A declaration or assignment writes nothing. Its variable stays on the stack until the body
    // around it ends.
    if (!n.pipe->decls.empty()) return Flow::normal;
    // Escapers are absent on a tree that did not go through the escaping analysis, and the value
    // then goes out as plain text. The sink is given a view of a temporary string, so it must use
    // the bytes before it returns.
    return write(n.escapers.empty() ? plainText(*v) : applyEscapers(n.escapers, *v));
  }

  Flow walkTemplate(const Node& n, const Value& dot) {
    // Without a pipeline the callee's dot is null, not the caller's dot.
    std::optional<Value> next = Value::null();
    if (n.pipe) next = evalPipeline(*n.pipe, dot);
    if (!next) return Flow::failed;
    if (!n.target) {
      fail(n.line, "{{template \"" + n.text + "\"}}", "no such template");
      return Flow::failed;
    }
    return runTemplate(*n.target, *next, n.line);
  }

  Flow walkIfOrWith(const Node& n, const Value& dot) {
    if (!enter(n.line, n.pipe->source)) return Flow::failed;
    // Marked before the pipeline runs: in `{{if $x := .A}}` both branches see $x, and it is gone
    // after the end.
    const std::size_t mark = vars_.size();
    const std::optional<Value> v = evalPipeline(*n.pipe, dot);
    Flow r = Flow::failed;
    if (v) {
      // Only the main body of `with` gets the value as its dot; an else part keeps the outer one.
      // Dot is passed by reference, so v has to live until the body is done.
      if (isTrue(*v)) r = walkBody(n.list, n.kind == Node::Kind::with ? *v : dot);
      else r = walkBody(n.elseList, dot);
    }
    vars_.resize(mark);
    --depth_;
    return r;
  }

  // A body's own variables end with it.
  Flow walkBody(const std::vector<Node>& list, const Value& dot) {
    const std::size_t mark = vars_.size();
    const Flow r = walkList(list, dot);
    vars_.resize(mark);
    return r;
  }

  Flow walkRange(const Node& n, const Value& dot) {
    if (!enter(n.line, n.pipe->source)) return Flow::failed;
    const std::size_t mark = vars_.size();
    const Flow r = rangeOver(n, dot);
    vars_.resize(mark);
    --depth_;
    return r;
  }

  Flow rangeOver(const Node& n, const Value& dot) {
    const Pipeline& p = *n.pipe;
    // Evaluates the commands alone, because evalPipeline() would give the variables the whole
    // collection instead of one element at a time.
    const std::optional<Value> v = evalCommands(p, dot);
    if (!v) return Flow::failed;
    // New variables are pushed once, ahead of the loop, and each pass overwrites them through
    // setVar(). As they lie on top of the stack, they shadow outer variables of the same name.
    // With `=` nothing is pushed and the outer variables keep their last values after the loop.
    for (const std::string& d : p.decls)
      if (!p.assign) vars_.push_back({d, Value()});
    // One pass of the body with its index or key and element; Break ends
    // the loop, Failed the execution.
    auto step = [&](Value key, const Value& elem) {
      // A single variable takes the element, not the index. Over the list "a", "b", `$i, $e` gets
      // 0 and "a", then 1 and "b".
      if (p.decls.size() == 1) setVar(p.decls[0], elem);
      if (p.decls.size() == 2) {
        setVar(p.decls[0], std::move(key));
        setVar(p.decls[1], elem);
      }
      const Flow r = walkBody(n.list, elem);
      // Continue ends only this pass, so it becomes normal here and the loops below need to stop
      // just for break and failure.
      return r == Flow::continueLoop ? Flow::normal : r;
    };
    // Counts the passes begun, so a loop left by break in its first pass still counts as run and
    // skips the else part.
    std::size_t count = 0;
    Flow r = Flow::normal;
    switch (v->kind()) {
      case Value::Kind::list:
        for (const Value& e : v->asList()) {
          r = step(Value(static_cast<std::int64_t>(count++)), e);
          if (r != Flow::normal) break;
        }
        break;
      case Value::Kind::map:
        for (const auto& [k, e] : v->asMap()) {
          ++count;
          r = step(Value(k), e);
          if (r != Flow::normal) break;
        }
        break;
      case Value::Kind::integer:
        // Checked before counting, so two variables are an error even for 0.
        if (p.decls.size() == 2) {
          fail(n.line, p.source, "can't use two variables to range over an integer");
          return Flow::failed;
        }
        // The value 3 gives the passes 0, 1 and 2; zero or a negative number gives none and leads
        // to the else part.
        for (std::int64_t i = 0; i < v->asInt(); ++i) {
          ++count;
          r = step(Value(), Value(i));
          if (r != Flow::normal) break;
        }
        break;
      // Ranging over nothing is no error: count stays 0 and the else part runs.
      case Value::Kind::missing:
      case Value::Kind::null: break;
      default:
        fail(n.line, p.source, "range can't iterate over " + plainText(*v));
        return Flow::failed;
    }
    if (r == Flow::failed) return r;
    if (count == 0) return walkBody(n.elseList, dot);
    return Flow::normal;
  }

  void setVar(const std::string& name, Value v) {
    // Searches from the top of the stack, so the innermost variable of that name changes. A name
    // that is not found changes nothing.
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->name == name) {
        it->value = std::move(v);
        return;
      }
    }
  }

  // ---- expressions ----

  std::optional<Value> evalPipeline(const Pipeline& p, const Value& dot) {
    auto v = evalCommands(p, dot);
    if (!v) return v;
    for (const std::string& d : p.decls) {
      // Assignment writes to an existing variable, wherever it is on the stack; declaration pushes
      // a new one that hides it until the scope ends. The value is returned as well, since if and
      // with test it.
      if (p.assign) setVar(d, *v);
      else vars_.push_back({d, *v});
    }
    return v;
  }

  std::optional<Value> evalCommands(const Pipeline& p, const Value& dot) {
    Value v;
    for (std::size_t i = 0; i < p.commands.size(); ++i) {
      // The first command has no piped value; each later one gets the result before it as its last
      // argument. In `.A | f 1` the function receives 1 and then .A.
      auto r = evalCommand(p.commands[i], dot, i > 0 ? &v : nullptr, p.line);
      if (!r) return r;
      v = std::move(*r);
    }
    return v;
  }

  // `final` is the value piped in from the previous command, if any.
  std::optional<Value> evalCommand(const Command& c, const Value& dot, const Value* final,
                                   int line) {
    // Needs at least one word in the command. Only a function takes arguments, so a further word
    // or a piped value after anything else is an error.
    const Operand& first = c.words[0];
    if (first.kind == Operand::Kind::function) return evalFunction(c, dot, final, line);
    if (c.words.size() > 1 || final)
      return fail(line, first.source, "can't give argument to non-function " + first.source);
    if (first.kind == Operand::Kind::nil) return fail(line, first.source, "nil is not a command");
    return evalArg(first, dot, line);
  }

  std::optional<Value> evalFunction(const Command& c, const Value& dot, const Value* final,
                                    int line) {
    const std::string& name = c.words[0].text;
    const std::string where = commandSource(c);
    // The piped value counts as one argument: `.A | f 1` has two words in its second command and
    // argc 2. There arg(0) evaluates the word 1 and arg(1) returns the piped value.
    const std::size_t argc = c.words.size() - 1 + (final ? 1 : 0);
    auto arg = [&](std::size_t i) -> std::optional<Value> {
      if (i + 1 < c.words.size()) return evalArg(c.words[i + 1], dot, line);
      return *final;
    };
    // Handled here and not as builtins because arguments must be evaluated one at a time: those
    // after the deciding one are never evaluated and cannot fail.
    if (name == "and" || name == "or") {
      if (argc == 0)
        return fail(line, where, "wrong number of args for " + name + ": want at least 1 got 0");
      Value v;
      for (std::size_t i = 0; i < argc; ++i) {
        auto a = arg(i);
        if (!a) return a;
        v = std::move(*a);
        // `or` stops at the first true value and `and` at the first false one. The result is that
        // value itself, not a boolean, or the last argument if none decided.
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

  std::optional<Value> evalArg(const Operand& op, const Value& dot, int line) {
    switch (op.kind) {
      case Operand::Kind::dot: return dot;
      case Operand::Kind::nil: return Value::null();
      case Operand::Kind::boolean: return Value(op.boolValue);
      case Operand::Kind::integer: return Value(op.intValue);
      case Operand::Kind::floating: return Value(op.doubleValue);
      case Operand::Kind::string: return Value(op.text);
      case Operand::Kind::function: {
        // A function name used as an argument is called with no arguments of its own.
        Command c;
        c.words.push_back(op);
        return evalFunction(c, dot, nullptr, line);
      }
      case Operand::Kind::variable: {
        // The newest variable wins, so inner declarations hide outer ones of the same name.
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
          if (it->name == op.text) return evalFields(it->value, op, line);
        return fail(line, op.source, "undefined variable: " + op.text);
      }
      case Operand::Kind::field: return evalFields(dot, op, line);
      case Operand::Kind::pipe: {
        // Parentheses can nest, so they count as a level; the level is given back before the
        // result is checked.
        if (!enter(line, op.source)) return std::nullopt;
        auto v = evalPipeline(*op.pipe, dot);
        --depth_;
        if (!v) return v;
        return evalFields(*v, op, line);
      }
    }
    return Value();
  }

  std::optional<Value> evalFields(Value v, const Operand& op, int line) {
    for (const std::string& f : op.fields) {
      switch (v.kind()) {
        case Value::Kind::map: {
          const auto& m = v.asMap();
          const auto it = m.find(f);
          // A key the map lacks is not an error by itself; only a further field on a missing value
          // fails. The new value is built before v is assigned, since `it` points into the map
          // that v holds.
          v = it == m.end() ? Value() : Value(it->second);
          break;
        }
        case Value::Kind::missing:
        case Value::Kind::null: return fail(line, op.source, "nil value evaluating ." + f);
        default:
          return fail(line, op.source,
                      "can't evaluate field " + f + " in type " + std::string(kindName(v.kind())));
      }
    }
    return v;
  }

  // Held by reference, so the sink must outlive the executor.
  const TemplateSink& sink_;
  StackGuard guard_;
  const Tree* tree_ = nullptr;
  // Innermost last; lookups go from the back.
  std::vector<Var> vars_;
  int depth_ = 0;
  util::Error err_;
};

}  // namespace

std::expected<void, util::Error> executeTree(const Tree& tree, const Value& data,
                                             const TemplateSink& sink) {
  Executor ex(sink);
  // Output is sent as the walk goes, so after an error the sink may already have received part of
  // the page.
  if (ex.runTemplate(tree, data, 0) == Flow::failed) return std::unexpected(ex.error());
  return {};
}

}  // namespace tally::tmpl
