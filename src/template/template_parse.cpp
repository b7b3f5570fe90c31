/*
 * Builds template trees by recursive descent over a token list that is lexed in full beforehand.
 * parseList is the centre: it gathers text and actions, hands keywords to the control, call and
 * definition parsers, and these call it again for their bodies. Expressions go down from pipeline
 * to command, operand and term, and a parenthesis leads back to pipeline. All steps share one
 * cursor, a stack of variable names, two nesting counters and the first error. Bodies of
 * {{define}} and {{block}} are collected apart from the main tree. Failure ends the parse, so
 * counters and scopes are restored only where parsing can go on.
 */
#include "template/template_parse.h"

#include <optional>

#include "template/template_funcs.h"
#include "template/template_lexer.h"
#include "template/template_literal.h"
#include "template/template_stack.h"
#include "util/quote.h"

namespace tally::tmpl {

// True also for a list without nodes. A single action makes it false, even one that would print
// nothing.
bool isEmptyList(const std::vector<Node>& list) {
  for (const Node& n : list) {
    if (n.kind != Node::Kind::text) return false;
    if (n.text.find_first_not_of(" \t\r\n") != std::string::npos) return false;
  }
  return true;
}

namespace {

// Why a list ended.
enum class ListEnd { eof, end, elseAction };

// Every step returns false after storing the first error in error_.
class Parser {
 public:
  Parser(std::string_view name, std::string_view text) : name_(name), toks_(lexTemplate(text)) {}

  // Call once: the collected definitions are moved out. At top level parseList can succeed only at
  // EOF, so `end` needs no check here.
  std::expected<ParsedText, util::Error> run() {
    ParsedText out;
    out.main.name = name_;
    out.main.parseName = name_;
    vars_ = {"$"};
    ListEnd end;
    if (!parseList(out.main.root, end, true)) return std::unexpected(util::Error{error_});
    out.defined = std::move(defined_);
    return out;
  }

 private:
  // ---- tokens ----
  const Token& peek() const { return toks_[pos_]; }
  // Stays on the last token instead of running past it, so the final token can be read again and
  // again. References returned here remain valid because toks_ does not change after construction.
  const Token& next() { return toks_[pos_ < toks_.size() - 1 ? pos_++ : pos_]; }
  const Token& peekNonSpace() {
    while (peek().type == Tok::space) ++pos_;
    return peek();
  }
  // Leaves the cursor behind the returned token, while peekNonSpace skips spaces but leaves the
  // token itself unread.
  const Token& nextNonSpace() {
    peekNonSpace();
    return next();
  }

  bool fail(int line, const std::string& msg) {
    if (error_.empty()) error_ = "template: " + name_ + ":" + std::to_string(line) + ": " + msg;
    return false;
  }
  bool unexpected(const Token& t, std::string_view where) {
    // A lexical error carries its own message, which says more than "unexpected".
    if (t.type == Tok::error) return fail(t.line, t.text);
    return fail(t.line, "unexpected " + describe(t) + " in " + std::string(where));
  }
  static std::string describe(const Token& t) {
    switch (t.type) {
      case Tok::eof: return "EOF";
      case Tok::space: return "space";
      case Tok::rightDelim: return "\"}}\"";
      case Tok::leftDelim: return "\"{{\"";
      default: return util::quote(t.text);
    }
  }

  // ---- lists and actions ----

