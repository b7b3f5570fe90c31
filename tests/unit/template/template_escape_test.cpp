/*
 * Renders short HTML templates and compares the page, or the error text, with an exact string,
 * which pins how a value is escaped in text, attributes, URLs, scripts and style sheets. The table
 * tests feed pairs of source and expected result through render(), which folds the outcomes of
 * renderTemplate into one string. The last test works on a TemplateSet directly, because it needs
 * two texts with names of their own. Expected strings count blanks too, since some escapers add
 * spaces around a value on purpose.
 */
#include "template/template_escape.h"

#include <gtest/gtest.h>

#include <string>

#include "template_render.h"

namespace tally::tmpl {
namespace {

// The page that `src` renders to with `data`, or the error.
std::string render(std::string_view src, const Value& data = Value(Value::Map{})) {
  const Rendered r = renderTemplate(src, data);
  // No expected string here starts with this prefix, so a case whose source does not even parse
  // fails instead of passing for an analysis error.
  if (r.parseError) return "parse error: " + *r.parseError;
  // Failures of the context analysis arrive as execError as well. The output written before an
  // error is dropped here, so these cases say nothing about it.
  return r.execError ? "error: " + *r.execError : r.out;
}

// Both strings end at their first NUL. The case with a NUL value therefore spells it as an escape,
// which the template's own string literal decodes.
struct Case {
  const char* src;
  const char* want;
};

// A value may not end the construct it stands in. Unquoted attributes need the most: "a b=c"
// becomes a&#32;b&#61;c, and an empty value becomes ZgotmplZ, since "title= id=x" would take id=x
// as the title. An attribute name from a value is lowercased, but one that would make its value a
// script, style or URL (onclick, style, href) is replaced, as is a name with a space.
TEST(TemplateEscape, MarkupTextAndAttributes) {
  // HTML comments vanish with the values in them. In the break case, round 0 writes <b></b> and
  // round 1 only <b>; leaving there is allowed because the context is plain text at that point, as
  // it is at the end of the loop.
  const Case cases[] = {
      {"{{\"<b>&'\\\"+\"}}", "&lt;b&gt;&amp;&#39;&#34;&#43;"},
      {"{{\"a\\x00b\"}}", "a&#xfffd;b"},
      {"<title>{{\"</title><b>\"}}</title>", "<title>&lt;/title&gt;&lt;b&gt;</title>"},
      {"<textarea>{{\"</textarea>\"}}</textarea>", "<textarea>&lt;/textarea&gt;</textarea>"},
      {"<p title=\"{{\"a\\\"b\"}}\">", "<p title=\"a&#34;b\">"},
      {"<p title='{{\"a'b\"}}'>", "<p title='a&#39;b'>"},
      {"<p title={{\"a b=c\"}}>", "<p title=a&#32;b&#61;c>"},
      {"<p title={{\"\"}} id=x>", "<p title=ZgotmplZ id=x>"},
      {"<p title=x{{\"`y\"}}>", "<p title=x&#96;y>"},
      {"<p {{\"Title\"}}=\"x\">", "<p title=\"x\">"},
      {"<p {{\"onclick\"}}=\"x\" {{\"style\"}} {{\"href\"}}>",
       "<p ZgotmplZ=\"x\" ZgotmplZ ZgotmplZ>"},
      {"<p {{\"a b\"}}>", "<p ZgotmplZ>"},
      {"<input {{if true}}checked{{end}} {{if false}}{{else}}disabled{{end}}>",
       "<input checked disabled>"},
      {"<p class=\"{{range 2}}x{{end}}\">", "<p class=\"xx\">"},
      {"{{range 3}}<b>{{if eq . 1}}{{break}}{{end}}</b>{{end}}", "<b></b><b>"},
      {"<!-- {{\"secret\"}} -->after", "after"},
      {"{{.}} {{.Missing}} {{.Missing}}x", "map[]  x"},
  };
  // The cases have no names, so a failure prints the source. EXPECT rather than ASSERT lets the
  // rest of the table run after a mismatch.
  for (const Case& c : cases) EXPECT_EQ(render(c.src), c.want) << c.src;
}

// What happens to a value depends on where in the URL it lands. At the start it could choose the
// scheme: http, https and mailto pass, while javascript and data turn the value into #ZgotmplZ,
// whatever the letter case or leading blank. After a literal "/p/" the scheme is settled, so
// "javascript:x" stays as it is.
TEST(TemplateEscape, Urls) {
  // At the start "&" is kept as a separator and then HTML-escaped to &amp;, but after "?q=" it is
  // data: "a b&c=d" gives a%20b%26c%3Dd. A valid %20 is left alone, while the stray percent sign
  // in %zz becomes %25. The last case may end its branches in different URL parts, because no
  // value follows them in the attribute.
  const Case cases[] = {
      {"<a href=\"{{\"javascript:alert(1)\"}}\">", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{\"JavaScript:x\"}}\">", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{\" javascript:x\"}}\">", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{\"data:text/html,x\"}}\">", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{\"http://x/a b?c\"}}\">", "<a href=\"http://x/a%20b?c\">"},
      {"<a href=\"{{\"HTTPS://x/\"}}\">", "<a href=\"HTTPS://x/\">"},
      {"<a href=\"{{\"mailto:a@b\"}}\">", "<a href=\"mailto:a@b\">"},
      {"<a href=\"{{\"/a:b\"}}\">", "<a href=\"/a:b\">"},
      {"<a href=\"{{\"/a%20b%zz\"}}\">", "<a href=\"/a%20b%25zz\">"},
      {"<a href=\"{{\"a\\\"b'(x)\"}}\">", "<a href=\"a%22b%27%28x%29\">"},
      {"<a href=\"{{\"/x?a=1&b=2\"}}\">", "<a href=\"/x?a=1&amp;b=2\">"},
      {"<a href=\"/p?q={{\"a b&c=d\"}}\">", "<a href=\"/p?q=a%20b%26c%3Dd\">"},
      {"<a href=\"/p/{{\"a b?\"}}\">", "<a href=\"/p/a%20b?\">"},
      {"<a href=\"/p/{{\"javascript:x\"}}\">", "<a href=\"/p/javascript:x\">"},
      {"<a href=\"#{{\"x y\"}}\">", "<a href=\"#x%20y\">"},
      {"<img src={{\"x y\"}}>", "<img src=x%20y>"},
      {"<img src={{\"javascript:x\"}}>", "<img src=#ZgotmplZ>"},
      {"<form action=\"{{\"javascript:x\"}}\"><div data-href=\"{{\"javascript:y\"}}\">",
       "<form action=\"#ZgotmplZ\"><div data-href=\"#ZgotmplZ\">"},
      {"<a xlink:href=\"{{\"javascript:x\"}}\" myurl=\"{{\"javascript:y\"}}\">",
       "<a xlink:href=\"#ZgotmplZ\" myurl=\"#ZgotmplZ\">"},
      {"<a href=\"{{\"/\\xC3\\xA9\"}}\">", "<a href=\"/%C3%A9\">"},
      {"<a href=\"{{if true}}/a?x={{else}}/b{{end}}\">", "<a href=\"/a?x=\">"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.src), c.want) << c.src;
}

// Outside quotes a value is written as a whole script expression, with quotes if it is a string;
// inside a literal only its content is escaped. The blanks around numbers, booleans and null
// matter: without them a-{{-1}} would become a--1, a decrement.
TEST(TemplateEscape, Scripts) {
  const Case cases[] = {
      {"<script>var x = {{\"a'b\"}};</script>", "<script>var x = \"a\\u0027b\";</script>"},
      {"<script>var s = \"{{\"a'b\"}}\";</script>", "<script>var s = \"a\\u0027b\";</script>"},
      {"<script>var s = '{{\"a\\\\b\\n\\\"\"}}';</script>",
       "<script>var s = 'a\\\\b\\n\\u0022';</script>"},
      {"<script>var s = \"{{\"</script><!--\"}}\";</script>",
       "<script>var s = \"\\u003c\\/script\\u003e\\u003c!--\";</script>"},
      {"<script>var s = \"{{\"\\xE2\\x80\\xA8+&`\"}}\";</script>",
       "<script>var s = \"\\u2028\\u002b\\u0026\\u0060\";</script>"},
      {"<script>var n = {{42}}, f = {{1.5}}, b = {{true}}, m = {{.Missing}};</script>",
       "<script>var n =  42 , f =  1.5 , b =  true , m =  null ;</script>"},
      {"<script>var d = {{.}}, big = {{1e20}};</script>",
       "<script>var d =  {} , big =  100000000000000000000 ;</script>"},
      {"<script>x = a-{{-1}};</script>", "<script>x = a- -1 ;</script>"},
      {"<script>var t = `{{\"${x}`\"}}`;</script>",
       "<script>var t = `\\u0024\\u007bx\\u007d\\u0060`;</script>"},
      {"<script>var t = `a${ {{\"x\"}} }b`;</script>", "<script>var t = `a${ \"x\" }b`;</script>"},
      {"<script>var r = /{{\"a.b(c)\"}}/;</script>", "<script>var r = /a\\.b\\(c\\)/;</script>"},
      {"<script>var r = /{{\"\"}}/;</script>", "<script>var r = /(?:)/;</script>"},
      {"<script>var r = /[{{\"]\"}}]/;</script>", "<script>var r = /[\\]]/;</script>"},
      {"<script>x = {{1}} / 2; // {{\"c\"}}\n</script>", "<script>x =  1  / 2; \n</script>"},
      {"<script>x(); /* {{\"c\"}} */</script>", "<script>x();  </script>"},
      {"<button onclick=\"f({{\"a'b\"}})\">", "<button onclick=\"f(&#34;a\\u0027b&#34;)\">"},
      {"<button onclick=\"f('{{\"x'\"}}')\">", "<button onclick=\"f('x\\u0027')\">"},
      {"<button onclick=f({{\"a b\"}})>", "<button onclick=f(&#34;a&#32;b&#34;)>"},
      {"<button onclick=\"f(&quot;{{\"x\\\"\"}}&quot;)\">",
       "<button onclick=\"f(&quot;x\\u0022&quot;)\">"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.src), c.want) << c.src;
}

// A bare value passes if it is plain, such as red, 10px or 0; otherwise ZgotmplZ replaces all of
// it, not just the offending characters. In a string, characters become hex escapes, with a blank
// where the next one could be read as a digit: a"b gives a\22 b, since \22b would be a single
// escape. At the end of a value the blank is added as well, because the following text may start
// with a digit. Inside url() the URL rules apply, and ")" is encoded so that it cannot close the
// parenthesis.
TEST(TemplateEscape, StyleSheets) {
  // clang-format off
  const Case cases[] = {
      {"<style>p { color: {{\"red\"}} }</style>", "<style>p { color: red }</style>"},
      {"<style>p { width: {{\"10px\"}}; margin: {{0}} }</style>",
       "<style>p { width: 10px; margin: 0 }</style>"},
      {"<style>p { color: {{\"expression(alert(1))\"}} }</style>",
       "<style>p { color: ZgotmplZ }</style>"},
      {"<style>p { color: {{\"red;}</style>\"}} }</style>", "<style>p { color: ZgotmplZ }</style>"},
      {"<p style=\"color: {{\"red\"}}; x: {{\"a:b\"}}\">",
       "<p style=\"color: red; x: ZgotmplZ\">"},
      {"<style>p { content: \"{{\"a\\\"b</style>\"}}\" }</style>",
       "<style>p { content: \"a\\22 b\\3c\\2fstyle\\3e \" }</style>"},
      {"<style>p { content: '{{\"\\n\"}}' }</style>", "<style>p { content: '\\a ' }</style>"},
      {"<style>p { background: url(\"{{\"javascript:x\"}}\") }</style>",
       "<style>p { background: url(\"#ZgotmplZ\") }</style>"},
      {"<p style=\"background: url({{\"a b)\"}})\">",
       "<p style=\"background: url(a%20b%29)\">"},
      {"<style>p { background: url('/i?{{\"a b\"}}') }</style>",
       "<style>p { background: url('/i?a%20b') }</style>"},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(render(c.src), c.want) << c.src;
}

// The body of "v" is one bare action called from four contexts, so a single escaped form per
// template could not satisfy them all.
TEST(TemplateEscape, TemplatesAreEscapedForTheContextOfTheirCall) {
  const std::string page =
      "{{define \"v\"}}{{.}}{{end}}"
      "<p title=\"{{template \"v\" \"a\\\"b\"}}\">{{template \"v\" \"<\"}}"
      "<a href=\"{{template \"v\" \"javascript:x\"}}\">"
      "<script>var s = {{template \"v\" \"'\"}};</script>";
  // In order: a quote within an attribute, "<" in text, a refused scheme in a URL, and a script
  // string, which brings its own quotes because the call stands outside any.
  EXPECT_EQ(render(page),
            "<p title=\"a&#34;b\">&lt;<a href=\"#ZgotmplZ\"><script>var s = \"\\u0027\";</script>");
}

// The analysis covers branches that do not run: .C and .L are missing from the empty data, yet
// their bodies cause errors. Branches must agree on the context they leave, and a loop body must
// end where it began, since it may run no times or many. After "x" a slash divides, after "(" it
// starts a regexp, so a slash following both is refused. Text that ends in an open context is
// reported without a line number.
TEST(TemplateEscape, AnalysisFailures) {
  // clang-format off
  const Case cases[] = {
      {"<a href=\"{{if .C}}/a?{{else}}/b{{end}}{{\"x\"}}\">",
       "error: template: t:1: {{\"x\"}} appears in an ambiguous context within a URL"},
      {"{{if .C}}<a>{{else}}<a {{end}}",
       "error: template: t:1: {{if}} branches end in different contexts: {text} vs {tag}"},
      {"<p title=\"{{if .C}}a\"{{end}}>",
       "error: template: t:1: {{if}} branches end in different contexts: {tag} vs "
       "{attr-value delim=double-quote}"},
      {"{{with .C}}<script>{{end}}",
       "error: template: t:1: {{with}} branches end in different contexts: "
       "{js js-next=regexp element=script} vs {text}"},
      {"{{range .L}}<p title=\"{{end}}",
       "error: template: t:1: {{range}} branches end in different contexts: {text} vs "
       "{attr-value delim=double-quote}"},
      {"{{range .L}}x{{else}}<p title=\"{{end}}",
       "error: template: t:1: {{range}} branches end in different contexts: {text} vs "
       "{attr-value delim=double-quote}"},
      {"<script>{{range .L}}x{{end}}/a/</script>",
       "error: template: t:1: '/' could start a division or regexp: \"/a/\""},
      {"<script>", "error: template: t: ends in a non-text context: "
                   "{js js-next=regexp element=script}"},
      {"<p>a<!-- c", "error: template: t: ends in a non-text context: {html-comment}"},
      {"<a href=\"x",
       "error: template: t: ends in a non-text context: "
       "{url delim=double-quote url-part=path attr=url}"},
      {"<a href=", "error: template: t: ends in a non-text context: "
                   "{before-attr-value attr=url}"},
      {"{{template \"nope\"}}", "error: template: t:1: no such template \"nope\""},
      {"<script>{{if .C}}x{{else}}({{end}}/a/</script>",
       "error: template: t:1: '/' could start a division or regexp: \"/a/\""},
      {"<script>var s = \"\\{{\"x\"}}\";</script>",
       "error: template: t:1: unfinished escape sequence in JS string: \"\\\\\""},
      {"<p a\"b>", "error: template: t:1: \"\\\"\" in attribute name: \"\\\"b>\""},
      {"<p title=a\"b>", "error: template: t:1: \"\\\"\" in unquoted attr: \"a\\\"b\""},
      {"<p =\"x\">",
       "error: template: t:1: expected space, attribute name, or end of tag, but got "
       "\"=\\\"x\\\">\""},
      {"<scr{{\"ipt\"}}>", "error: template: t:1: {{\"ipt\"}} appears inside a tag name"},
      {"<p on{{\"click\"}}=\"x\">",
       "error: template: t:1: {{\"click\"}} appears inside an attribute name"},
      {"a\nb\n<p title=a\"b>", "error: template: t:3: \"\\\"\" in unquoted attr: \"a\\\"b\""},
      {"{{define \"d\"}}\n<a href=\"{{if .}}?{{end}}{{.}}\">{{end}}{{template \"d\" 1}}",
       "error: template: t:2: {{.}} appears in an ambiguous context within a URL"},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(render(c.src), c.want) << c.src;
}

TEST(TemplateEscape, AFailingCalleeNamesItsOwnText) {
  TemplateSet set;
  // Parsing succeeds although "b.html" is not in the set yet, so texts can be added in either
  // order.
  ASSERT_TRUE(set.parse("a.html", "<p>{{template \"b.html\"}}</p>"));
  // This parses too: the stray quote is a fault of the HTML, not of the template syntax, and shows
  // up at the lookup below.
  ASSERT_TRUE(set.parse("b.html", "\n<p title=x\"y>"));
  // Looking up the caller also analyses what it calls, so the fault in "b.html" makes "a.html"
  // unavailable.
  auto r = set.lookup("a.html");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "template: b.html:2: \"\\\"\" in unquoted attr: \"x\\\"y\"");
}

}  // namespace
}  // namespace tally::tmpl
