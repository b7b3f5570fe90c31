#pragma once
// Splits template text into tokens: text between actions, and the words of
// each action between "{{" and "}}". Trim markers ("{{- " and " -}}") remove
// the white space of the neighbouring text here; comments ("{{/* */}}") leave
// no token. A lexical error ends the token list with an Error token whose
// text is the message.

#include <string>
#include <string_view>
#include <vector>

namespace tally::tmpl {

enum class Tok {
  Error,
  Eof,
  Text,
  LeftDelim,
  RightDelim,
  Space,
  Keyword,     // if else end range with define template block break continue
  Identifier,  // a function name
  Bool,
  Nil,
  Field,     // .Name
  Variable,  // $ or $name
  Dot,
  String,     // "..." as written
  RawString,  // `...` as written
  CharConst,  // 'x' as written
  Number,
  Pipe,
  LeftParen,
  RightParen,
  Declare,  // :=
  Assign,   // =
  Comma,
  Char,  // any other printable ASCII character
};

struct Token {
  Tok type;
  std::string text;  // the token as written; for Error the message
  int line;          // line where the token starts, from 1
};

std::vector<Token> lexTemplate(std::string_view input);

}  // namespace tally::tmpl
