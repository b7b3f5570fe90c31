#pragma once
// Runs an escaped template tree against a value and hands the output to a
// sink piece by piece, as it is produced.
//
// An execution error reads "template: NAME:LINE: executing "TEMPLATE" at
// <WHERE>: CAUSE" and stops the output where it stands. A sink failure stops
// it too and is returned as the sink gave it.
//
// Template calls, control structures and parenthesised pipelines together
// nest at most kMaxExecDepth deep while running, and never so deep that the
// thread's stack runs short (see template_stack.h): a recursive template
// ends in an error rather than in a stack overflow.
// Trees are only read: several threads may run the same tree at once.

#include <expected>
#include <functional>
#include <string_view>

#include "template/template_ast.h"
#include "template/template_value.h"
#include "util/error.h"

namespace tally::tmpl {

inline constexpr int kMaxExecDepth = 200;

using TemplateSink = std::function<std::expected<void, util::Error>(std::string_view)>;

std::expected<void, util::Error> executeTree(const Tree& tree, const Value& data,
                                             const TemplateSink& sink);

}  // namespace tally::tmpl
