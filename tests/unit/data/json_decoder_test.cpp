/*
 * Checks how JSON text is decoded into records, by the outcome the decoder reports and by what it
 * leaves in the members. Most cases are rows of a table: one parameterised test decodes each body
 * into a new task and compares both results with the row. The tables separate a well-formed object
 * with an unsuitable value, which fails but still fills the other members, from malformed text or
 * a value that is no object, which fails and fills nothing. Single tests then cover other records,
 * keys that differ only in case, and the limits on nesting and size.
 */
#include "data/json_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "data/json_scanner.h"

namespace tally::data {
namespace {

// Every member of a record as one line, for one-line comparisons.
template <class R>
std::string show(R& record) {
  std::string out;
  forEachField(record, [&](const char* key, auto& member) {
    // The separator depends on what is already written, so the first member gets none and the line
    // has no blank at either end.
    out += out.empty() ? "" : " ";
    out += key;
    out += '=';
    // The choice must be made at compile time, since std::to_string takes no string and the
    // untaken branch would not compile. The quotes make an empty text visible, and a zero byte
    // inside it is kept and compared.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, std::string>)
      out += '"' + member + '"';
    else out += std::to_string(member);
  });
  return out;
}

struct TaskCase {
  const char* name;
  // Handed to the decoder byte for byte. In IllFormedBytes the five bytes ff, c3, ed, a0 and 80
  // fit no UTF-8 sequence, and each becomes a replacement character of its own.
  std::string body;
  bool ok;
  // The members expected after decoding, also where `ok` is false. Escapes builds its text with an
  // explicit length of 19, because a plain literal would end before the zero byte that closes it.
  task filled;

