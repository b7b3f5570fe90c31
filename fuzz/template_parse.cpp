// The template parser on arbitrary text: lexing, trim markers, comments,
// definitions and nesting, within the parser's depth limit.

#include <cstdint>
#include <string_view>

#include "web/template_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tally::web::parseTemplate("index.html", text);
  return 0;
}
