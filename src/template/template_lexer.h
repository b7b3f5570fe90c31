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
  error,
  eof,
  text,
  leftDelim,
  rightDelim,
  space,
  keyword,     // if else end range with define template block break continue
  identifier,  // a function name
  boolean,
  nil,
  field,     // .Name
  variable,  // $ or $name
  dot,
  string,     // "..." as written
  rawString,  // `...` as written
  charConst,  // 'x' as written
  number,
  pipe,
  leftParen,
  rightParen,
  declare,  // :=
  assign,   // =
  comma,
  otherChar,  // any other printable ASCII character
};

struct Token {
  Tok type;
  std::string text;  // the token as written; for Error the message
  int line;          // line where the token starts, from 1
};

std::vector<Token> lexTemplate(std::string_view input);

}  // namespace tally::tmpl
