#pragma once
// The markup scanner: walks one piece of template text through the markup
// contexts, handing script and style-sheet text to template_script_style.h,
// and rewrites it as the page will carry it:
//  - markup comments in markup text are removed;
//  - a "<" in markup text that opens no tag, comment or "<!DOCTYPE" (any
//    case) becomes "&lt;";
//  - in script content a line comment ("//" or "<!--") is removed up to the
//    line break that ends it, which stays; a block comment becomes one line
//    feed if it holds a line break (LF, CR, U+2028, U+2029), else one blank;
//  - in style content a line comment goes likewise, a block comment becomes
//    one blank.
// Attribute values and RCDATA are kept as written; their contents are
// scanned (after decoding character references) only to track the context.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "template/template_context.h"
#include "template/template_script_style.h"

namespace tally::tmpl {

struct EscapedText {
  Context context;  // where the text leaves the page
  std::string text;
};

std::expected<EscapedText, TextError> escapeText(const Context& start, std::string_view text);

// Decodes character references (&amp; &lt; &gt; &quot; &apos; &nbsp; and the
// numeric forms); others stay as written.
std::string htmlUnescape(std::string_view s);

}  // namespace tally::tmpl
