#include "api/listing.h"

#include <fstream>
#include <ostream>
#include <string>

#include "api_fixture.h"

namespace tally::api {
namespace {

// Overwrites the file's last page, which holds the latest rows of the table
// filled last, so that stepping onto it fails while preparing still works.
void damageLastPage(const std::string& file) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(0, std::ios::end);
  const std::streamoff size = f.tellg();
  constexpr std::streamoff kPage = 4096;
  ASSERT_GE(size, 4 * kPage);
  f.seekp(size - kPage);
  const std::string garbage(kPage, '\xff');
  f.write(garbage.data(), kPage);
  ASSERT_TRUE(f.good());
}

TEST(ListingTest, FailureWhileSteppingAnswers500AndReportsLikeAFailedQuery) {
  // A hundred-byte text per row: a few hundred rows span several pages.
  const std::string rows =
      "WITH RECURSIVE n(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM n"
      " WHERE value < 300) ";
  const std::string pad = "printf('%0100d', value)";
  struct Case {
    const char* path;
    std::string fill;
  } cases[] = {
      {"/getTasks", rows + "INSERT INTO activities SELECT value + 1, " + pad + ", 1 FROM n"},
      {"/getUserPoints",
       rows + "INSERT INTO users SELECT value + 1, " + pad + ", 'pw', 'user', 0 FROM n"},
      {"/getHistory", rows + "INSERT INTO history SELECT 1, 1, " + pad + ", 1 FROM n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    testing::TempDir dir;
    const std::string file = (dir.path() / "data.db").string();
    ASSERT_EQ(testing::execSql(file, testing::kPlainSchema), "");
    ASSERT_EQ(testing::execSql(file,
                               "INSERT INTO users VALUES (1, 'ann', 'pw', 'user', 1);"
                               "INSERT INTO activities VALUES (1, 'Dishes', 3);" +
                                   c.fill),
              "");
    damageLastPage(file);
    data::Db db(file);
    testing::CapturedConsole capture(false);
    frame::Engine engine(frame::RunMode::release, capture.console());
    engine.use(frame::recoveryHandler(capture.console(), frame::RunMode::release));
    routes::registerJsonRoutes(engine, db);
    testing::TestServer server(engine);
    testing::RawClient client(server.port());
    client.send(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    const auto r = client.readReply();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.header("Content-Length"), "0");
    EXPECT_NE(capture.err().find("[Recovery]"), std::string::npos) << capture.err();
    EXPECT_NE(capture.err().find("database disk image is malformed\n"), std::string::npos)
        << capture.err();
  }
}

// The three listings' shared cases, from one request on a seeded file: an
// empty table lists null inside the wrapper; a row that cannot be read ends
// the listing with 404 and the bare list of the rows before it (null when it
// is the first); a missing table aborts with an empty 500 and the query's
// error in the failure report.
struct ListingCase {
  const char* name;
  const char* path;
  std::string seed;
  int status;
  std::string body;
  const char* report;  // a line of the failure report; none when empty

  friend void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }
};

const std::string kPlain = testing::kPlainSchema;
// Two members and two activities for the history rows to name.
const std::string kNamed = kPlain +
                           "INSERT INTO users VALUES (1, 'ann', 'pw', 'user', 10),"
                           " (2, 'bo', 'pw', 'user', 0);"
                           "INSERT INTO activities VALUES (5, 'Dishes', 3), (6, 'Bins', 4);";

const ListingCase kListingCases[] = {
    {"TasksEmpty", "/getTasks", kPlain, 200, "{\n    \"tasks\": null\n}", ""},
    {"UserPointsEmpty", "/getUserPoints", kPlain, 200, "{\n    \"userPoints\": null\n}", ""},
    {"HistoryEmpty", "/getHistory", kNamed, 200, "{\n    \"history\": null\n}", ""},
    {"TasksUnreadableRow", "/getTasks",
     kPlain + "INSERT INTO activities VALUES (1, 'A', 1), (2, NULL, 2), (3, 'C', 3)", 404,
     "[\n    {\n        \"tid\": 1,\n        \"name\": \"A\",\n        \"points\": 1\n    }\n]",
     ""},
    {"TasksUnreadableFirstRow", "/getTasks",
     kPlain + "INSERT INTO activities VALUES (1, 'A', 'ten')", 404, "null", ""},
    {"UserPointsUnreadableRow", "/getUserPoints",
     kPlain + "INSERT INTO users VALUES (1, 'ann', 'pw', 'user', 5), (2, 'bo', 'pw', 'user', NULL),"
              " (3, 'cy', 'pw', 'user', 1);"
              "INSERT INTO activities VALUES (1, 'A', 2)",
     404, "[\n    {\n        \"name\": \"ann\",\n        \"points\": 5\n    }\n]", ""},
    {"UserPointsUnreadableFirstRow", "/getUserPoints",
     kPlain + "INSERT INTO users VALUES (2, 'bo', 'pw', 'user', NULL), (3, 'cy', 'pw', 'user', 1)",
     404, "null", ""},
    {"HistoryUnreadableRow", "/getHistory",
     kNamed + "INSERT INTO history VALUES (1, 5, 'mon', 3), (2, 6, NULL, 4)", 404,
     "[\n    {\n        \"uid\": 1,\n        \"tid\": 5,\n        \"time\": \"mon\",\n"
     "        \"pointsGained\": 3\n    }\n]",
     ""},
    {"HistoryUnreadableFirstRow", "/getHistory",
     kNamed + "INSERT INTO history VALUES (2, 6, NULL, 4)", 404, "null", ""},
    {"TasksMissingTable", "/getTasks", "CREATE TABLE users (uid INTEGER PRIMARY KEY)", 500, "",
     "no such table: activities\n"},
    {"UserPointsMissingTable", "/getUserPoints",
     "CREATE TABLE activities (taskId INTEGER PRIMARY KEY, name TEXT, points INTEGER)", 500, "",
     "no such table: users\n"},
    {"HistoryMissingTable", "/getHistory", kNamed + "DROP TABLE history", 500, "",
     "no such table: history\n"},
};

class ListingCaseTest : public ApiTest, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(ListingCaseTest, AnswersWithTheRowsItCouldRead) {
  const ListingCase& c = GetParam();
  exec(c.seed);
  const auto r = get(c.path);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.body, c.body);
  if (*c.report == '\0') {
    EXPECT_EQ(r.header("Content-Type"), kJson);
    EXPECT_EQ(reports(), "");
  } else {
    EXPECT_EQ(r.header("Content-Length"), "0");
    EXPECT_NE(reports().find(c.report), std::string::npos) << reports();
  }
}

INSTANTIATE_TEST_SUITE_P(Listings, ListingCaseTest, ::testing::ValuesIn(kListingCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tally::api
