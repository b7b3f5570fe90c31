#pragma once
// The parsed form of a template. Pipelines are shared and never change after
// parsing; the nodes around them are plain values, so copying a node list
// copies the structure and shares the pipelines. The escaping analysis works
// on such copies: it rewrites text, attaches escapers to actions and links
// template calls to their targets.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tally::tmpl {

struct Pipeline;

// One word of a command.
struct Operand {
  enum class Kind {
    Dot,       // .
    Nil,       // nil
    Bool,      // true, false
    Int,       // an integer constant
    Double,    // a floating-point constant
    String,    // a quoted or raw text
    Function,  // the name of a function
    Variable,  // $ or $name, then `fields`
    Field,     // .A.B: `fields` applied to dot
    Pipe,      // (pipeline), then `fields`
  };
  Kind kind = Kind::Dot;
  bool boolValue = false;
  std::int64_t intValue = 0;
  double doubleValue = 0;
  std::string text;                 // String: the value; Function/Variable: the name
  std::vector<std::string> fields;  // keys applied in order
  std::shared_ptr<const Pipeline> pipe;
  std::string source;               // as written, for messages
};

struct Command {
  std::vector<Operand> words;
};

struct Pipeline {
  int line = 0;
  bool assign = false;             // $x = ... rather than $x := ...
  std::vector<std::string> decls;  // variables declared or assigned
  std::vector<Command> commands;
  std::string source;              // as written, for messages
};

// How an action's value is made safe for the place where it lands.
enum class Escaper : std::uint8_t {
  Html,         // markup text, quoted attribute values, RCDATA
  HtmlNospace,  // unquoted attribute values
  HtmlName,     // attribute names
  Comment,      // inside comments: nothing is written
  UrlFilter,    // refuses unsafe schemes
  UrlNormalize, // percent-encodes what a URL may not hold
  UrlEscape,    // percent-encodes a query or fragment part
  JsValue,      // a JavaScript value
  JsString,     // inside a quoted JavaScript string
  JsTemplate,   // inside a JavaScript template literal
  JsRegexp,     // inside a JavaScript regular expression
  CssValue,     // a CSS value outside strings
  CssString,    // inside a CSS string or url()
};

struct Tree;

struct Node {
  enum class Kind { Text, Action, If, Range, With, Template, Break, Continue };
  Kind kind = Kind::Text;
  int line = 0;
  std::string text;  // Text: the text; Template: the called name
  std::shared_ptr<const Pipeline> pipe;  // Action, If, Range, With; Template (may be null)
  std::vector<Node> list;                // body of If, Range, With
  std::vector<Node> elseList;            // else part of If, Range, With
  std::vector<Escaper> escapers;         // Action: set by the escaping analysis
  const Tree* target = nullptr;          // Template: set by the escaping analysis
};

struct Tree {
  std::string name;    // the name the template runs under
  std::string parseName;  // the template whose text held it (for messages)
  std::vector<Node> root;
};

// True when the list holds nothing but white-space text.
bool isEmptyList(const std::vector<Node>& list);

}  // namespace tally::tmpl