  // GoogleTest finds this by argument-dependent lookup and prints the name when a case fails;
  // without it the report would show the raw bytes of the struct.
  friend void PrintTo(const TaskCase& c, std::ostream* os) { *os << c.name; }
};

class DecodeTaskTest : public ::testing::TestWithParam<TaskCase> {};

TEST_P(DecodeTaskTest, FillsAndReports) {
  const TaskCase& c = GetParam();
  // New for each case, so a member the body does not set has to show its initial value, zero or
  // empty.
  task t;
  const auto result = decodeJson(c.body, t);
  // The error text is read only when there is no value, and is printed only if the outcome is not
  // the expected one.
  EXPECT_EQ(result.has_value(), c.ok) << (result ? "" : result.error().text);
  task expected = c.filled;
  // Compared after a failure too. FractionForInteger refuses 2.0 for points, yet expects tid=3
  // from the key after it: a refused value does not stop the decoding.
  EXPECT_EQ(show(t), show(expected));
}

// GoogleTest makes this the last part of the test's name, so it must be unique within its group
// and hold only letters and digits.
const auto caseName = [](const auto& info) { return std::string(info.param.name); };

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Accepted, DecodeTaskTest,
    ::testing::Values(
        TaskCase{"FullObject", R"({"tid":1,"name":"Run","points":10})", true, {1, "Run", 10}},
        TaskCase{"BlanksAround", " \t\r\n{ \"name\" :\t\"Run\" ,\r\n\"points\" : 3 }\n", true,
                 {0, "Run", 3}},
        TaskCase{"EmptyObject", "{}", true, {}},
        TaskCase{"Null", "null", true, {}},
        TaskCase{"NullThenAnything", "  null}{x", true, {}},
        TaskCase{"TextAfterObjectIgnored", R"({"name":"a"} trailing {"oops)", true, {0, "a", 0}},
        TaskCase{"SecondObjectIgnored", R"({"name":"a"}{"name":"b"})", true, {0, "a", 0}},
        TaskCase{"UnknownKeysPassedOver",
                 R"({"x":{"y":[1,2,{"z":null}],"q":"}"},"name":"a","w":[],"v":"s\"]",)"
                 R"("u":true,"t":-1.5e3,"s":{},"r":false,"p":null})",
                 true, {0, "a", 0}},
        TaskCase{"KeyTwiceLaterStands", R"({"name":"a","name":"b","points":1,"points":2})", true,
                 {0, "b", 2}},
        TaskCase{"NullLeavesMember", R"({"points":5,"points":null,"name":"a","name":null})", true,
                 {0, "a", 5}},
        TaskCase{"KeysWithoutRegardToCase", R"({"TID":2,"Name":"a","pOINTS":3})", true,
                 {2, "a", 3}},
        TaskCase{"LongSFoldsToS", "{\"point\xc5\xbf\":4,\"point\\u017f\":5}", true, {0, "", 5}},
        TaskCase{"EscapedKey", R"({"n\u0061me":"a"})", true, {0, "a", 0}},
        TaskCase{"Escapes", R"({"name":"\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00\u0000"})",
                 true,
                 {0, std::string("\"\\/\b\f\n\r\tA\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\0", 19),
                  0}},
        TaskCase{"RawUtf8Kept", "{\"name\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\x7f\"}", true,
                 {0, "caf\xc3\xa9 \xf0\x9f\x98\x80\x7f", 0}},
        TaskCase{"LoneHighSurrogate", R"({"name":"a\ud800b"})", true, {0, "a\xef\xbf\xbd" "b", 0}},
        TaskCase{"LoneLowSurrogate", R"({"name":"\udc00"})", true, {0, "\xef\xbf\xbd", 0}},
        TaskCase{"HighSurrogateBeforeOtherEscape", R"({"name":"\ud800\u0041"})", true,
                 {0, "\xef\xbf\xbd" "A", 0}},
        TaskCase{"HighSurrogateTwice", R"({"name":"\ud800\ud83d\ude00"})", true,
                 {0, "\xef\xbf\xbd\xf0\x9f\x98\x80", 0}},
        TaskCase{"IllFormedBytes", "{\"name\":\"a\xff\xc3\xed\xa0\x80z\"}", true,
                 {0, "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz", 0}},
        TaskCase{"IntegerRange", R"({"tid":-9223372036854775808,"points":9223372036854775807})",
                 true, {INT64_MIN, "", INT64_MAX}},
        TaskCase{"NegativeZero", R"({"points":-0})", true, {}}),
    caseName);
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Refused, DecodeTaskTest,
    ::testing::Values(
        TaskCase{"StringForInteger", R"({"name":"a","points":"5"})", false, {0, "a", 0}},
        TaskCase{"FractionForInteger", R"({"name":"a","points":2.0,"tid":3})", false,
                 {3, "a", 0}},
        TaskCase{"ExponentForInteger", R"({"points":1e3,"name":"a"})", false, {0, "a", 0}},
        TaskCase{"HalfForInteger", R"({"points":1.5})", false, {}},
        TaskCase{"AboveRange", R"({"points":9223372036854775808,"tid":1})", false, {1, "", 0}},
        TaskCase{"BelowRange", R"({"points":-9223372036854775809})", false, {}},
        TaskCase{"NumberForText", R"({"name":5,"points":1})", false, {0, "", 1}},
        TaskCase{"TrueForText", R"({"name":true})", false, {}},
        TaskCase{"FalseForInteger", R"({"points":false})", false, {}},
        TaskCase{"ObjectForText", R"({"name":{"name":"a"},"tid":1})", false, {1, "", 0}},
        TaskCase{"ArrayForInteger", R"({"points":[1],"tid":1})", false, {1, "", 0}},
        TaskCase{"LaterAcceptedValueStands", R"({"points":"x","name":"b","points":7})", false,
                 {0, "b", 7}},
        TaskCase{"RefusedRepeatKeepsEarlier", R"({"points":5,"points":"x"})", false, {0, "", 5}}),
    caseName);
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Malformed, DecodeTaskTest,
    ::testing::Values(
        TaskCase{"Empty", "", false, {}},
        TaskCase{"BlanksOnly", " \t\r\n", false, {}},
        TaskCase{"ByteOrderMark", "\xef\xbb\xbf{\"name\":\"a\"}", false, {}},
        TaskCase{"EndsInsideObject", R"({"name":"a","points":1)", false, {}},
        TaskCase{"EndsAfterComma", R"({"name":"a",)", false, {}},
        TaskCase{"EndsInsideString", R"({"name":"a)", false, {}},
        TaskCase{"EndsInsideNumber", R"({"points":1)", false, {}},
        TaskCase{"LeadingZero", R"({"name":"a","points":01})", false, {}},
        TaskCase{"RawControlInString", "{\"name\":\"a\x01\"}", false, {}},
        TaskCase{"RawLineFeedInString", "{\"name\":\"a\nb\"}", false, {}},
        TaskCase{"UnknownEscape", R"({"name":"a\x41"})", false, {}},
        TaskCase{"ShortUnicodeEscape", R"({"name":"\u12"})", false, {}},
        TaskCase{"TrailingComma", R"({"name":"a",})", false, {}},
        TaskCase{"SingleQuotes", R"({'name':'a'})", false, {}},
        TaskCase{"MissingColon", R"({"name" "a"})", false, {}},
        TaskCase{"WrongCloser", R"({"name":"a"])", false, {}},
        TaskCase{"UnquotedKey", R"({name:"a"})", false, {}},
        TaskCase{"MinusAlone", R"({"name":"a","points":-})", false, {}},
        TaskCase{"DotWithoutDigits", R"({"name":"a","points":1.})", false, {}},
        TaskCase{"LeadingDot", R"({"points":.5})", false, {}},
        TaskCase{"PlusSign", R"({"points":+1})", false, {}},
        TaskCase{"ExponentWithoutDigits", R"({"points":1e+})", false, {}},
        TaskCase{"BrokenLiteral", R"({"name":"a","tid":tru})", false, {}},
        TaskCase{"NotANumber", R"({"points":NaN})", false, {}},
        TaskCase{"MalformedUnderUnknownKey", R"({"name":"a","x":[1,}])", false, {}},
        TaskCase{"ShortNull", "nul", false, {}}),
    caseName);
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    NotAnObject, DecodeTaskTest,
    ::testing::Values(TaskCase{"EmptyArray", "[]", false, {}},
                      TaskCase{"ArrayOfObject", R"([{"name":"a"}])", false, {}},
                      TaskCase{"String", R"("name")", false, {}},
                      TaskCase{"Number", "5", false, {}},
                      TaskCase{"NegativeNumber", "-1 ", false, {}},
                      TaskCase{"True", "true", false, {}},
                      TaskCase{"False", "false", false, {}}),
    caseName);
