#pragma once
// Rendering one source text as the template "t", for the engine's tests.

#include <optional>
#include <string>
#include <string_view>

#include "template/template_set.h"

namespace tally::tmpl {

struct Rendered {
  std::optional<std::string> parseError;
  std::string out;  // the output, up to an execution error
  std::optional<std::string> execError;
};

inline Rendered renderTemplate(std::string_view src, const Value& data = Value(Value::Map{})) {
  Rendered r;
  TemplateSet set;
  if (auto p = set.parse("t", src); !p) {
    r.parseError = p.error().text;
    return r;
  }
  auto done = set.execute("t", data, [&](std::string_view s) -> std::expected<void, util::Error> {
    r.out += s;
    return {};
  });
  if (!done) r.execError = done.error().text;
  return r;
}

}  // namespace tally::tmpl
