/*
 * Seeds members and checks over HTTP which of them the points board lists, and that a listing cut
 * short by an unreadable row does not block a later write.
 */
#include "api/points_board.h"

#include "api_fixture.h"

namespace tally::api {
namespace {

class PointsBoardTest : public ApiTest {};

// The listing cases an empty or missing table and an unreadable row meet are
// in listing_test.cpp.
TEST_F(PointsBoardTest, ListsOnlyMembersOfRoleUserInDeliveryOrder) {
  exec(testing::kPlainSchema);
  // The role must match exactly, so 'admin' and 'User' are both left out, while the two anns stay
  // separate entries.
  exec(
      "INSERT INTO users VALUES (1, 'ann', 'pw', 'user', 5), (2, 'boss', 'pw', 'admin', 99),"
      " (3, 'ann', 'pw', 'user', 7), (4, 'cy', 'pw', 'User', 1)");
  const auto r = get("/getUserPoints");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\n    \"userPoints\": [\n"
            "        {\n            \"name\": \"ann\",\n            \"points\": 5\n        },\n"
            "        {\n            \"name\": \"ann\",\n            \"points\": 7\n        }\n"
            "    ]\n}");
}

TEST_F(PointsBoardTest, UnreadableRowReleasesTheTableForACredit) {
  exec(testing::kPlainSchema);
  exec(
      "INSERT INTO users VALUES (1, 'ann', 'pw', 'user', 5), (2, 'bo', 'pw', 'user', NULL),"
      " (3, 'cy', 'pw', 'user', 1);"
      "INSERT INTO activities VALUES (1, 'A', 2)");
  EXPECT_EQ(get("/getUserPoints").status, 404);
  // This writes to users, which a read left open by the failed listing could block. It takes ann
  // from 5 to 7.
  EXPECT_EQ(post("/completeTask", R"({"uid":1,"tid":1,"time":"t","pointsGained":2})").status, 200);
  EXPECT_EQ(scalar("SELECT points FROM users WHERE uid=1"), "7");

  // Now bo's NULL is met first, with no row before it to list.
  exec("DELETE FROM users WHERE uid=1");
  EXPECT_EQ(get("/getUserPoints").body, "null");
}

}  // namespace
}  // namespace tally::api
