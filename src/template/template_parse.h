#pragma once
// Parses one template text into trees: the text's own template and every
// template that it defines ({{define}} and {{block}}).
//
// A parse error reads "template: NAME:LINE: CAUSE", where NAME is the name
// the text is parsed under and LINE the line of the offending token.
// Control structures and parenthesised pipelines nest at most
// kMaxParseDepth deep, so that parsing stays within a small thread stack.

#include <expected>
#include <string_view>
#include <vector>

#include "template/template_ast.h"
#include "util/error.h"

namespace tally::tmpl {

inline constexpr int kMaxParseDepth = 100;

struct ParsedText {
  Tree main;                  // named as the text; holds the text outside definitions
  std::vector<Tree> defined;  // in the order of their definitions
};

std::expected<ParsedText, util::Error> parseTemplate(std::string_view name, std::string_view text);

}  // namespace tally::tmpl
