/*
 * Renders small pages through the template engine and checks how their literal text is rewritten
 * on the way: comments go, stray less-than signs are escaped, and the rest stays byte for byte.
 * Markup, script and style each have a table, since each has its own rules for what a comment is
 * and what replaces it. The last test calls htmlUnescape directly, without rendering.
 */
#include "template/template_transition.h"

#include <gtest/gtest.h>

#include <string>

#include "template_render.h"

namespace tally::tmpl {
namespace {

// The page that `src` renders to with an empty map, or the error.
std::string render(std::string_view src) {
  const Rendered r = renderTemplate(src);
  // A failed parse returns before execution, so this has to be looked at first: execError is then
  // unset and out empty, which would pass for an empty page.
  if (r.parseError) return "parse error: " + *r.parseError;
  // Output written before an execution error is dropped here, so a case cannot match on a partial
  // page.
  return r.execError ? "error: " + *r.execError : r.out;
}

struct Case {
  const char* src;
  const char* want;
};

// A less-than sign is kept where it starts a tag or doctype and escaped elsewhere, so "1<2 a<"
// changes twice. Comments vanish without a blank, but stay in attribute values and in title and
// textarea content. The end tag matches in any letter case: after TextArea, comments are dropped
// again.
TEST(TemplateRewrite, MarkupText) {
  const Case cases[] = {
      {"<p>a<!-- c -->b</p>", "<p>ab</p>"},
      {"<!-- multi\nline -->x<!---->y", "xy"},
      {"<!-- <b> -- > -->a", "a"},
      {"<!DOCTYPE html><html>", "<!DOCTYPE html><html>"},
      {"<!doctype html>", "<!doctype html>"},
      {"a < b", "a &lt; b"},
      {"1<2 a<", "1&lt;2 a&lt;"},
      {"<?xml ?><!foo></ p><>", "&lt;?xml ?>&lt;!foo>&lt;/ p>&lt;>"},
      {"</p><br/><img src=x />", "</p><br/><img src=x />"},
      {"a > b & c", "a > b & c"},
      {"<a title=\"<!-- x --> < y\">t</a>", "<a title=\"<!-- x --> < y\">t</a>"},
      {"<a title='<!-- x -->' b=c>t</a>", "<a title='<!-- x -->' b=c>t</a>"},
      {"<title>a <!-- b --> < c</title>", "<title>a <!-- b --> < c</title>"},
      {"<textarea><b></TextArea><!-- c -->", "<textarea><b></TextArea>"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.src), c.want) << c.src;
}

// A block comment becomes one blank, or one newline if it holds a line break (LF, CR, U+2028 or
// U+2029), because a line break can end a statement in JavaScript. A line comment goes but its
// line end stays. Telling a regular expression from a division depends on what precedes the slash:
// a value in "a / b", an operator or return before /re/. The split literal before b() stops the
// compiler from reading b as another hex digit.
TEST(TemplateRewrite, ScriptContent) {
  // clang-format off
  const Case cases[] = {
      {"<script>var a=1; // x\nb()</script>", "<script>var a=1; \nb()</script>"},
      {"<script>a() // c</script>", "<script>a() </script>"},
      {"<script>a(/* one */)</script>", "<script>a( )</script>"},
      {"<script>a()/* two\nlines */b()</script>", "<script>a()\nb()</script>"},
      {"<script>a()/* cr\r */b()</script>", "<script>a()\nb()</script>"},
      {"<script>a()/* ls \xE2\x80\xA8 */b()</script>", "<script>a()\nb()</script>"},
      {"<script>a()/* ps \xE2\x80\xA9 */b()</script>", "<script>a()\nb()</script>"},
      {"<script>a() // ls \xE2\x80\xA8" "b()</script>", "<script>a() \xE2\x80\xA8" "b()</script>"},
      {"<script>x = 'a // b'; y = \"/* c */\"</script>",
       "<script>x = 'a // b'; y = \"/* c */\"</script>"},
      {"<script>x = 'it\\'s // kept'</script>", "<script>x = 'it\\'s // kept'</script>"},
      {"<script>x = `a /* */ ${ b /* c */ } d`</script>",
       "<script>x = `a /* */ ${ b   } d`</script>"},
      {"<script>x = `${ {a: 1}.a /* c */ }` /* d */</script>",
       "<script>x = `${ {a: 1}.a   }`  </script>"},
      {"<script>x = a / b; // c\n</script>", "<script>x = a / b; \n</script>"},
      {"<script>r = /a\\/\\/b/; // c\n</script>", "<script>r = /a\\/\\/b/; \n</script>"},
      {"<script>r = /[/]/g // c\n</script>", "<script>r = /[/]/g \n</script>"},
      {"<script>return /* c */ /re/ // d\n</script>", "<script>return   /re/ \n</script>"},
      {"<script>x++ / 2 // c\n</script>", "<script>x++ / 2 \n</script>"},
      {"<script><!-- hidden\nx()</script>", "<script>\nx()</script>"},
      {"<script>if (a < b) {}</script><!-- c -->", "<script>if (a < b) {}</script>"},
      {"<script>/* open</script>x", "<script> </script>x"},
      {"<SCRIPT>a() // c\n</SCRIPT >", "<SCRIPT>a() \n</SCRIPT >"},
      {"<script src=\"a.js\"></script>", "<script src=\"a.js\"></script>"},
      {"<script>s = '</script>'", "<script>s = '</script>'"},
      {"<a onclick=\"f() // c\" href=\"/*\">x</a>", "<a onclick=\"f() // c\" href=\"/*\">x</a>"},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(render(c.src), c.want) << c.src;
}

// Unlike in scripts, a block comment with a line break still becomes a single blank. An unquoted
// url(//x/y) must survive whole, although its slashes look like a line comment.
TEST(TemplateRewrite, StyleContent) {
  const Case cases[] = {
      {"<style>p { color: red; /* c */ }</style>", "<style>p { color: red;   }</style>"},
      {"<style>p {}/* a\nb */q {}</style>", "<style>p {} q {}</style>"},
      {"<style>a // c\nb</style>", "<style>a \nb</style>"},
      {"<style>p { content: '/* no */' \"// no\" }</style>",
       "<style>p { content: '/* no */' \"// no\" }</style>"},
      {"<style>p { background: url(//x/y) } /* c */</style>",
       "<style>p { background: url(//x/y) }  </style>"},
      {"<style>p { background: URL( \"//x\" ) }</style>",
       "<style>p { background: URL( \"//x\" ) }</style>"},
      {"<p style=\"a /* c */\">x</p>", "<p style=\"a /* c */\">x</p>"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.src), c.want) << c.src;
}

TEST(TemplateRewrite, CharacterReferencesInAttributeValues) {
  EXPECT_EQ(htmlUnescape("a&amp;b&lt;&gt;&quot;&apos;&nbsp;"), "a&b<>\"'\xC2\xA0");
  // Zero, a surrogate and a number above U+10FFFF are not usable characters, so each becomes
  // U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(htmlUnescape("&#39;&#x27;&#X41;&#0;&#xD800;&#99999999;"),
            "''A\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // Unknown names, missing digits and a missing semicolon leave the text as it was.
  EXPECT_EQ(htmlUnescape("&bogus; &amp &#; &#x; & ;"), "&bogus; &amp &#; &#x; & ;");
}

}  // namespace
}  // namespace tally::tmpl
