#include "api/points_board.h"

#include "api_fixture.h"

namespace tally::api {
namespace {

class PointsBoardTest : public ApiTest {};

TEST_F(PointsBoardTest, ListsOnlyMembersOfRoleUserInDeliveryOrder) {
  exec(testing::kPlainSchema);
  const auto empty = get("/getUserPoints");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\n    \"userPoints\": null\n}");

  exec("INSERT INTO users VALUES (1, 'ann', 'pw', 'user', 5), (2, 'boss', 'pw', 'admin', 99),"
       " (3, 'ann', 'pw', 'user', 7), (4, 'cy', 'pw', 'User', 1)");
  const auto r = get("/getUserPoints");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\n    \"userPoints\": [\n"
            "        {\n            \"name\": \"ann\",\n            \"points\": 5\n        },\n"
            "        {\n            \"name\": \"ann\",\n            \"points\": 7\n        }\n"
            "    ]\n}");
}

TEST_F(PointsBoardTest, UnreadableRowAnswers404AndReleasesTheTableForACredit) {
  exec(testing::kPlainSchema);
  exec("INSERT INTO users VALUES (1, 'ann', 'pw', 'user', 5), (2, 'bo', 'pw', 'user', NULL),"
       " (3, 'cy', 'pw', 'user', 1);"
       "INSERT INTO activities VALUES (1, 'A', 2)");
  const auto r = get("/getUserPoints");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "[\n    {\n        \"name\": \"ann\",\n        \"points\": 5\n    }\n]");
  EXPECT_EQ(post("/completeTask", R"({"uid":1,"tid":1,"time":"t","pointsGained":2})").status, 200);
  EXPECT_EQ(scalar("SELECT points FROM users WHERE uid=1"), "7");

  exec("DELETE FROM users WHERE uid=1");
  EXPECT_EQ(get("/getUserPoints").body, "null");
}

TEST_F(PointsBoardTest, MissingTableAborts) {
  exec("CREATE TABLE activities (taskId INTEGER PRIMARY KEY, name TEXT, points INTEGER)");
  const auto r = get("/getUserPoints");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_NE(reports().find("no such table: users\n"), std::string::npos);
}

}  // namespace
}  // namespace tally::api