  // Parses nodes into `list` until EOF, {{end}} or {{else}}; `end` tells
  // which. A body's own variables go out of scope at its end.
  bool parseList(std::vector<Node>& list, ListEnd& end, bool topLevel) {
    const std::size_t mark = vars_.size();
    while (true) {
      const Token& t = next();
      if (t.type == Tok::error) return fail(t.line, t.text);
      if (t.type == Tok::eof) {
        // Inside a body, EOF means that its {{end}} is absent.
        if (!topLevel) return fail(t.line, "unexpected EOF");
        end = ListEnd::eof;
        break;
      }
      if (t.type == Tok::text) {
        // Two texts can meet when nothing between them left a node: a{{define "x"}}b{{end}}c
        // yields the single text "ac" in this list. The node keeps the line of its first part.
        if (!list.empty() && list.back().kind == Node::Kind::text) {
          list.back().text += t.text;
        } else {
          Node& n = list.emplace_back();
          n.kind = Node::Kind::text;
          n.line = t.line;
          n.text = t.text;
        }
        continue;
      }
      // t is "{{"
      const Token& k = peekNonSpace();
      if (k.type == Tok::keyword) {
        if (k.text == "end" || k.text == "else") {
          if (topLevel) return fail(k.line, "unexpected {{" + k.text + "}}");
          next();
          // After "end" the "}}" is consumed here. After "else" it is left unread, because "if" or
          // "with" may follow; parseControl decides that.
          if (k.text == "end" && !expectClose("end")) return false;
          end = k.text == "end" ? ListEnd::end : ListEnd::elseAction;
          break;
        }
        // A definition adds no node to this list; its body goes to defined_.
        if (k.text == "define") {
          if (!topLevel) return fail(k.line, "unexpected {{define}}");
          next();
          if (!parseDefine(k.line)) return false;
          continue;
        }
        // Nodes are built in place: this recursion runs on small stacks.
        if (!parseKeywordAction(list.emplace_back())) return false;
        continue;
      }
      Node& n = list.emplace_back();
      n.kind = Node::Kind::action;
      n.line = t.line;
      n.pipe = parsePipeline("command", Tok::rightDelim, true, false);
      if (!n.pipe) return false;
    }
    // Drops the variables declared in this list and keeps those of the enclosing scopes.
    vars_.resize(mark);
    return true;
  }

  bool expectClose(std::string_view what) {
    const Token& t = nextNonSpace();
    if (t.type != Tok::rightDelim) return unexpected(t, what);
    return true;
  }

  // Expects the cursor on the keyword itself. "end", "else" and "define" do not get here, since
  // both callers sort them out first.
  bool parseKeywordAction(Node& n) {
    const Token& k = next();
    n.line = k.line;
    if (k.text == "if") return parseControl(n, Node::Kind::ifAction, "if");
    if (k.text == "range") return parseControl(n, Node::Kind::range, "range");
    if (k.text == "with") return parseControl(n, Node::Kind::with, "with");
    if (k.text == "template") return parseTemplateCall(n, false);
    if (k.text == "block") return parseTemplateCall(n, true);
    // break or continue
    if (rangeDepth_ == 0) return fail(k.line, "{{" + k.text + "}} outside {{range}}");
    n.kind = k.text == "break" ? Node::Kind::breakAction : Node::Kind::continueAction;
    return expectClose(k.text == "break" ? "{{break}}" : "{{continue}}");
  }

  // Counts one more level of control structure, body or parenthesis. A caller that succeeds must
  // lower depth_ again. With the limit at 100, the 101st open level fails; the stack guard is
  // asked as well, because the count alone says nothing about how much stack the thread had left
  // at the start.
  bool enter(int line) {
    if (++depth_ > kMaxParseDepth)
      return fail(line, "exceeded maximum nesting depth of " + std::to_string(kMaxParseDepth));
    if (guard_.exhausted()) return fail(line, kStackExhausted);
    return true;
  }

  bool parseControl(Node& n, Node::Kind kind, const char* word) {
    if (!enter(n.line)) return false;
    n.kind = kind;
    // Taken before the pipeline, so that $x in {{if $x := .A}} is visible in both branches and
    // gone after {{end}}.
    const std::size_t mark = vars_.size();
    auto pipe = parsePipeline(word, Tok::rightDelim, true, kind == Node::Kind::range);
    if (!pipe) return false;
    n.pipe = std::move(pipe);
    // Raised for the main list only. A {{break}} in the {{else}} part of a range belongs to an
    // outer range, or is an error if there is none.
    if (kind == Node::Kind::range) ++rangeDepth_;
    ListEnd end;
    bool ok = parseList(n.list, end, false);
    if (kind == Node::Kind::range) --rangeDepth_;
    if (!ok) return false;
    if (end == ListEnd::elseAction) {
      const Token& t = peekNonSpace();
      // The word must match: {{else with}} inside an "if" falls to expectClose and fails. The
      // nested call consumes the one {{end}}, so nothing more is read here. Each link of such a
      // chain is one level deeper, since depth_ is lowered only at the end: an "if" with 99 {{else
      // if}} parts reaches the limit of 100.
      if (kind != Node::Kind::range && t.type == Tok::keyword && t.text == word) {
        // {{else if ...}} and {{else with ...}}: a nested structure that ends
        // with the same {{end}}.
        if (!parseKeywordAction(n.elseList.emplace_back())) return false;
      } else {
        if (!expectClose("else")) return false;
        if (!parseList(n.elseList, end, false)) return false;
        // parseList consumed just the "else" word, so the token before the cursor is the second
        // {{else}}.
        if (end == ListEnd::elseAction) return fail(toks_[pos_ - 1].line, "unexpected {{else}}");
      }
    }
    vars_.resize(mark);
    --depth_;
    return true;
  }

