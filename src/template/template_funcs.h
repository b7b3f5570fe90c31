#pragma once
// The built-in functions of the template language. `and` and `or` evaluate
// their arguments lazily and are run by the executor itself; the others take
// evaluated arguments here. A failure is the cause text of an execution error.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "template/template_value.h"

namespace tally::tmpl {

// True for every name a template may call.
bool isBuiltin(std::string_view name);

// Runs builtin `name` (not `and` or `or`) on `args`.
std::expected<Value, std::string> callBuiltin(std::string_view name, std::span<const Value> args);

}  // namespace tally::tmpl
