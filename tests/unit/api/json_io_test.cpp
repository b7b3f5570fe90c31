/*
 * Checks the two halves of JSON handling in a request: bindJSON, which decodes the body into a
 * record, and writeJSON, which encodes a record as the reply. No server is involved; a string
 * serves as the body and a recording sink keeps what would have been sent. A test calls start to
 * attach both to the context, runs one or both functions, then inspects the record, the sink and
 * the context's errors and abort state. A failed binding commits its 400 by itself, so a later
 * writeJSON can only add a body.
 */
#include "api/json_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "data/json_scanner.h"
#include "support/captured_console.h"
#include "support/recording_sink.h"
#include "support/string_body.h"

namespace tally::api {
namespace {

using data::kJsonPieceBytes;
using data::kMaxJsonBodyBytes;
using data::kMaxJsonNesting;
using data::List;
using data::task;
using data::taskArray;
using data::toJson;
using data::userData;

// One request with `body`, replying into a recording sink.
class BindingTest : public ::testing::Test {
 protected:
  // Must run before the context is used, because it gives the request its body and the context its
  // request and sink. The request keeps a pointer to body_, which therefore has to stay in the
  // fixture. The sink is handed over as it is, not replaced.
  void start(std::string body, std::size_t maxChunk = std::numeric_limits<std::size_t>::max()) {
    body_ = testing::StringBody(std::move(body), maxChunk);
    request_.method = "POST";
    request_.body = &body_;
    ctx_.reset(request_, sink_);
  }

  // Declared before ctx_, which is constructed with its console, since members are initialised in
  // the order of declaration.
  testing::CapturedConsole console_{true};
  testing::RecordingSink sink_;
  testing::StringBody body_;
  frame::Request request_;
  frame::Context ctx_{console_.console()};
};

TEST_F(BindingTest, BodyThatDecodesLeavesTheReplyOpen) {
  start(R"({"name":"Run","points":3})");
  task t;
  EXPECT_TRUE(bindJSON(ctx_, t));
  EXPECT_EQ(t.Name, "Run");
  EXPECT_EQ(t.Points, 3);
  EXPECT_FALSE(ctx_.writer().committed());
  EXPECT_FALSE(ctx_.isAborted());
  EXPECT_TRUE(ctx_.errors().empty());
}

TEST_F(BindingTest, FailureCommits400AtOnceFilesABindingErrorAndAborts) {
  start(R"({"name":"Run","points":"3"})");
  task t;
  EXPECT_FALSE(bindJSON(ctx_, t));
  // The head is out as soon as bindJSON returns, with no call to writeJSON. The name was decoded
  // before the bad points and stays in the record.
  EXPECT_EQ(sink_.commits, 1);
  EXPECT_EQ(sink_.status, 400);
  EXPECT_TRUE(sink_.headers.empty());
  EXPECT_TRUE(ctx_.isAborted());
  ASSERT_EQ(ctx_.errors().size(), 1u);
  EXPECT_EQ(ctx_.errors()[0].kind, frame::ErrorKind::binding);
  EXPECT_EQ(t.Name, "Run");
}

// The 400 answer that follows a failed binding: its content type comes after
// the head went out, so the peer never sees it; the body is the record as far
// as it was filled, and asking for the same status again is silent.
TEST_F(BindingTest, AnswerAfterFailureKeepsTheCommittedHead) {
  start(R"({"name":"Run","points":2.0,"tid":4})");
  task t;
  ASSERT_FALSE(bindJSON(ctx_, t));
  writeJSON(ctx_, 400, t);
  EXPECT_EQ(sink_.commits, 1);
  EXPECT_EQ(sink_.status, 400);
  EXPECT_FALSE(sink_.headers.has("Content-Type"));
  EXPECT_EQ(sink_.body, "{\n    \"tid\": 4,\n    \"name\": \"Run\",\n    \"points\": 0\n}");
  EXPECT_EQ(console_.out(), "");
}

TEST_F(BindingTest, MalformedBodyFillsNothing) {
  // Nothing, blanks, an object without its closing brace, an array, and an object behind a byte
  // order mark. The cut-off object already holds a complete name, which still does not reach the
  // record: no field is filled until the whole value has proved well formed.
  for (const char* body : {"", "  ", R"({"name":"Run","points":1)", R"([{"name":"Run"}])",
                           "\xef\xbb\xbf{\"name\":\"Run\"}"}) {
    start(body);
    task t;
    EXPECT_FALSE(bindJSON(ctx_, t)) << body;
    EXPECT_EQ(t.Name, "") << body;
    EXPECT_EQ(sink_.status, 400) << body;
  }
}

// A null body counts as a success and leaves the record at its defaults, so a caller cannot take a
// true result as proof that any field was sent.
TEST_F(BindingTest, BodyNullBindsNothing) {
  start("null");
  task t;
  EXPECT_TRUE(bindJSON(ctx_, t));
  EXPECT_EQ(t.Name, "");
}

// The rest of the body is left on the connection for the server to discard.
TEST_F(BindingTest, ReadsNoFurtherThanTheFirstValue) {
  // The leading blank is part of value, so the expected count covers it too. Reading has to stop
  // at the closing brace, without one byte of the second object.
  const std::string value = R"( {"name":"a b","points":12})";
  start(value + R"({"name":"second"} and more)", 1);
  task t;
  EXPECT_TRUE(bindJSON(ctx_, t));
  EXPECT_EQ(t.Name, "a b");
  EXPECT_EQ(t.Points, 12);
  EXPECT_EQ(body_.consumed(), value.size());
}

// The size limit concerns the value, not the body: trailing blanks of twice the limit do no harm,
// because reading ends long before them.
TEST_F(BindingTest, ValueFirstInALargeBodyBinds) {
  start(R"({"name":"a"})" + std::string(2 * kMaxJsonBodyBytes, ' '));
  task t;
  EXPECT_TRUE(bindJSON(ctx_, t));
  EXPECT_EQ(t.Name, "a");
  EXPECT_LT(body_.consumed(), kMaxJsonBodyBytes);
}

TEST_F(BindingTest, ValueBeyondTheSizeLimitIsNotReadToItsEnd) {
  start(R"({"name":")" + std::string(2 * kMaxJsonBodyBytes, 'a') + R"("})");
  task t;
  EXPECT_FALSE(bindJSON(ctx_, t));
  EXPECT_EQ(t.Name, "");
  // Reading stops exactly at the limit, so an endless string costs no more than that many bytes.
  EXPECT_EQ(body_.consumed(), kMaxJsonBodyBytes);
  EXPECT_EQ(sink_.status, 400);
}

TEST_F(BindingTest, ValueFillingTheSizeLimitBinds) {
  const std::string head = R"({"name":")";
  // Subtracting the nine bytes of head and the two that close the string and object makes the
  // value exactly as long as the limit, the largest size that still binds.
  start(head + std::string(kMaxJsonBodyBytes - head.size() - 2, 'a') + R"("})", 7000);
  task t;
  EXPECT_TRUE(bindJSON(ctx_, t));
  EXPECT_EQ(t.Name.size(), kMaxJsonBodyBytes - head.size() - 2);
}

