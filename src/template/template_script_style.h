#pragma once
// The scanner for script and style-sheet text, in element content and in
// attribute values: follows the context through strings, template literals,
// regular expressions, comments and CSS URLs, and in element content
// rewrites the comments as template_transition.h describes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "template/template_context.h"

namespace tally::tmpl {

struct TextError {
  std::string message;
  std::size_t offset;  // in the input text, for the line of the message
};

// The message form of the text at s[i...], cut short.
std::string textSnippet(std::string_view s, std::size_t i);

// Scans `s` from `c` (a script, style-sheet, URL or plain attribute state)
// and leaves in `c` the context where `s` ends. With `out` it writes the
// rewritten text there (element content); without, it only tracks the
// context (attribute values, which the caller copies as written). `open`
// tells that more may follow right after `s`, as when it ends before an
// action. `base` is the offset of `s` in the template text, for the error.
std::optional<TextError> scanScriptOrStyle(Context& c, std::string_view s, std::string* out,
                                           bool open, std::size_t base);

}  // namespace tally::tmpl
