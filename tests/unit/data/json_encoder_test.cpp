/*
 * Pins the exact bytes that toJson gives for records, lists and strings, and the way JsonOut cuts
 * a long text into pieces for a sink. In the parameterised suites the encoding happens while the
 * case tables are built, so those tests just compare two strings. The last two tests go the
 * streaming way: writeJsonText feeds a JsonOut, which hands pieces to a recording sink, and
 * finish() is called before the sink is inspected. The two ways are tied together by comparing the
 * joined pieces with toJson of the same value.
 */
#include "data/json_encoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tally::data {
namespace {

// Holds encoded text instead of the record itself, so one fixture can serve records of different
// types. The toJson calls run when gtest builds the parameter list, before a test body starts; a
// crash in the encoder would therefore show up there and not inside a named test.
struct EncodeCase {
  const char* name;
  std::string actual;
  std::string expected;

  // gtest finds this by argument-dependent lookup when it prints a parameter. Writing just the
  // name keeps multi-line JSON out of the test listing.
  friend void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }
};

class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, WritesExactBytes) { EXPECT_EQ(GetParam().actual, GetParam().expected); }

// The two ends of the 64-bit range. The magnitude of kMin is one more than kMax
// (9223372036854775808 against 9223372036854775807), so digits can't be produced by negating the
// number in the same signed type.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Records, EncodeTest,
    ::testing::Values(
        EncodeCase{"WrapperWithOneTask",
                   toJson(taskArray{std::vector<task>{{1, "Run", 10}}}),
                   "{\n"
                   "    \"tasks\": [\n"
                   "        {\n"
                   "            \"tid\": 1,\n"
                   "            \"name\": \"Run\",\n"
                   "            \"points\": 10\n"
                   "        }\n"
                   "    ]\n"
                   "}"},
        EncodeCase{"WrapperWithAbsentList", toJson(taskArray{}),
                   "{\n    \"tasks\": null\n}"},
        EncodeCase{"WrapperWithEmptyList", toJson(userPointsArray{std::vector<userPointsData>{}}),
                   "{\n    \"userPoints\": []\n}"},
        EncodeCase{"WrapperWithTwoElements",
                   toJson(historyArray{std::vector<historyData>{{"ann", "Run", "t1", 5},
                                                                {"bob", "Swim", "t2", 7}}}),
                   "{\n"
                   "    \"history\": [\n"
                   "        {\n"
                   "            \"user\": \"ann\",\n"
                   "            \"task\": \"Run\",\n"
                   "            \"time\": \"t1\",\n"
                   "            \"pointsGained\": 5\n"
                   "        },\n"
                   "        {\n"
                   "            \"user\": \"bob\",\n"
                   "            \"task\": \"Swim\",\n"
                   "            \"time\": \"t2\",\n"
                   "            \"pointsGained\": 7\n"
                   "        }\n"
                   "    ]\n"
                   "}"},
        EncodeCase{"FreshTaskKeepsEveryKey", toJson(task{}),
                   "{\n    \"tid\": 0,\n    \"name\": \"\",\n    \"points\": 0\n}"},
        EncodeCase{"NewHistoryDataInMemberOrder", toJson(newHistoryData{3, 4, "2024-01-02", 9}),
                   "{\n    \"uid\": 3,\n    \"tid\": 4,\n    \"time\": \"2024-01-02\",\n"
                   "    \"pointsGained\": 9\n}"},
        EncodeCase{"NegativeInteger", toJson(userPointsData{"ann", -42}),
                   "{\n    \"name\": \"ann\",\n    \"points\": -42\n}"},
        EncodeCase{"LargestInteger", toJson(userPointsData{"ann", kMax}),
                   "{\n    \"name\": \"ann\",\n    \"points\": 9223372036854775807\n}"},
        EncodeCase{"SmallestInteger", toJson(userPointsData{"ann", kMin}),
                   "{\n    \"name\": \"ann\",\n    \"points\": -9223372036854775808\n}"},
        EncodeCase{"UserDataHidesPassword", toJson(userData{7, "ann", "secret", "user", 12}),
                   "{\n    \"uid\": 7,\n    \"name\": \"ann\",\n    \"password\": \"\",\n"
                   "    \"role\": \"user\",\n    \"points\": 12\n}"},
        EncodeCase{"LoginInputHidesPassword", toJson(loginInput{"ann", "secret"}),
                   "{\n    \"name\": \"ann\",\n    \"password\": \"\"\n}"},
        EncodeCase{"TextIsEscaped", toJson(task{1, "a<b>&\"c\"\n", 2}),
                   "{\n    \"tid\": 1,\n    \"name\": \"a\\u003cb\\u003e\\u0026\\\"c\\\"\\n\",\n"
                   "    \"points\": 2\n}"}),
    [](const auto& info) { return info.param.name; });
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    BareLists, EncodeTest,
    ::testing::Values(
        EncodeCase{"Absent", toJson(List<task>{}), "null"},
        EncodeCase{"Empty", toJson(List<task>{std::vector<task>{}}), "[]"},
        EncodeCase{"TwoElements",
                   toJson(List<userPointsData>{std::vector<userPointsData>{{"a", 1}, {"b", 2}}}),
                   "[\n"
                   "    {\n        \"name\": \"a\",\n        \"points\": 1\n    },\n"
                   "    {\n        \"name\": \"b\",\n        \"points\": 2\n    }\n"
                   "]"}),
    [](const auto& info) { return info.param.name; });
// clang-format on