// The deep value belongs to a member the record does not have, but it is checked all the same, and
// the name before it is not filled either.
TEST_F(BindingTest, TooDeepNestingDoesNotBind) {
  const std::size_t levels = kMaxJsonNesting + 1;
  start(R"({"name":"a","x":)" + std::string(levels, '[') + std::string(levels, ']') + "}");
  task t;
  EXPECT_FALSE(bindJSON(ctx_, t));
  EXPECT_EQ(t.Name, "");
}

TEST_F(BindingTest, FailedBodyReadDoesNotBind) {
  // The object lacks its closing brace, so another read is needed and that read fails. The outcome
  // is the same as for malformed text: a binding error and a 400.
  start(R"({"name":"a")");
  body_.failAtEnd = true;
  task t;
  EXPECT_FALSE(bindJSON(ctx_, t));
  EXPECT_EQ(t.Name, "");
  ASSERT_EQ(ctx_.errors().size(), 1u);
  EXPECT_EQ(ctx_.errors()[0].kind, frame::ErrorKind::binding);
  EXPECT_EQ(sink_.status, 400);
}

// A value that ends with the body's last byte needs no further read, so a
// connection that fails after it does not matter.
TEST_F(BindingTest, FailedReadAfterTheValueIsNotReached) {
  start(R"({"name":"a"})");
  body_.failAtEnd = true;
  task t;
  EXPECT_TRUE(bindJSON(ctx_, t));
  EXPECT_EQ(t.Name, "a");
}

// One status and whether a reply with it is expected to carry a body.
struct StatusCase {
  int status;
  bool body;

  // Lets googletest show a failing case as its status; without it the struct would be printed as
  // raw bytes.
  friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.status; }
};

class WriteJsonStatusTest : public BindingTest, public ::testing::WithParamInterface<StatusCase> {};

// A status that forbids a body still gets its Content-Type and one commit. Leaving the body out is
// not an error, so nothing is filed and the context is not aborted.
TEST_P(WriteJsonStatusTest, BodyOnlyWhereTheStatusAllowsOne) {
  start("");
  writeJSON(ctx_, GetParam().status, task{1, "Run", 5});
  EXPECT_EQ(sink_.commits, 1);
  EXPECT_EQ(sink_.status, GetParam().status);
  EXPECT_EQ(sink_.headers.get("Content-Type"), kJsonContentType);
  EXPECT_EQ(sink_.body, GetParam().body ? toJson(task{1, "Run", 5}) : "");
  EXPECT_FALSE(ctx_.isAborted());
  EXPECT_TRUE(ctx_.errors().empty());
}

