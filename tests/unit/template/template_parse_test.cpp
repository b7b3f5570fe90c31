/*
 * Holds parseTemplate to its exact error texts, its nesting bound and the shape of what it
 * returns. The error tests pass a source through a helper that turns either outcome into one
 * string, so success and failure are checked by the same comparison. A message has the form
 * "template: name:line: cause", and the tests pin all three parts. The last two tests look at the
 * parsed result instead: which pieces go to the main template, which to the definitions, and what
 * counts as an empty list.
 */
#include "template/template_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace tally::tmpl {
namespace {

// Gives the error text, or the word "parsed" on success. A source that wrongly parses then shows
// up as "parsed" against the wanted message, and the nesting test can ask for success in the same
// way.
std::string parseError(std::string_view src, std::string_view name = "t") {
  auto r = parseTemplate(name, src);
  return r ? "parsed" : r.error().text;
}

// Both members are C strings, so a source ends at its first NUL; one with a NUL inside would need
// an explicit length.
struct Case {
  const char* src;
  const char* want;
};

TEST(TemplateParse, ErrorsNameTheTemplateTheLineAndTheCause) {
  const Case cases[] = {
      {"{{ } }}", "template: t:1: unexpected \"}\" in operand"},
      {"var a = {{ {b: 1} }};", "template: t:1: unexpected \"{\" in operand"},
      {"a\n\n{{.X", "template: t:3: unclosed action"},
      {"{{if true}}x", "template: t:1: unexpected EOF"},
      {"{{range .}}\n{{else}}\nx", "template: t:3: unexpected EOF"},
      {"{{end}}", "template: t:1: unexpected {{end}}"},
      {"{{else}}", "template: t:1: unexpected {{else}}"},
      {"{{if 1}}{{else}}{{else}}{{end}}", "template: t:1: unexpected {{else}}"},
      {"{{end 1}}", "template: t:1: unexpected {{end}}"},
      {"{{if 1}}{{end 1}}", "template: t:1: unexpected \"1\" in end"},
      {"{{foo}}", "template: t:1: function \"foo\" not defined"},
      {"{{call .}}", "template: t:1: function \"call\" not defined"},
      {"{{$x}}", "template: t:1: undefined variable \"$x\""},
      {"{{$x = 1}}", "template: t:1: undefined variable \"$x\""},
      {"{{with $x := 1}}{{end}}{{$x}}", "template: t:1: undefined variable \"$x\""},
      {"{{if 1}}{{$y := 2}}{{end}}{{$y}}", "template: t:1: undefined variable \"$y\""},
      {"{{$a := 1}}{{define \"d\"}}{{$a}}{{end}}", "template: t:1: undefined variable \"$a\""},
      {"{{\"abc}}", "template: t:1: unterminated quoted string"},
      {"{{\"a\nb\"}}", "template: t:1: unterminated quoted string"},
      {"{{`abc}}", "template: t:1: unterminated raw quoted string"},
      {"{{'a}}", "template: t:1: unterminated character constant"},
      {"{{'ab'}}", "template: t:1: malformed character constant: 'ab'"},
      {"{{\"\\q\"}}", "template: t:1: bad escape in quoted text \"\\q\""},
      {"{{\"\\'\"}}", "template: t:1: bad escape in quoted text \"\\'\""},
      {"{{\"\\x4\"}}", "template: t:1: bad escape in quoted text \"\\x4\""},
      {"{{\"\\ud800\"}}", "template: t:1: bad escape in quoted text \"\\ud800\""},
      {"{{/* x }}", "template: t:1: unclosed comment"},
      {"{{/* x */ }}", "template: t:1: comment ends before closing delimiter"},
      {"{{1x}}", "template: t:1: bad number syntax: \"1x\""},
      {"{{0x}}", "template: t:1: bad number syntax: \"0x\""},
      {"{{1__0}}", "template: t:1: bad number syntax: \"1__0\""},
      {"{{09}}", "template: t:1: bad number syntax: \"09\""},
      {"{{1i}}", "template: t:1: bad number syntax: \"1i\""},
      {"{{0x1p3}}", "template: t:1: bad number syntax: \"0x1p3\""},
      {"{{0xFFFFFFFFFFFFFFFFFF}}", "template: t:1: bad number syntax: \"0xFFFFFFFFFFFFFFFFFF\""},
      {"{{(1}}", "template: t:1: unclosed left paren"},
      {"{{1)}}", "template: t:1: unexpected right paren"},
      {"{{()}}", "template: t:1: missing value for parenthesized pipeline"},
      {"{{break}}", "template: t:1: {{break}} outside {{range}}"},
      {"{{range .}}{{else}}{{continue}}{{end}}", "template: t:1: {{continue}} outside {{range}}"},
      {"{{range .}}{{define \"d\"}}{{end}}{{end}}", "template: t:1: unexpected {{define}}"},
      {"{{range .}}{{block \"b\" .}}{{break}}{{end}}{{end}}",
       "template: t:1: {{break}} outside {{range}}"},
      {"{{range .}}{{break 1}}{{end}}", "template: t:1: unexpected \"1\" in {{break}}"},
      {"{{. | 1}}", "template: t:1: non executable command in pipeline stage 2"},
      {"{{len . | \"x\"}}", "template: t:1: non executable command in pipeline stage 2"},
      {"{{. | }}", "template: t:1: missing command after \"|\""},
      {"{{}}", "template: t:1: missing value for command"},
      {"{{- -}}", "template: t:1: missing value for command"},
      {"{{if}}{{end}}", "template: t:1: missing value for if"},
      {"{{template .X}}", "template: t:1: unexpected \".X\" in template clause"},
      {"{{template}}", "template: t:1: unexpected \"}}\" in template clause"},
      {"{{block}}", "template: t:1: unexpected \"}}\" in block clause"},
      {"{{define \"a\"}}{{define \"b\"}}{{end}}{{end}}", "template: t:1: unexpected {{define}}"},
      {"{{if 1}}{{define \"a\"}}{{end}}{{end}}", "template: t:1: unexpected {{define}}"},
      {"{{define 1}}{{end}}", "template: t:1: unexpected \"1\" in define clause"},
      {"{{define \"a\" 1}}{{end}}", "template: t:1: unexpected \"1\" in define clause"},
      {"{{define \"a\"}}x", "template: t:1: unexpected EOF"},
      {"{{define \"a\"}}{{else}}{{end}}", "template: t:1: unexpected {{else}}"},
      {"{{$a, $b := 1}}", "template: t:1: too many declarations in command"},
      {"{{range $a, $b, $c := .}}{{end}}", "template: t:1: too many declarations in range"},
      {"{{.X\"a\"}}", "template: t:1: unexpected \"\\\"a\\\"\" in operand"},
      {"{{\"x\".Y}}", "template: t:1: unexpected .Y after term \"x\""},
      {"{{len.Y}}", "template: t:1: unexpected .Y after term len"},
      {"{{\x01}}", "template: t:1: bad character U+0001"},
      {"{{.X \xC3\xA9}}", "template: t:1: bad character U+00E9"},
      {"{{if 1 2 | end}}", "template: t:1: unexpected \"end\" in operand"},
      {"a\r\n{{else}}", "template: t:2: unexpected {{else}}"},
      {"{{.X\n|\nfoo}}", "template: t:3: function \"foo\" not defined"},
  };
  // Streaming the source into the failure message tells which entry failed, since all of them
  // share this one line.
  for (const Case& c : cases) EXPECT_EQ(parseError(c.src), c.want) << c.src;
}

TEST(TemplateParse, AScriptWithBracesThatAreNoTemplateSyntaxFails) {
  // The first two lines hold no delimiter and pass as text, so the count reaches 3 at the doubled
  // brace. The lone "}" is then met where an operand is due. The name given to parseTemplate
  // appears in the message as it stands.
  EXPECT_EQ(parseError("let a = 1;\nlet b = 2;\nif (a) {{ } }}", "app.js"),
            "template: app.js:3: unexpected \"}\" in operand");
}

TEST(TemplateParse, AnErrorInADefinitionNamesTheTextItCameFrom) {
  EXPECT_EQ(parseError("{{define \"d\"}}\n{{foo}}{{end}}", "f.html"),
            "template: f.html:2: function \"foo\" not defined");
}

// Puts `depth` openings before `inner` and as many closings after it: depth 2 with "(", "1" and
// ")" gives "((1))". Depth 0 would give `inner` alone.
std::string nested(int depth, const char* open, const char* inner, const char* close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(TemplateParse, NestingIsBounded) {
  // Exactly kMaxParseDepth levels still parse and one more fails, which pins the bound on both
  // sides. The message spells out 100, so a change of the constant has to be followed in these
  // texts.
  EXPECT_EQ(parseError(nested(kMaxParseDepth, "{{if 1}}", "x", "{{end}}")), "parsed");
  EXPECT_EQ(parseError(nested(kMaxParseDepth + 1, "{{if 1}}", "x", "{{end}}")),
            "template: t:1: exceeded maximum nesting depth of 100");
  // The delimiters are added outside nested(), so there is one action and only the parentheses add
  // levels.
  EXPECT_EQ(parseError("{{" + nested(kMaxParseDepth, "(", "1", ")") + "}}"), "parsed");
  EXPECT_EQ(parseError("{{" + nested(kMaxParseDepth + 1, "(", "1", ")") + "}}"),
            "template: t:1: exceeded maximum nesting depth of 100");
  // 100 levels of {{with}} and one parenthesis make 101. Either kind alone would pass, so this
  // fails only because both draw on the same count.
  EXPECT_EQ(parseError(nested(kMaxParseDepth, "{{with 1}}", "{{(1)}}", "{{end}}")),
            "template: t:1: exceeded maximum nesting depth of 100");
}

TEST(TemplateParse, DefinitionsComeOutInOrderAndLeaveTheirTextOutOfTheMain) {
  // The text holds both ways to define a template: {{define}} leaves nothing behind in the main
  // template, while {{block}} defines "y" and also leaves a call of it at that place.
  auto r = parseTemplate("page", "a{{define \"x\"}}X{{end}}b{{block \"y\" .}}Y{{end}}c");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->defined.size(), 2u);
  EXPECT_EQ(r->defined[0].name, "x");
  EXPECT_EQ(r->defined[1].name, "y");
  // A definition carries the name of the text it was parsed from beside its own name.
  EXPECT_EQ(r->defined[1].parseName, "page");
  // a, b, the call of y, c: the text around the definition of x merges.
  ASSERT_EQ(r->main.root.size(), 3u);
  EXPECT_EQ(r->main.root[0].text, "ab");
  EXPECT_EQ(r->main.root[1].kind, Node::Kind::templateAction);
  EXPECT_EQ(r->main.root[2].text, "c");
}

TEST(TemplateParse, EmptyListsAreThoseOfWhiteSpaceOnly) {
  // A comment leaves nothing that counts as content, so white space around one is still an empty
  // list. An action such as {{1}} does count, even with no text beside it.
  auto blank = parseTemplate("t", " \n\t{{/* c */}} ");
  auto text = parseTemplate("t", " x ");
  auto action = parseTemplate("t", "{{1}}");
  // The three results are dereferenced below, so the test has to stop here if one of them did not
  // parse.
  ASSERT_TRUE(blank && text && action);
  EXPECT_TRUE(isEmptyList(blank->main.root));
  EXPECT_FALSE(isEmptyList(text->main.root));
  EXPECT_FALSE(isEmptyList(action->main.root));
}

}  // namespace
}  // namespace tally::tmpl