  bool parseTemplateCall(Node& n, bool block) {
    const char* clause = block ? "block clause" : "template clause";
    n.kind = Node::Kind::templateAction;
    const Token& t = nextNonSpace();
    if (t.type != Tok::string && t.type != Tok::rawString) return unexpected(t, clause);
    auto name = unquote(t);
    if (!name) return false;
    n.text = *name;
    // Without an argument, n.pipe stays null.
    if (peekNonSpace().type != Tok::rightDelim) {
      auto pipe = parsePipeline(clause, Tok::rightDelim, false, false);
      if (!pipe) return false;
      n.pipe = std::move(pipe);
    } else {
      next();
    }
    if (!block) return true;
    // A block is a call and a definition in one: the node keeps the name and argument, and the
    // body is stored under that name. The argument is parsed first, while the surrounding
    // variables are still in scope.
    return parseBody(n.text, n.line);
  }

  bool parseDefine(int line) {
    const Token& t = nextNonSpace();
    if (t.type != Tok::string && t.type != Tok::rawString) return unexpected(t, "define clause");
    auto name = unquote(t);
    if (!name) return false;
    if (!expectClose("define clause")) return false;
    return parseBody(*name, line);
  }

  // The body of {{define}} or {{block}}: a template of its own, with only $
  // in scope and outside any range.
  bool parseBody(const std::string& name, int line) {
    if (!enter(line)) return false;
    Tree tree;
    tree.name = name;
    tree.parseName = name_;
    // The outer scope is set aside, not extended, so the body cannot name a variable of the
    // surrounding text, and {{break}} cannot reach a surrounding range.
    std::vector<std::string> outer = std::move(vars_);
    vars_ = {"$"};
    const int outerRange = rangeDepth_;
    rangeDepth_ = 0;
    ListEnd end;
    const bool ok = parseList(tree.root, end, false);
    vars_ = std::move(outer);
    rangeDepth_ = outerRange;
    if (!ok) return false;
    if (end == ListEnd::elseAction) return fail(toks_[pos_ - 1].line, "unexpected {{else}}");
    // Stored when the body is complete, so a {{block}} nested inside it comes earlier in defined_.
    defined_.push_back(std::move(tree));
    --depth_;
    return true;
  }

  // ---- pipelines ----

  std::shared_ptr<const Pipeline> parsePipeline(std::string_view context, Tok close, bool allowDecl,
                                                bool isRange) {
    // Reads up to and including `close`. A null result means that error_ is set; `context` serves
    // only the messages. Declarations are refused for template arguments and parentheses by
    // passing allowDecl as false.
    auto pipe = std::make_shared<Pipeline>();
    pipe->line = peek().line;
    if (allowDecl && !parseDecl(*pipe, context, isRange)) return nullptr;
    while (true) {
      const Token& t = peekNonSpace();
      if (t.type == close) {
        next();
        break;
      }
      Command cmd;
      if (!parseCommand(cmd, close)) return nullptr;
      pipe->commands.push_back(std::move(cmd));
      const Token& after = peekNonSpace();
      if (after.type == Tok::pipe) {
        next();
        // Needed because the loop ends at `close`: without this test {{.A | }} would pass as
        // {{.A}}.
        if (peekNonSpace().type == close) {
          fail(after.line, "missing command after \"|\"");
          return nullptr;
        }
      } else if (after.type != close) {
        unexpected(after, context);
        return nullptr;
      }
    }
    if (pipe->commands.empty()) {
      fail(pipe->line, "missing value for " + std::string(context));
      return nullptr;
    }
    // From the second stage on, the first word must be able to take the piped value. {{.A | 1}}
    // fails at stage 2, while a function, field, variable or parenthesis passes. words[0] exists,
    // since parseCommand refuses an empty command.
    for (std::size_t i = 1; i < pipe->commands.size(); ++i) {
      switch (pipe->commands[i].words[0].kind) {
        case Operand::Kind::boolean:
        case Operand::Kind::dot:
        case Operand::Kind::nil:
        case Operand::Kind::integer:
        case Operand::Kind::floating:
        case Operand::Kind::string:
          fail(pipe->line, "non executable command in pipeline stage " + std::to_string(i + 1));
          return nullptr;
        default: break;
      }
    }
    pipe->source = pipelineSource(*pipe);
    return pipe;
  }

