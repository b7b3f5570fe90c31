/*
 * Runs short templates and compares what they print, or how they fail, with exact strings:
 * literals, control structures, builtins, access to the caller's data and run-time errors. Each
 * table goes through render(), which joins output and error into one string. The output has passed
 * the HTML escaper as well, so an expected "+" reads &#43; and a quote &#34;.
 */
#include "template/template_exec.h"

#include <gtest/gtest.h>

#include <string>

#include "template_render.h"

namespace tally::tmpl {
namespace {

// The output of `src` run as the template "t" on `data`; after an
// execution error the output so far, "|", and the error.
std::string render(std::string_view src, const Value& data = Value(Value::Map{})) {
  const Rendered r = renderTemplate(src, data);
  if (r.parseError) return "parse error: " + *r.parseError;
  // Keeps the output written before the failure, so a case can check where execution stopped:
  // "ab{{len 3}}cd" gives "ab|" and the error. A bar alone does not mean an error, as some sources
  // print one themselves.
  return r.execError ? r.out + "|" + *r.execError : r.out;
}

// Data is not part of a case: the tables run on an empty map, except in DataFromTheCaller, which
// passes one value for its whole table.
struct Case {
  const char* src;
  const char* want;
};

// "{{- " trims only with a blank after the dash, so {{-1}} is a number: in "a {{-1}} {{- -1 -}} b"
// the second action eats the blanks on both sides, giving "a -1-1b". An integer too large for 64
// bits becomes a float, while the smallest one stays whole. A missing key prints nothing by itself
// but <no value> through print. The expected string after \xA9 is split in two because C++ would
// read the following A as another hex digit.
TEST(TemplateExec, LiteralsTrimMarkersAndComments) {
  // clang-format off
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a  {{- \" b \" -}}  c", "a b c"},
      {"a {{-1}} {{- -1 -}} b", "a -1-1b"},
      {"x \n {{- /* c */ -}} \n y", "xy"},
      {"{{/* a\ncomment */}}z", "z"},
      {"{{\"a\\tb\\x41\\u00e9\\101\\U0001F600\"}}", "a\tbA\xC3\xA9" "A\xF0\x9F\x98\x80"},
      {"{{`raw\\n`}}", "raw\\n"},
      {"{{'a'}} {{'\\n'}} {{'\xC3\xA9'}}", "97 10 233"},
      {"{{0x1F}} {{0o17}} {{017}} {{0b101}} {{1_000}} {{-5}} {{+5}}", "31 15 15 5 1000 -5 5"},
      {"{{1.5}} {{1e3}} {{.5}} {{123456.5}} {{1e-5}} {{-0.25}}",
       "1.5 1000 0.5 123456.5 1e-05 -0.25"},
      {"{{1e6}} {{1234567.0}}", "1e&#43;06 1.234567e&#43;06"},
      {"{{99999999999999999999}} {{-9223372036854775808}}", "1e&#43;20 -9223372036854775808"},
      {"{{true}} {{false}} {{print nil}}", "true false &lt;nil&gt;"},
      {"{{.}} {{$}}", "map[] map[]"},
      {"{{.Missing}}|{{print .Missing}}", "|&lt;no value&gt;"},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(render(c.src), c.want) << c.src;
}

// ":=" declares a variable that lasts until the enclosing end, while "=" changes the existing one.
// So $x set to 2 within an if is still 2 afterwards ("52"), but one declared anew within a with
// leaves the outer value at 1 ("71").
TEST(TemplateExec, ControlStructuresAndVariables) {
  // With "range 5", 0 is printed, 1 skipped by continue, 2 printed, and 3 ends the loop: "02". A
  // break leaves the inner loop only, hence "0;0;". In a called template both dot and $ are the
  // argument, or nil, printed as nothing, if none is given. The recursive case ends because the
  // inner call passes false.
  const Case cases[] = {
      {"{{if 0}}a{{else if \"\"}}b{{else if 1}}c{{else}}d{{end}}", "c"},
      {"{{if .Missing}}y{{else}}n{{end}}", "n"},
      {"{{if .}}full{{else}}empty{{end}}", "empty"},
      {"{{with \"x\"}}{{.}}{{end}}", "x"},
      {"{{with \"\"}}a{{else}}b{{end}}", "b"},
      {"{{with 0}}a{{else with 2}}{{.}}{{end}}", "2"},
      {"{{with $x := \"v\"}}{{$x}}{{.}}{{end}}", "vv"},
      {"{{if $x := 3}}{{$x}}{{else}}{{$x}}{{end}}", "3"},
      {"{{$x := 1}}{{if true}}{{$x = 2}}{{$y := 5}}{{$y}}{{end}}{{$x}}", "52"},
      {"{{$x := 1}}{{with 7}}{{$x := .}}{{$x}}{{end}}{{$x}}", "71"},
      {"{{range 3}}{{.}}{{end}}", "012"},
      {"{{range $i := 2}}{{$i}}{{end}}", "01"},
      {"{{range 0}}x{{else}}none{{end}}", "none"},
      {"{{range .Missing}}x{{else}}none{{end}}", "none"},
      {"{{range 5}}{{if eq . 3}}{{break}}{{end}}{{if eq . 1}}{{continue}}{{end}}{{.}}{{end}}",
       "02"},
      {"{{range 2}}{{range 3}}{{if eq . 1}}{{break}}{{end}}{{.}}{{end}};{{end}}", "0;0;"},
      {"{{define \"x\"}}[{{.}}]{{end}}{{template \"x\" 5}}{{template \"x\"}}", "[5][]"},
      {"{{define \"x\"}}{{$}}{{end}}{{$v := 1}}{{template \"x\" \"d\"}}", "d"},
      {"{{block \"b\" \"v\"}}({{.}}){{end}}", "(v)"},
      {"{{define \"r\"}}{{if .}}({{template \"r\" false}}){{end}}{{end}}{{template \"r\" true}}",
       "()"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.src), c.want) << c.src;
}

// A piped value becomes the last argument of the next command: "a" | print "b" gives "ba", and
// print "c" then gives "cba". "and" and "or" return the deciding argument itself, not a boolean,
// and stop there; the index past the end of "ab" would otherwise fail the case.
TEST(TemplateExec, PipelinesAndBuiltins) {
  // print puts a blank between two operands only if neither is a string: 1 2 "a" "b" 3 gives "1
  // 2ab3". Strings are measured and indexed in bytes, so the two-byte letter makes a length of 6.
  // "eq" with more arguments asks whether the first equals one of the others. The html builtin's
  // result is escaped again on output, hence &amp;lt;.
  const Case cases[] = {
      {"{{(len \"abc\")}} {{printf \"%d\" (len \"ab\")}}", "3 2"},
      {"{{\"abc\" | len}} {{\"x\" | printf \"%s-%s\" \"y\"}}", "3 y-x"},
      {"{{\"a\" | print \"b\" | print \"c\"}}", "cba"},
      {"{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" \"z\"}} [{{or 0 \"\"}}]", "0 2 z []"},
      {"{{or 1 (index \"ab\" 5)}} {{and 0 (index \"ab\" 5)}}", "1 0"},
      {"{{not 0}} {{not \"x\"}}", "true false"},
      {"{{len \"h\xC3\xA9llo\"}} {{len .}}", "6 0"},
      {"{{index \"abc\" 1}} {{index \"abc\"}} {{index . \"k\"}}", "98 abc "},
      {"{{slice \"abcdef\" 1 3}} {{slice \"abc\" 1}} {{slice \"abc\"}} [{{slice \"abc\" 3}}]",
       "bc bc abc []"},
      {"{{print 1 2 \"a\" \"b\" 3}}|{{print}}|{{print 1.5 true}}", "1 2ab3||1.5 true"},
      {"{{println 1 \"a\"}}", "1 a\n"},
      {"{{eq 1 1}} {{eq 1 2 1}} {{eq \"a\" \"b\"}} {{eq nil nil}} {{eq .Missing nil}} {{eq 1 nil}}",
       "true true false true true false"},
      {"{{ne \"a\" \"b\"}} {{lt 1 2}} {{le 2 2}} {{gt 1.5 2.5}} {{ge \"b\" \"a\"}} "
       "{{lt \"b\" \"a\"}}",
       "true true true false true false"},
      {"{{js \"a'b<\"}}", "a\\&#39;b\\u003C"},
      {"{{urlquery \"a b&c\"}}", "a&#43;b%26c"},
      {"{{html \"<a>\"}}", "&amp;lt;a&amp;gt;"},
      {"{{printf \"%5.2f|%-3d|%q\" 3.14159 7 \"a\"}}", " 3.14|7  |&#34;a&#34;"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.src), c.want) << c.src;
}

TEST(TemplateExec, DataFromTheCaller) {
  // Key "b" is listed before "a" so that the expected "a=1;b=2;" shows that range visits a map by
  // key. "n" is present but null, which differs from a missing key: print gives <nil> for it, not
  // <no value>.
  const Value data(Value::Map{
      {"list", Value(Value::List{1, 2, 3})},
      {"m", Value(Value::Map{{"b", 2}, {"a", 1}})},
      {"s", "x<y"},
      {"n", Value::null()},
      {"f", 2.5},
  });
  // Inside range and with, dot is the element or the chosen value, so $.s is the way back to the
  // caller's data. Assigning to a variable declared before the loop outlives it: $x ends as 3, the
  // last element.
  const Case cases[] = {
      {"{{range .list}}{{.}},{{end}}", "1,2,3,"},
      {"{{range $k, $v := .m}}{{$k}}={{$v}};{{end}}", "a=1;b=2;"},
      {"{{range .m}}{{.}}{{end}}", "12"},
      {"{{range $i, $e := .list}}{{$i}}:{{$e}} {{end}}", "0:1 1:2 2:3 "},
      {"{{len .list}} {{index .list 2}} {{index .m \"b\"}} {{.m.a}} {{slice .list 1 2}}",
       "3 3 2 1 [2]"},
      {"{{range .n}}x{{else}}empty{{end}} {{.n}}|{{print .n}}", "empty |&lt;nil&gt;"},
      {"{{.s}} {{.f}} {{printf \"%T %T %T\" .list .m .f}}", "x&lt;y 2.5 list map float64"},
      {"{{range .list}}{{$.s}}{{end}}", "x&lt;yx&lt;yx&lt;y"},
      {"{{$x := 0}}{{range .list}}{{$x = .}}{{end}}{{$x}}", "3"},
      {"{{with .m}}{{.a}}{{end}}", "1"},
      {"{{$m := .m}}{{$m.b}}", "2"},
      {"{{(index .list 0)}} {{(.m).b}}", "1 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.src, data), c.want) << c.src;
}

TEST(TemplateExec, ErrorsStopTheOutputAndNameThePlace) {
  // clang-format off
  const Case cases[] = {
      {"ab{{len 3}}cd",
       "ab|template: t:1: executing \"t\" at <len 3>: error calling len: len of type int"},
      {"a\n{{nil}}", "a\n|template: t:2: executing \"t\" at <nil>: nil is not a command"},
      {"{{index \"ab\" 5}}",
       "|template: t:1: executing \"t\" at <index \"ab\" 5>: error calling index: "
       "index out of range: 5"},
      {"{{index . 1}}",
       "|template: t:1: executing \"t\" at <index . 1>: error calling index: "
       "value has type int; should be string"},
      {"{{eq 1 \"a\"}}",
       "|template: t:1: executing \"t\" at <eq 1 \"a\">: error calling eq: "
       "incompatible types for comparison"},
      {"{{eq 1 1.0}}",
       "|template: t:1: executing \"t\" at <eq 1 1.0>: error calling eq: "
       "incompatible types for comparison"},
      {"{{eq . .}}",
       "|template: t:1: executing \"t\" at <eq . .>: error calling eq: non-comparable type"},
      {"{{lt true false}}",
       "|template: t:1: executing \"t\" at <lt true false>: error calling lt: "
       "invalid type for comparison"},
      {"{{eq 1}}",
       "|template: t:1: executing \"t\" at <eq 1>: error calling eq: "
       "missing argument for comparison"},
      {"{{.A.B}}", "|template: t:1: executing \"t\" at <.A.B>: nil value evaluating .B"},
      {"{{\"x\" | len | .A}}",
       "|template: t:1: executing \"t\" at <.A>: can't give argument to non-function .A"},
      {"{{1 2}}", "|template: t:1: executing \"t\" at <1>: can't give argument to non-function 1"},
      {"{{printf 1}}",
       "|template: t:1: executing \"t\" at <printf 1>: error calling printf: "
       "wrong type for value; expected string; got int"},
      {"{{not}}",
       "|template: t:1: executing \"t\" at <not>: error calling not: "
       "wrong number of args for not: want 1 got 0"},
      {"{{and}}", "|template: t:1: executing \"t\" at <and>: "
                  "wrong number of args for and: want at least 1 got 0"},
      {"{{slice \"abc\" 2 1}}",
       "|template: t:1: executing \"t\" at <slice \"abc\" 2 1>: error calling slice: "
       "invalid slice index: 2 > 1"},
      {"{{slice \"abc\" 1 2 3}}",
       "|template: t:1: executing \"t\" at <slice \"abc\" 1 2 3>: error calling slice: "
       "cannot 3-index slice a string"},
      {"{{range true}}{{end}}",
       "|template: t:1: executing \"t\" at <true>: range can't iterate over true"},
      {"{{range $i, $e := 3}}{{end}}",
       "|template: t:1: executing \"t\" at <$i, $e := 3>: "
       "can't use two variables to range over an integer"},
      {"{{define \"d\"}}\n\n{{.X}}{{end}}{{template \"d\" 1}}",
       "\n\n|template: t:3: executing \"d\" at <.X>: can't evaluate field X in type int"},
      {"{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\"}}",
       "|template: t:1: executing \"r\" at <{{template \"r\"}}>: "
       "exceeded maximum template depth (200)"},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(render(c.src), c.want) << c.src;
}

}  // namespace
}  // namespace tally::tmpl
