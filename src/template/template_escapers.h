#pragma once
// The escapers that the escaping analysis attaches to actions. Each turns a
// value inserted by an action into text that cannot leave the context where
// the action stands. A filter that refuses a value writes "ZgotmplZ" in its
// place ("#ZgotmplZ" for URLs), which is harmless wherever it lands.

#include <span>
#include <string>
#include <string_view>

#include "template/template_ast.h"
#include "template/template_value.h"

namespace tally::tmpl {

inline constexpr std::string_view kFilteredOut = "ZgotmplZ";

// Runs the chain on v: the first escaper takes the value, each later one the
// text before it. Nil and no value count as the empty text, except for the
// JavaScript value escaper, which writes them as null.
std::string applyEscapers(std::span<const Escaper> chain, const Value& v);

// The kind of content an attribute of this name holds, as the analysis
// tracks it: script for event handlers (on...), style, URL, or plain text.
enum class AttrType { plain, script, style, url };
AttrType attrTypeOf(std::string_view name);

}  // namespace tally::tmpl