  // $x := ..., $x = ..., and in range $i, $e := ...
  bool parseDecl(Pipeline& pipe, std::string_view context, bool isRange) {
    // Whether a leading variable is declared or merely used shows only at the token after it. For
    // {{$x.Name}} or {{$x | len}} the names are cleared and the cursor goes back, and the same
    // tokens are parsed as a command.
    const std::size_t save = pos_;
    std::vector<std::string> names;
    while (true) {
      const Token& v = peekNonSpace();
      if (v.type != Tok::variable) break;
      next();
      const Token& op = peekNonSpace();
      if (op.type == Tok::declare || op.type == Tok::assign) {
        next();
        names.push_back(v.text);
        pipe.assign = op.type == Tok::assign;
        break;
      }
      if (op.type == Tok::comma) {
        next();
        names.push_back(v.text);
        continue;
      }
      names.clear();
      break;
    }
    if (names.empty()) {
      pos_ = save;
      return true;
    }
    if (names.size() > (isRange ? 2u : 1u))
      return fail(pipe.line, "too many declarations in " + std::string(context));
    // Assignment needs a name already in scope. A declaration adds its name even when an outer
    // scope has the same one; leaving the inner scope then removes only the newer entry.
    for (const std::string& n : names) {
      if (pipe.assign) {
        if (!isDeclared(n)) return fail(pipe.line, "undefined variable \"" + n + "\"");
      } else {
        vars_.push_back(n);
      }
    }
    pipe.decls = std::move(names);
    return true;
  }

  bool isDeclared(std::string_view v) const {
    for (const std::string& d : vars_)
      if (d == v) return true;
    return false;
  }

  // Collects words until `close` or "|", which stays unread for parsePipeline.
  bool parseCommand(Command& cmd, Tok close) {
    while (true) {
      const Token& t = peekNonSpace();
      if (t.type == close || t.type == Tok::pipe) break;
      Operand op;
      bool isTerm = false;
      if (!parseOperand(op, isTerm)) return false;
      if (!isTerm) return unexpected(t, "operand");
      cmd.words.push_back(std::move(op));
      // Uses peek, not peekNonSpace: operands must be separated by a space, so "a""b" is an error.
      const Token& after = peek();
      if (after.type == Tok::space || after.type == close || after.type == Tok::pipe) continue;
      return unexpected(after, "operand");
    }
    if (cmd.words.empty()) return fail(peek().line, "missing value for command");
    return true;
  }

  // A term and the fields chained to it. isTerm is false when the next
  // token starts no operand.
  bool parseOperand(Operand& op, bool& isTerm) {
    if (!parseTerm(op, isTerm)) return false;
    if (!isTerm) return true;
    // Only fields that touch the term are chained: .A.B is one operand with two fields, .A .B is
    // two operands. Constants, nil, functions and the bare dot take no fields.
    while (peek().type == Tok::field) {
      const Token& f = next();
      switch (op.kind) {
        case Operand::Kind::field:
        case Operand::Kind::variable:
        case Operand::Kind::pipe:
          op.fields.push_back(f.text.substr(1));
          op.source += f.text;
          break;
        default: return fail(f.line, "unexpected " + f.text + " after term " + op.source);
      }
    }
    return true;
  }