// clang-format on

TEST(DecodeJson, CapitalKeysFillLoginInput) {
  loginInput in;
  ASSERT_TRUE(decodeJson(R"({"NAME":"ann","PASSWORD":"pw"})", in));
  EXPECT_EQ(in.Name, "ann");
  EXPECT_EQ(in.Password, "pw");
}

TEST(DecodeJson, FillsNewHistoryData) {
  newHistoryData h;
  ASSERT_TRUE(decodeJson(R"({"uid":1,"tid":2,"time":"2024-05-06 07:08:09","pointsgained":30})", h));
  // The line shows the record's own key, so `pointsgained` in the body appears as `pointsGained`
  // here.
  EXPECT_EQ(show(h), R"(uid=1 tid=2 time="2024-05-06 07:08:09" pointsGained=30)");
}

// Keys that differ only in case: an exact key wins, and a key that matches
// none exactly goes to the first that folds to it.
TEST(DecodeJson, ExactKeyBeforeFoldedKey) {
  std::string lower, upper, other;
  // The order matters: "k" stands before "K", so a key that only folds to both goes to `lower`.
  const JsonField fields[] = {{"k", &lower}, {"K", &upper}, {"kk", &other}};
  struct Case {
    const char* body;
    const char* lower;
    const char* upper;
    const char* other;
  };
  // The bytes e2 84 aa are the Kelvin sign, U+212A, which folds to k but equals neither key, so it
  // fills `lower`. Two of them, written as escapes with either case of hex digit, fold to "kk" and
  // fill `other`.
  for (const Case c : {Case{R"({"K":"u"})", "", "u", ""}, Case{R"({"k":"l"})", "l", "", ""},
                       Case{"{\"\xe2\x84\xaa\":\"kelvin\"}", "kelvin", "", ""},
                       Case{R"({"\u212a\u212A":"kelvins"})", "", "", "kelvins"},
                       Case{R"({"kK":"mixed"})", "", "", "mixed"}}) {
    // `fields` points at these three strings for the whole loop, so they are emptied in place; a
    // text left by the case before could otherwise be taken for this one's.
    lower = upper = other = "";
    ASSERT_TRUE(decodeJsonFields(c.body, fields)) << c.body;
    EXPECT_EQ(lower, c.lower) << c.body;
    EXPECT_EQ(upper, c.upper) << c.body;
    EXPECT_EQ(other, c.other) << c.body;
  }
}

// The size and nesting limits that keep a body from costing unbounded memory
// or time; a value beyond them fails like a body that ends too early.
std::string nested(std::size_t levels) {
  // nested(2) gives {"x":[[]],"name":"a"}. The arrays sit under an unknown key, so the limit is
  // tested on a value that is passed over, and the name comes after them, so it is filled only if
  // decoding gets beyond them.
  return R"({"x":)" + std::string(levels, '[') + std::string(levels, ']') + R"(,"name":"a"})";
}

// `size` must be at least 11, the 9 bytes of `head` and the 2 of `tail`; a smaller one would wrap
// the unsigned subtraction and make the string constructor throw. ofSize(20) holds a name of 9
// letters.
std::string ofSize(std::size_t size) {
  const std::string head = R"({"name":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST(DecodeJsonLimits, NestingUpToTheLimitDecodes) {
  task t;
  // The outer object comes on top of the arrays, so this accepted body is kMaxJsonNesting + 1
  // containers deep.
  EXPECT_TRUE(decodeJson(nested(kMaxJsonNesting), t));
  EXPECT_EQ(t.Name, "a");
}

TEST(DecodeJsonLimits, DeeperNestingFillsNothing) {
  task t;
  EXPECT_FALSE(decodeJson(nested(kMaxJsonNesting + 1), t));
  EXPECT_EQ(t.Name, "");
}

TEST(DecodeJsonLimits, ValueEndingAtTheSizeLimitDecodes) {
  task t;
  EXPECT_TRUE(decodeJson(ofSize(kMaxJsonBodyBytes), t));
  // The 11 bytes are what ofSize() puts around the name.
  EXPECT_EQ(t.Name.size(), kMaxJsonBodyBytes - 11);
}

TEST(DecodeJsonLimits, LongerValueFillsNothing) {
  task t;
  EXPECT_FALSE(decodeJson(ofSize(kMaxJsonBodyBytes + 1), t));
  // Only the closing brace lies past the limit. The name was complete before it and still must not
  // be filled.
  EXPECT_EQ(t.Name, "");
}

TEST(DecodeJsonLimits, LeadingBlanksCountTowardsTheSize) {
  task t;
  // The blanks and the two braces make kMaxJsonBodyBytes + 1 bytes, so the object starts within
  // the limit and ends one byte past it.
  EXPECT_FALSE(decodeJson(std::string(kMaxJsonBodyBytes - 1, ' ') + "{}", t));
}

}  // namespace
}  // namespace tally::data
