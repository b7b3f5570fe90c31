/*
 * Checks that the scanner finds where the first JSON value of a text starts and ends, and that the
 * answer doesn't depend on how the text is cut up. Each case is fed whole, byte by byte and in
 * threes, then closed with finish(), which settles what the bytes alone leave open. Two further
 * tests probe the nesting and size limits.
 */
#include "data/json_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tally::data {
namespace {

using Status = JsonScanner::Status;

struct ScanCase {
  const char* name;
  std::string text;
  Status status;  // after the whole text and its end
  // Offsets into `text`, the end exclusive, compared just for complete values. In the Object row
  // two blanks come before 20 bytes of object, giving 2 and 22.
  std::size_t start, end;

  friend void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }
};

// Feeds `text` in pieces of `piece` bytes, then ends it; the bytes looked at
// must stop at the first value's end.
JsonScanner scanInPieces(const std::string& text, std::size_t piece, std::size_t& lookedAt) {
  JsonScanner s;
  lookedAt = 0;
  for (std::size_t at = 0; at < text.size() && s.status() == Status::needMore; at += piece) {
    const std::string_view part = std::string_view(text).substr(at, piece);
    const std::size_t n = s.feed(part);
    lookedAt += n;
    // A short count means the scanner stopped inside this piece. A value ending exactly with the
    // piece is caught by the status check in the loop head.
    if (n < part.size()) break;
  }
  // Tells the scanner that no more bytes come. A top-level "0" could still grow until then and
  // completes here, while "[1" becomes malformed.
  s.finish();
  return s;
}

class ScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, SameOutcomeWhateverThePieces) {
  const ScanCase& c = GetParam();
  // Adding 1 to the size still gives one piece and keeps the step above zero for the empty text.
  for (const std::size_t piece : {c.text.size() + 1, std::size_t{1}, std::size_t{3}}) {
    std::size_t lookedAt = 0;
    const JsonScanner s = scanInPieces(c.text, std::max<std::size_t>(piece, 1), lookedAt);
    EXPECT_EQ(s.status(), c.status) << "pieces of " << piece << ": " << s.error();
    if (c.status != Status::complete) continue;
    EXPECT_EQ(s.valueStart(), c.start) << "pieces of " << piece;
    EXPECT_EQ(s.valueEnd(), c.end) << "pieces of " << piece;
    // Bytes after the value must not be counted: the comma that ends -12.5e+3 is seen but not
    // consumed.
    EXPECT_EQ(lookedAt, c.end) << "pieces of " << piece;
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Texts, ScanTest,
    ::testing::Values(
        ScanCase{"Object", R"(  {"a":[1,{"b":null}]} rest)", Status::complete, 2, 22},
        ScanCase{"EmptyContainers", "[{},[]]]", Status::complete, 0, 7},
        ScanCase{"NumberEndsAtNextByte", "\n-12.5e+3,", Status::complete, 1, 9},
        ScanCase{"NumberEndsAtTextEnd", "0", Status::complete, 0, 1},
        ScanCase{"ZeroThenDigit", "01", Status::complete, 0, 1},
        ScanCase{"String", R"("a\"\u00e9" x)", Status::complete, 0, 11},
        ScanCase{"Literal", "falsehood", Status::complete, 0, 5},
        ScanCase{"Empty", "", Status::malformed, 0, 0},
        ScanCase{"Blanks", " \r\n\t", Status::malformed, 0, 0},
        ScanCase{"FormFeedIsNoBlank", "\f{}", Status::malformed, 0, 0},
        ScanCase{"OpenObject", R"({"a":1)", Status::malformed, 0, 0},
        ScanCase{"OpenString", R"("abc)", Status::malformed, 0, 0},
        ScanCase{"NumberInsideEndsAtTextEnd", "[1", Status::malformed, 0, 0},
        ScanCase{"BadLiteral", "nulL", Status::malformed, 0, 0},
        ScanCase{"CommaAfterKey", R"({"a",1})", Status::malformed, 0, 0},
        ScanCase{"TabInString", "\"a\tb\"", Status::malformed, 0, 0},
        ScanCase{"ExponentSignOnly", "1e-", Status::malformed, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(JsonScanner, StopsAtTheNestingLimit) {
  JsonScanner s;
  // This many open brackets are still accepted; one more tips the scanner over.
  s.feed(std::string(kMaxJsonNesting + 1, '['));
  EXPECT_EQ(s.status(), Status::needMore);
  s.feed("[");
  EXPECT_EQ(s.status(), Status::malformed);
}

TEST(JsonScanner, LooksNoFurtherThanTheSizeLimit) {
  JsonScanner s;
  // Two bytes over the limit. The opening quote uses up one byte of the budget, so scanning stops
  // before the last 'a' and the closing quote isn't reached.
  const std::string text = "\"" + std::string(kMaxJsonBodyBytes, 'a') + "\"";
  EXPECT_EQ(s.feed(text), kMaxJsonBodyBytes);
  EXPECT_EQ(s.status(), Status::malformed);
  EXPECT_EQ(s.budgetLeft(), 0u);
}

}  // namespace
}  // namespace tally::data
