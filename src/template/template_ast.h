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
    dot,       // .
    nil,       // nil
    boolean,   // true, false
    integer,   // an integer constant
    floating,  // a floating-point constant
    string,    // a quoted or raw text
    function,  // the name of a function
    variable,  // $ or $name, then `fields`
    field,     // .A.B: `fields` applied to dot
    pipe,      // (pipeline), then `fields`
  };
  Kind kind = Kind::dot;
  bool boolValue = false;
  std::int64_t intValue = 0;
  double doubleValue = 0;
  std::string text;                 // string: the value; function, variable: the name
  std::vector<std::string> fields;  // keys applied in order
  std::shared_ptr<const Pipeline> pipe;
  std::string source;  // as written, for messages
};

struct Command {
  std::vector<Operand> words;
};

struct Pipeline {
  int line = 0;
  bool assign = false;             // $x = ... rather than $x := ...
  std::vector<std::string> decls;  // variables declared or assigned
  std::vector<Command> commands;
  std::string source;  // as written, for messages
};

// How an action's value is made safe for the place where it lands.
enum class Escaper : std::uint8_t {
  html,          // markup text, quoted attribute values, RCDATA
  htmlNospace,   // unquoted attribute values
  htmlName,      // attribute names
  comment,       // inside comments: nothing is written
  urlFilter,     // refuses unsafe schemes
  urlNormalize,  // percent-encodes what a URL may not hold
  urlEscape,     // percent-encodes a query or fragment part
  jsValue,       // a JavaScript value
  jsString,      // inside a quoted JavaScript string
  jsTemplate,    // inside a JavaScript template literal
  jsRegexp,      // inside a JavaScript regular expression
  cssValue,      // a CSS value outside strings
  cssString,     // inside a CSS string or url()
};

struct Tree;

struct Node {
  enum class Kind {
    text,
    action,
    ifAction,
    range,
    with,
    templateAction,
    breakAction,
    continueAction,
  };
  Kind kind = Kind::text;
  int line = 0;
  std::string text;                      // Text: the text; Template: the called name
  std::shared_ptr<const Pipeline> pipe;  // Action, If, Range, With; Template (may be null)
  std::vector<Node> list;                // body of If, Range, With
  std::vector<Node> elseList;            // else part of If, Range, With
  std::vector<Escaper> escapers;         // Action: set by the escaping analysis
  const Tree* target = nullptr;          // Template: set by the escaping analysis
};

struct Tree {
  std::string name;       // the name the template runs under
  std::string parseName;  // the template whose text held it (for messages)
  std::vector<Node> root;
};

// True when the list holds nothing but white-space text.
bool isEmptyList(const std::vector<Node>& list);

}  // namespace tally::tmpl
