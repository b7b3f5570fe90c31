/*
 * Pins the text that formatPrintf, sprint and sprintln produce. The printf table pairs a format
 * and its arguments with the complete expected string, grouped by kind of argument, and ends with
 * mismatches, which come back as marks inside the text. The print test gives one argument list to
 * both other functions, so their rules for blanks can be compared.
 */
#include "template/template_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tally::tmpl {
namespace {

struct Case {
  const char* format;
  // The length matters as much as the types: an argument left over is listed in an EXTRA mark at
  // the end, and a verb without one writes MISSING.
  std::vector<Value> args;
  const char* want;
};

// Width counts the sign, precision only digits: %6.3d of -7 makes -007 and pads it to six, while
// %.0d of zero writes nothing. For texts %.2s counts characters, so both bytes of the accented
// letter stay. A verb that does not suit its argument still uses it up, so the verbs after it keep
// their own.
TEST(TemplateFormat, Printf) {
  // clang-format off
  const Case cases[] = {
      // integers
      {"%d|%5d|%-5d|%05d|%+d|% d", {42, 42, 42, -42, 5, 5}, "42|   42|42   |-0042|+5| 5"},
      {"%x %X %#x %o %#o %O %b %#b", {255, 255, 255, 8, 8, 8, 5, 5},
       "ff FF 0xff 10 010 0o10 101 0b101"},
      {"%.3d|%6.3d|%.0d", {7, -7, 0}, "007|  -007|"},
      {"%c%c %q %q %q %U", {72, 0xE9, 'x', '\'', '"', 0x1F600}, "H\xC3\xA9 'x' '\\'' '\"' U+1F600"},
      {"%v", {Value(static_cast<std::int64_t>(INT64_MIN))}, "-9223372036854775808"},
      // texts
      {"%s|%8s|%-8s|%.2s|%v", {"abc", "abc", "abc", "h\xC3\xA9llo", "v"},
       "abc|     abc|abc     |h\xC3\xA9|v"},
      {"%q %#q %#q", {"a\"b\n", "ab", "a`b"}, "\"a\\\"b\\n\" `ab` \"a`b\""},
      {"%x % x %#x %X", {"hi", "hi", "hi", "\xFF"}, "6869 68 69 0x6869 FF"},
      {"%05s", {"ab"}, "000ab"},
      // floats
      {"%v %v %v %v %v", {1.0, 1e6, 100000.0, 1e-5, 0.000123}, "1 1e+06 100000 1e-05 0.000123"},
      {"%g %G %g", {1e6, 1e-7, 123456.0}, "1e+06 1E-07 123456"},
      {"%f|%.2f|%8.3f|%-8.1f|%+.1f|%e|%E|%.3g", {3.14159, 3.14159, 3.14159, 2.5, 2.0, 1234.5678,
                                                 1234.5678, 1234.5678},
       "3.141590|3.14|   3.142|2.5     |+2.0|1.234568e+03|1.234568E+03|1.23e+03"},
      {"%08.2f|%v|%v|%v", {-3.5, std::nan(""), INFINITY, -INFINITY}, "-0003.50|NaN|+Inf|-Inf"},
      // other kinds
      {"%t %v %v %s", {true, false, Value::null(), Value()}, "true false <nil> <no value>"},
      {"%T %T %T %T %T %T %T", {1, "s", 1.5, true, Value::null(), Value(Value::List{}),
                                Value(Value::Map{})},
       "int string float64 bool nil list map"},
      {"%v %d %s", {Value(Value::List{1, "a"}), Value(Value::List{1, 2}),
                    Value(Value::Map{{"k", "v"}, {"a", "b"}})},
       "[1 a] [1 2] map[a:b k:v]"},
      // mismatches
      {"%d|%s|%t|%f|%x|%d", {"x", 5, 1, 1, true, Value::null()},
       "%!d(string=x)|%!s(int=5)|%!t(int=1)|%!f(int=1)|%!x(bool=true)|%!d(<nil>)"},
      {"%d %d", {1}, "1 %!d(MISSING)"},
      {"%d", {1, 2, "a"}, "1%!(EXTRA int=2, string=a)"},
      {"100%% done%", {}, "100% done%!(NOVERB)"},
      {"%\xC3\xA9", {1}, "%!\xC3\xA9(int=1)"},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(formatPrintf(c.format, c.args), c.want) << c.format;
}

// sprint puts a blank only where neither neighbour is a text: 2, a, b and 3 join as 2ab3, but 3
// and the list stay apart.
TEST(TemplateFormat, PrintPutsBlanksBetweenOperandsThatAreNotTexts) {
  const std::vector<Value> args{1, 2, "a", "b", 3, Value(Value::List{1}), 2.5};
  EXPECT_EQ(sprint(args), "1 2ab3 [1] 2.5");
  EXPECT_EQ(sprintln(args), "1 2 a b 3 [1] 2.5\n");
  EXPECT_EQ(sprint({}), "");
  EXPECT_EQ(sprintln({}), "\n");
}

}  // namespace
}  // namespace tally::tmpl
