#pragma once
// Text forms of values for the print functions of the template language.

#include <span>
#include <string>
#include <string_view>

#include "template/template_value.h"

namespace tally::tmpl {

// Operands in their plain form, with a blank between two operands when
// neither is a text.
std::string sprint(std::span<const Value> args);

// A blank between every two operands, then a line feed.
std::string sprintln(std::span<const Value> args);

// Formats `args` by `format`. Verbs: %v %s %q %d %b %o %O %x %X %c %U %t %e
// %E %f %F %g %G %T and %%, with the flags "+- #0", a width and a precision.
// A verb that does not fit its operand writes "%!d(string=abc)"; a missing
// operand "%!d(MISSING)"; operands left over "%!(EXTRA int=1, string=a)".
// Lists and maps apply the verb to each element.
std::string formatPrintf(std::string_view format, std::span<const Value> args);

}  // namespace tally::tmpl
