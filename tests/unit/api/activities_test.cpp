/*
 * Checks listing and adding activities through real HTTP requests to the fixture's server, with a
 * SQLite file behind it. Each test creates its tables before the first request, since the fixture
 * itself creates none. Requests then go through get and post, or through a raw client where the
 * HTTP version or a body on a GET matters. Reply bodies are compared byte for byte where their
 * text counts, and the table is read back with scalar to show what an add really stored.
 */
#include "api/activities.h"

#include "api_fixture.h"
#include "data/json_encoder.h"
#include "server/connection_reply.h"

namespace tally::api {
namespace {

class ActivitiesTest : public ApiTest {};

TEST_F(ActivitiesTest, ListsEveryActivityIgnoringBodyAndQuery) {
  exec(testing::kPlainSchema);
  exec("INSERT INTO activities VALUES (1, 'Dishes', 10), (2, 'Bins <&>', -5)");
  testing::RawClient client(server_->port());
  // Written by hand because get() sends no body; the Content-Length of 3 covers abc.
  client.send("GET /getTasks?x=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
  const auto r = client.readReply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\n    \"tasks\": [\n"
            "        {\n            \"tid\": 1,\n            \"name\": \"Dishes\",\n            "
            "\"points\": 10\n        },\n"
            "        {\n            \"tid\": 2,\n            \"name\": \"Bins "
            "\\u003c\\u0026\\u003e\",\n            \"points\": -5\n        }\n"
            "    ]\n}");
}

// Streamed replies keep the framing of the reply buffer: Content-Length when
// the reply ends inside it, else chunked for HTTP/1.1 and the end of the
// connection for HTTP/1.0, also for replies of many pieces.
TEST_F(ActivitiesTest, ListingFramingByReplySize) {
  exec(testing::kPlainSchema);
  // Size of the listing around an empty name. An 'n' needs no escaping and adds one byte, so a
  // name of replyBytes - base letters gives exactly replyBytes. A case must not be smaller than
  // base, or the unsigned subtraction wraps.
  const std::size_t base =
      data::toJson(data::taskArray{std::vector<data::task>{{1, "", 1}}}).size();
  struct Case {
    const char* why;
    std::size_t replyBytes;
  } cases[] = {
      {"fills the buffer", server::kBufferBeforeChunking},
      {"one byte past it", server::kBufferBeforeChunking + 1},
      {"several pieces", 3 * data::kJsonPieceBytes + 5},
  };
  for (const Case& c : cases) {
    const std::string name(c.replyBytes - base, 'n');
    exec("DELETE FROM activities; INSERT INTO activities VALUES (1, '" + name + "', 1)");
    const std::string expected =
        data::toJson(data::taskArray{std::vector<data::task>{{1, name, 1}}});
    // Stops here if the sizing is off, as the case would then miss the edge it stands for.
    ASSERT_EQ(expected.size(), c.replyBytes) << c.why;
    const bool fits = c.replyBytes <= server::kBufferBeforeChunking;
    for (const char* version : {"1.1", "1.0"}) {
      SCOPED_TRACE(std::string(c.why) + ", HTTP/" + version);
      testing::RawClient client(server_->port());
      client.send(std::string("GET /getTasks HTTP/") + version + "\r\nHost: t\r\n\r\n");
      const auto r = client.readReply();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, expected);
      // Compares the characters; two const char* would compare addresses.
      const bool http11 = version == std::string("1.1");
      EXPECT_EQ(r.header("Content-Length"),
                fits ? std::optional<std::string>(std::to_string(c.replyBytes)) : std::nullopt);
      EXPECT_EQ(r.chunked, !fits && http11);
    }
  }
}

// The listing cases themselves are in listing_test.cpp; these are what an add
// meets after them.
TEST_F(ActivitiesTest, UnreadableListingClosesItsResultSetBeforeTheAdd) {
  exec(testing::kPlainSchema);
  // The NULL name sits in the middle row, so the listing fails after one good row and with another
  // still to come.
  exec("INSERT INTO activities VALUES (1, 'A', 1), (2, NULL, 2), (3, 'C', 3)");
  EXPECT_EQ(get("/getTasks").status, 404);
  // The listing's read lock is gone: a write right after succeeds.
  EXPECT_EQ(post("/addTask", R"({"name":"D","points":4})").status, 200);
}

TEST_F(ActivitiesTest, MissingTableAbortsTheListingButAnswersTheAdd304) {
  exec("CREATE TABLE users (uid INTEGER PRIMARY KEY)");
  EXPECT_EQ(get("/getTasks").status, 500);

  // Taken after the listing, so that only a report made by the add would change the size.
  const std::size_t before = reports().size();
  const auto add = post("/addTask", R"({"name":"x","points":1})");
  EXPECT_EQ(add.status, 304);
  EXPECT_EQ(add.body, "");
  EXPECT_FALSE(add.header("Content-Type"));
  EXPECT_EQ(reports().size(), before);
}

TEST_F(ActivitiesTest, AddRepliesTheRecordAsBoundWhileTheTableAssignsTheId) {
  exec(testing::kPlainSchema);
  // The tid 99 is echoed although the stored row gets id 1, an unknown member is skipped with all
  // its nesting, member names match in any letter case, and missing points become 0.
  struct Case {
    const char* body;
    const char* reply;
  } cases[] = {
      {R"({"tid":99,"name":"Walk","points":7})",
       "{\n    \"tid\": 99,\n    \"name\": \"Walk\",\n    \"points\": 7\n}"},
      {R"({"name":"Read","points":3,"colour":{"deep":[1,2]}})",
       "{\n    \"tid\": 0,\n    \"name\": \"Read\",\n    \"points\": 3\n}"},
      {R"({"NAME":"Empty points"})",
       "{\n    \"tid\": 0,\n    \"name\": \"Empty points\",\n    \"points\": 0\n}"},
  };
  for (const Case& c : cases) {
    const auto r = post("/addTask", c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.header("Content-Type"), kJson);
    EXPECT_EQ(r.body, c.reply);
  }
  EXPECT_EQ(
      scalar("SELECT group_concat(taskId || ':' || name || ':' || points, ',') FROM activities"),
      "1:Walk:7,2:Read:3,3:Empty points:0");
}

TEST_F(ActivitiesTest, BodiesThatDoNotBindAnswer400AsPlainTextAndWriteNothing) {
  exec(testing::kPlainSchema);
  // A member of the wrong type keeps its zero value while the others are still filled: 2.0 leaves
  // points at 0, yet the tid after it becomes 4. Text that is not a complete JSON object fills
  // nothing, so the name read before the missing brace is not in the reply.
  struct Case {
    const char* body;
    const char* reply;
  } cases[] = {
      {R"({"name":"x","points":"5"})",
       "{\n    \"tid\": 0,\n    \"name\": \"x\",\n    \"points\": 0\n}"},
      {R"({"name":"x","points":2.0,"tid":4})",
       "{\n    \"tid\": 4,\n    \"name\": \"x\",\n    \"points\": 0\n}"},
      {"", "{\n    \"tid\": 0,\n    \"name\": \"\",\n    \"points\": 0\n}"},
      {R"({"name":"x")", "{\n    \"tid\": 0,\n    \"name\": \"\",\n    \"points\": 0\n}"},
      {"[1]", "{\n    \"tid\": 0,\n    \"name\": \"\",\n    \"points\": 0\n}"},
  };
  for (const Case& c : cases) {
    const auto r = post("/addTask", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM activities"), "0");
  EXPECT_EQ(reports(), "");
}

}  // namespace
}  // namespace tally::api
