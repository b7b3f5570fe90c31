/*
 * Posts login requests to a running server over a seeded database file and compares status, body
 * and failure report with what each outcome calls for. A match gives 200 with the stored member, a
 * refused login 404 with the name sent, a body that does not bind 400, and a check that breaks
 * down 500. Tests arrange their case by changing rows through exec before posting. The report text
 * grows over a test, so an empty one at the end covers the requests before it.
 */
#include "api/login.h"

#include "api_fixture.h"
#include "support/unaffordable_hash.h"
#include "util/password.h"

namespace tally::api {
namespace {

class LoginTest : public ApiTest {
 protected:
  void SetUp() override {
    exec(testing::kPlainSchema);
    exec("INSERT INTO users VALUES (7, 'ann', 'Secret pw', 'user', 12)");
  }
};

constexpr const char* kAnn =
    "{\n    \"uid\": 7,\n    \"name\": \"ann\",\n    \"password\": \"\",\n    \"role\": \"user\",\n"
    "    \"points\": 12\n}";

// The name goes in unescaped, so pass only names without quotes or backslashes.
std::string given(const char* name) {
  return std::string("{\n    \"name\": \"") + name + "\",\n    \"password\": \"\"\n}";
}

TEST_F(LoginTest, RightPasswordAnswersTheStoredMemberWithoutPassword) {
  const auto r = post("/login", R"({"name":"ann","password":"Secret pw"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), kJson);
  EXPECT_EQ(r.body, kAnn);
  // Keys are matched without regard to case.
  EXPECT_EQ(post("/login", R"({"NAME":"ann","PassWord":"Secret pw"})").body, kAnn);
}

TEST_F(LoginTest, ArgonHashedPasswordsAreChecked) {
  const auto hash = util::hashPassword("correct horse");
  ASSERT_TRUE(hash);
  exec("INSERT INTO users VALUES (8, 'bo', '" + *hash + "', 'admin', 0)");
  EXPECT_EQ(post("/login", R"({"name":"bo","password":"correct horse"})").status, 200);
  // Sends the stored hash itself as the password: a plain text comparison with the column would
  // let it in.
  const auto wrong = post("/login", R"({"name":"bo","password":")" + *hash + R"("})");
  EXPECT_EQ(wrong.status, 404);
  EXPECT_EQ(wrong.body.find("argon"), std::string::npos);
}

TEST_F(LoginTest, WrongPasswordsAnswer404QuietlyWithTheGivenName) {
  // Near misses of "Secret pw": other case, a trailing space, nothing, a prefix. Folding, trimming
  // or comparing only the given length would let one through.
  for (const char* password : {"secret pw", "Secret pw ", "", "Secret"}) {
    const auto r = post("/login", std::string(R"({"name":"ann","password":")") + password + "\"}");
    EXPECT_EQ(r.status, 404) << password;
    EXPECT_EQ(r.body, given("ann"));
  }
  EXPECT_EQ(reports(), "");
}

TEST_F(LoginTest, UnknownNameAnswersTheSame404ButReportsWhy) {
  // The password is ann's right one, so only the name can cause the 404.
  const auto r = post("/login", R"({"name":"zed","password":"Secret pw"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, given("zed"));
  EXPECT_NE(reports().find("[Recovery]"), std::string::npos);
  EXPECT_NE(reports().find("sql: no rows in result set\n"), std::string::npos);
}

TEST_F(LoginTest, OnlyTheFirstOfTwoMembersWithOneNameCanSignIn) {
  exec("INSERT INTO users VALUES (9, 'ann', 'other', 'user', 0)");
  EXPECT_EQ(post("/login", R"({"name":"ann","password":"Secret pw"})").status, 200);
  // The password of row 9 is held against row 7's and fails; the search does not go on to the
  // second ann.
  EXPECT_EQ(post("/login", R"({"name":"ann","password":"other"})").status, 404);
}

TEST_F(LoginTest, ChecksThatCannotBeMadeAnswer500AndReportWhy) {
  // A row that cannot be read, or a stored hash whose cost the host cannot
  // meet, is no wrong password: the service failed, and says so.
  const auto unaffordable = testing::unaffordableHash("pw");
  ASSERT_TRUE(unaffordable);
  struct Case {
    std::string why;
    std::string row;
    std::string report;
  } cases[] = {
      {"unreadable row", "(10, 'nul', 'pw', NULL, 0)",
       "sql: Scan error on column index 3, name \"role\": converting NULL to string is "
       "unsupported\n"},
      {"hash beyond memory", "(10, 'nul', '" + *unaffordable + "', 'user', 0)",
       "cannot check the password: out of memory\n"},
  };
  for (const Case& c : cases) {
    // Frees uid 10 for the second case; in the first the delete finds nothing.
    exec("DELETE FROM users WHERE uid = 10; INSERT INTO users VALUES " + c.row);
    // In a child whose address space cannot hold the hash's memory, served
    // there by a server of its own: the one here does not run in the child.
    EXPECT_EQ(testing::inLimitedChild([this, &c]() -> std::string {
                (void)server_.release();
                server_ = std::make_unique<testing::TestServer>(engine_);
                // Only text added after this point counts as this request's report.
                const std::size_t before = reports().size();
                const auto r = post("/login", R"({"name":"nul","password":"pw"})");
                if (r.status != 500) return "status " + std::to_string(r.status);
                if (r.header("Content-Length") != "0") return "a body";
                if (reports().find(c.report, before) == std::string::npos)
                  return "reported " + reports().substr(before);
                return "";
              }),
              "")
        << c.why;
  }
}

TEST_F(LoginTest, BodiesThatDoNotBindAnswer400WithoutALookup) {
  EXPECT_EQ(post("/login", "").status, 400);
  const auto r = post("/login", R"({"name":5,"password":"p"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, given(""));
  // A lookup of the empty name would have reported that no rows were found, so silence shows none
  // was made.
  EXPECT_EQ(reports(), "");
}

TEST_F(LoginTest, MissingTableAborts500) {
  exec("DROP TABLE users");
  // Unlike an unknown name, which gives 404 and echoes the name, a failing query leaves the body
  // empty.
  const auto r = post("/login", R"({"name":"ann","password":"x"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_NE(reports().find("no such table: users\n"), std::string::npos);
}

}  // namespace
}  // namespace tally::api
