#include "api/listing.h"

#include <fstream>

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
  const std::string rows = "WITH RECURSIVE n(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM n"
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
    ASSERT_EQ(testing::execSql(file, "INSERT INTO users VALUES (1, 'ann', 'pw', 'user', 1);"
                                     "INSERT INTO activities VALUES (1, 'Dishes', 3);" + c.fill),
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

}  // namespace
}  // namespace tally::api
