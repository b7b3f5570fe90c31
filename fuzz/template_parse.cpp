// The template parser and the escaping analysis on arbitrary text: lexing,
// trim markers, comments, definitions and nesting within the parser's depth
// limit, then the analysis through the markup, script and style-sheet
// contexts of every template the text defines, the calls between them
// included. Both run on a thread with the stack that a connection's thread
// has under AddressSanitizer, so that a recursion without bound shows.

#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "template/template_set.h"

namespace {

constexpr std::size_t kConnectionStack = 1024 << 10;

void* parseAndEscape(void* arg) {
  const std::string_view text = *static_cast<const std::string_view*>(arg);
  tally::tmpl::TemplateSet set;
  if (!set.parse("index.html", text)) return nullptr;
  for (const std::string& name : set.names())
    if (!name.empty()) (void)set.lookup(name);
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConnectionStack);
  pthread_t thread;
  if (pthread_create(&thread, &attr, parseAndEscape, &text) != 0) std::abort();
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return 0;
}