struct StringCase {
  const char* name;
  // Built from a literal, a std::string ends at the first NUL. A row with "\x00" in it must pass
  // the length too, as OtherControls does with 6.
  std::string text;
  std::string expected;  // without the surrounding quotes

  friend void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }
};

class JsonStringTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(JsonStringTest, Escapes) {
  EXPECT_EQ(toJson(GetParam().text), "\"" + GetParam().expected + "\"");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Texts, JsonStringTest,
    ::testing::Values(
        StringCase{"Empty", "", ""},
        StringCase{"Plain", "Run 5k / day", "Run 5k / day"},
        StringCase{"QuoteAndBackslash", "\"\\", "\\\"\\\\"},
        StringCase{"NamedControls", "\n\r\t", "\\n\\r\\t"},
        StringCase{"OtherControls", std::string("\x00\x01\b\f\x0b\x1f", 6),
                   "\\u0000\\u0001\\u0008\\u000c\\u000b\\u001f"},
        StringCase{"HtmlCharacters", "<>&", "\\u003c\\u003e\\u0026"},
        StringCase{"DeleteStaysRaw", "\x7f", "\x7f"},
        StringCase{"NonAsciiStaysRaw", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                   "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        StringCase{"LineAndParagraphSeparators", "a\xe2\x80\xa8z\xe2\x80\xa9", "a\\u2028z\\u2029"},
        StringCase{"StrayByte", "a\xffz", "a\\ufffdz"},
        StringCase{"TruncatedSequence", "a\xc3", "a\\ufffd"},
        StringCase{"TruncatedBeforeAscii", "\xe2\x82z", "\\ufffd\\ufffdz"},
        StringCase{"Overlong", "\xc0\xaf", "\\ufffd\\ufffd"},
        StringCase{"EncodedSurrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
        StringCase{"BeyondUnicode", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"}),
    [](const auto& info) { return info.param.name; });
// clang-format on

// A sink that keeps every piece apart, and refuses the pieces from the
// `failAt`-th on (counted from 0).
struct Pieces final : JsonSink {
  // The bytes are copied out of the view, so a piece can still be compared after take() has
  // returned.
  std::vector<std::string> taken;
  // Runs parallel to `taken`: index i in both belongs to the same accepted piece.
  std::vector<bool> lastFlags;
  // The cast turns -1 into the largest std::size_t, a count `taken` won't reach, so by default no
  // piece is refused.
  std::size_t failAt = static_cast<std::size_t>(-1);
  // Counts offers, refused ones included, so it can exceed taken.size().
  int calls = 0;
  bool take(std::string_view piece, bool last) override {
    ++calls;
    // A refusal leaves taken.size() unchanged at failAt, so later offers would be refused as well.
    if (taken.size() >= failAt) return false;
    taken.emplace_back(piece);
    lastFlags.push_back(last);
    return true;
  }
};

// Texts around the size of one piece: every piece but the last is full, the
// last is flagged, and together they are the whole text, escapes split or not.
TEST(JsonOutTest, TextLeavesInFullPiecesAndALastOne) {
  constexpr std::size_t kPiece = kJsonPieceBytes;
  struct Case {
    const char* why;
    std::string text;
    std::size_t pieces;
  } cases[] = {
      // A JSON string of n plain bytes is n + 2 bytes long.
      {"one byte short of a piece", std::string(kPiece - 3, 'a'), 1},
      {"exactly one piece", std::string(kPiece - 2, 'a'), 1},
      {"one byte past a piece", std::string(kPiece - 1, 'a'), 2},
      {"escapes across the boundary", std::string(kPiece, '<'), 7},
      {"three pieces and a bit", std::string(3 * kPiece, 'b'), 4},
  };
  for (const Case& c : cases) {
    Pieces sink;
    JsonOut out(sink);
    writeJsonText(out, c.text);
    EXPECT_TRUE(out.finish()) << c.why;
    // ASSERT returns from the whole test, so a wrong count here also keeps the remaining cases
    // from running.
    ASSERT_EQ(sink.taken.size(), c.pieces) << c.why;
    std::string whole;
    for (std::size_t i = 0; i < sink.taken.size(); ++i) {
      // The last piece is exempt, since it holds whatever remains: 2 bytes in the escaped case.
      if (i + 1 < sink.taken.size()) {
        EXPECT_EQ(sink.taken[i].size(), kPiece) << c.why << i;
      }
      EXPECT_EQ(sink.lastFlags[i], i + 1 == sink.taken.size()) << c.why << i;
      whole += sink.taken[i];
    }
    EXPECT_EQ(whole, toJson(c.text)) << c.why;
  }
  // The whole text of the escaped case, as the peer reads it.
  EXPECT_EQ(toJson(std::string(kPiece, '<')).size(), 6 * kPiece + 2);
}

TEST(JsonOutTest, AFailedPieceStopsTheText) {
  // The names alone come to 200,000 bytes. The test needs a text of at least two pieces, or the
  // refusal at index 1 would not be reached.
  const List<task> tasks{std::vector<task>(2000, task{1, std::string(100, 'x'), 2})};
  Pieces sink;
  sink.failAt = 1;
  JsonOut out(sink);
  writeJsonText(out, tasks);
  // The refusal happened in the middle of writing, yet writeJsonText reports nothing here; the
  // caller learns of it from finish() or failed().
  EXPECT_FALSE(out.finish());
  EXPECT_TRUE(out.failed());
  EXPECT_EQ(sink.taken.size(), 1u);
  // The failed piece was offered once; nothing was offered after it.
  EXPECT_EQ(sink.calls, 2);
}

}  // namespace
}  // namespace tally::data