  bool parseTerm(Operand& op, bool& isTerm) {
    const Token& t = peek();
    isTerm = true;
    // The spelling is kept for messages and for the pipeline's source; the parenthesis case
    // replaces it.
    op.source = t.text;
    switch (t.type) {
      case Tok::identifier:
        // Function names are checked while parsing, so an unknown one fails even in a branch that
        // would never run.
        if (!isBuiltin(t.text)) return fail(t.line, "function \"" + t.text + "\" not defined");
        op.kind = Operand::Kind::function;
        op.text = t.text;
        break;
      case Tok::dot: op.kind = Operand::Kind::dot; break;
      case Tok::nil: op.kind = Operand::Kind::nil; break;
      case Tok::boolean:
        op.kind = Operand::Kind::boolean;
        op.boolValue = t.text == "true";
        break;
      case Tok::variable:
        if (!isDeclared(t.text)) return fail(t.line, "undefined variable \"" + t.text + "\"");
        op.kind = Operand::Kind::variable;
        op.text = t.text;
        break;
      case Tok::field:
        op.kind = Operand::Kind::field;
        op.fields.push_back(t.text.substr(1));
        break;
      case Tok::string:
      case Tok::rawString: {
        auto s = unquote(t);
        if (!s) return false;
        op.kind = Operand::Kind::string;
        op.text = std::move(*s);
        break;
      }
      case Tok::charConst:
        if (!parseCharConst(t, op)) return false;
        break;
      case Tok::number:
        if (!parseNumber(t, op)) return false;
        break;
      case Tok::leftParen: {
        if (!enter(t.line)) return false;
        // Consumes the "("; parsePipeline consumes the matching ")".
        next();
        auto pipe = parsePipeline("parenthesized pipeline", Tok::rightParen, false, false);
        if (!pipe) return false;
        --depth_;
        op.kind = Operand::Kind::pipe;
        op.source = "(" + pipe->source + ")";
        op.pipe = std::move(pipe);
        return true;  // the ")" is consumed already
      }
      // Nothing is consumed and no error is set; parseCommand reports the token.
      default: isTerm = false; return true;
    }
    next();
    return true;
  }

  // ---- literals ----

  // The value of a quoted, raw or character constant token; nullopt (with
  // the error set) when an escape is malformed.
  std::optional<std::string> unquote(const Token& t) {
    auto out = decodeQuoted(t.text, t.type == Tok::rawString);
    if (!out) fail(t.line, "bad escape in quoted text " + t.text);
    return out;
  }

  // A character constant becomes an integer: 'A' is 65.
  bool parseCharConst(const Token& t, Operand& op) {
    auto s = unquote(t);
    if (!s) return false;
    const auto value = charConstValue(*s);
    if (!value) return fail(t.line, "malformed character constant: " + t.text);
    op.kind = Operand::Kind::integer;
    op.intValue = *value;
    return true;
  }

  bool parseNumber(const Token& t, Operand& op) {
    const auto n = decodeNumber(t.text);
    if (!n) return fail(t.line, "bad number syntax: \"" + t.text + "\"");
    // Both values are copied; the kind tells which one counts.
    op.kind = n->isDouble ? Operand::Kind::floating : Operand::Kind::integer;
    op.intValue = n->intValue;
    op.doubleValue = n->doubleValue;
    return true;
  }

  // ---- messages ----

  static std::string pipelineSource(const Pipeline& p) {
    // Rebuilds the text with uniform spacing: {{ $x  :=  .A|len }} gives "$x := .A | len".
    std::string s;
    for (std::size_t i = 0; i < p.decls.size(); ++i) {
      if (i) s += ", ";
      s += p.decls[i];
    }
    if (!p.decls.empty()) s += p.assign ? " = " : " := ";
    for (std::size_t i = 0; i < p.commands.size(); ++i) {
      if (i) s += " | ";
      const auto& words = p.commands[i].words;
      for (std::size_t k = 0; k < words.size(); ++k) {
        if (k) s += ' ';
        s += words[k].source;
      }
    }
    return s;
  }

  std::string name_;
  std::vector<Token> toks_;
  // Index of the next unread token.
  std::size_t pos_ = 0;
  // Names in scope, innermost last; a scope ends by shrinking the vector to its earlier size.
  std::vector<std::string> vars_;
  std::vector<Tree> defined_;
  int depth_ = 0;
  // Ranges open within the current body, not in the whole text.
  int rangeDepth_ = 0;
  StackGuard guard_;
  // Empty as long as nothing has failed.
  std::string error_;
};

}  // namespace

std::expected<ParsedText, util::Error> parseTemplate(std::string_view name, std::string_view text) {
  return Parser(name, text).run();
}

}  // namespace tally::tmpl