// Covers both ends of the 1xx range and the exceptions 204 and 304; 205 does get a body here. The
// status becomes the test's name, so listing one twice would give two tests the same name.
INSTANTIATE_TEST_SUITE_P(Statuses, WriteJsonStatusTest,
                         ::testing::Values(StatusCase{100, false}, StatusCase{199, false},
                                           StatusCase{200, true}, StatusCase{201, true},
                                           StatusCase{204, false}, StatusCase{205, true},
                                           StatusCase{304, false}, StatusCase{400, true},
                                           StatusCase{404, true}, StatusCase{500, true}),
                         [](const auto& info) { return std::to_string(info.param.status); });

TEST_F(BindingTest, ReplyIsOneWriteOfTheWholeText) {
  start("");
  const taskArray tasks{std::vector<task>{{1, "Run", 10}, {2, "Swim", 20}}};
  writeJSON(ctx_, 200, tasks);
  EXPECT_EQ(sink_.body, toJson(tasks));
  EXPECT_EQ(ctx_.writer().bytesWritten(), static_cast<std::int64_t>(toJson(tasks).size()));
}

// A reply larger than one piece reaches the writer piece by piece as it is
// produced, never as one text; a failed piece ends it with the error filed.
TEST_F(BindingTest, LargeReplyIsWrittenInPiecesAndAFailedOneAborts) {
  const taskArray tasks{std::vector<task>(3, task{1, std::string(kJsonPieceBytes, '<'), 2})};
  struct Counting final : testing::RecordingSink {
    std::size_t largest = 0;
    int writes = 0;
    // Notes the size of each write, then passes it on so that the whole body is still collected
    // for comparison.
    std::expected<void, util::Error> writeBody(std::string_view data) override {
      ++writes;
      largest = std::max(largest, data.size());
      return RecordingSink::writeBody(data);
    }
  } counting;
  ctx_.reset(request_, counting);
  writeJSON(ctx_, 200, tasks);
  EXPECT_EQ(counting.body, toJson(tasks));
  EXPECT_EQ(counting.largest, kJsonPieceBytes);
  // Rounds up, so a partly filled last piece counts as one write: 2.5 pieces of text would take 3.
  // More writes would mean that pieces go out before they are full.
  EXPECT_EQ(counting.writes,
            static_cast<int>((toJson(tasks).size() + kJsonPieceBytes - 1) / kJsonPieceBytes));
  EXPECT_FALSE(ctx_.isAborted());

  testing::RecordingSink failing;
  failing.failWrites = true;
  ctx_.reset(request_, failing);
  writeJSON(ctx_, 200, tasks);
  EXPECT_TRUE(ctx_.isAborted());
  ASSERT_EQ(ctx_.errors().size(), 1u);
  EXPECT_EQ(ctx_.errors()[0].error.text, "write: broken pipe");
  EXPECT_EQ(ctx_.errors()[0].kind, frame::ErrorKind::general);
  // The head was committed before the body failed, so the status stays 200; the failure shows only
  // in the context.
  EXPECT_EQ(failing.status, 200);
}

// A default-constructed list is absent rather than empty, and is written as null, not as a pair of
// brackets.
TEST_F(BindingTest, BareAbsentListIsNull) {
  start("");
  writeJSON(ctx_, 404, List<task>{});
  EXPECT_EQ(sink_.status, 404);
  EXPECT_EQ(sink_.body, "null");
}

TEST_F(BindingTest, ContentTypeAlreadySetIsKept) {
  start("");
  ctx_.writer().header().set("Content-Type", "text/x-tally");
  writeJSON(ctx_, 200, task{});
  EXPECT_EQ(sink_.headers.get("Content-Type"), "text/x-tally");
}

// The field itself stays in the reply with an empty value, so both the missing secret and the
// empty member are checked.
TEST_F(BindingTest, PasswordNeverInAReply) {
  start("");
  writeJSON(ctx_, 200, userData{1, "ann", "secret", "user", 3});
  EXPECT_EQ(sink_.body.find("secret"), std::string::npos);
  EXPECT_NE(sink_.body.find("\"password\": \"\""), std::string::npos);
}

// Unlike a failed binding, a failed write is filed as a general error, and the writer keeps the
// status that was asked for.
TEST_F(BindingTest, FailedWriteFilesAGeneralErrorAndAborts) {
  start("");
  sink_.failWrites = true;
  writeJSON(ctx_, 201, task{});
  EXPECT_EQ(ctx_.writer().status(), 201);
  EXPECT_TRUE(ctx_.isAborted());
  ASSERT_EQ(ctx_.errors().size(), 1u);
  EXPECT_EQ(ctx_.errors()[0].kind, frame::ErrorKind::general);
  EXPECT_EQ(ctx_.errors()[0].error.text, "write: broken pipe");
}

}  // namespace
}  // namespace tally::api
