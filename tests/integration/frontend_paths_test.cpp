// Paths under "/frontend" never reach outside the front-end directory of the
// real binary, however they are encoded: the database beside it and a file
// named like a sibling of it stay out of reach.

#include <gtest/gtest.h>

#include "fault_deployment.h"

namespace tally::testing {
namespace {

TEST(FrontendPathsTest, NoEncodingReachesOutsideTheFrontEnd) {
  FaultDeployment deployment;
  const std::string secret = "not for the web: 5d1c";
  std::ofstream(deployment.dir() / "secret.txt") << secret;
  std::ofstream(deployment.dir() / "frontendsecret.txt") << secret;
  TallyProcess tally(deployment.dir(), "release");
  ASSERT_TRUE(serving(tally));

  const char* const targets[] = {
      "/frontend/../secret.txt",
      "/frontend/../../secret.txt",
      "/frontend/%2e%2e/secret.txt",
      "/frontend/%2E%2E/secret.txt",
      "/frontend/.%2e/secret.txt",
      "/frontend/%2e%2e%2fsecret.txt",
      "/frontend/%2e%2e%2Fsecret.txt",
      "/frontend/..%2fsecret.txt",
      "/frontend/%252e%252e/secret.txt",
      "/frontend/..%5csecret.txt",
      "/frontend/..\\secret.txt",
      "/frontend/%c0%ae%c0%ae/secret.txt",
      "/frontend/%e0%80%ae%e0%80%ae/secret.txt",
      "/frontend//../secret.txt",
      "/frontend/./../secret.txt",
      "/frontend/sub/../../secret.txt",
      "/frontend/app.js/../../secret.txt",
      "/frontend/%2e%2e/database/data.db",
      "/frontend/../database/data.db",
      "/frontend/secret.txt%00.js",
      "/frontend/..%00/secret.txt",
      "/frontendsecret.txt",
      "/frontend%2f..%2fsecret.txt",
      "/frontend/..;/secret.txt",
      "http://t/frontend/../secret.txt",
      "/frontend/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
  };
  for (const char* target : targets) {
    for (const char* method : {"GET", "HEAD"}) {
      const Reply r = roundTrip(std::string(method) + " " + target + " HTTP/1.1\r\nHost: t\r\n\r\n",
                                std::string(method) == "HEAD");
      EXPECT_NE(r.status, 200) << method << " " << target;
      EXPECT_EQ(r.body.find(secret), std::string::npos) << method << " " << target;
      EXPECT_EQ(r.body.find("SQLite format 3"), std::string::npos) << method << " " << target;
      EXPECT_EQ(r.body.find("root:"), std::string::npos) << method << " " << target;
      // A redirect stays under the prefix.
      if (const auto location = r.header("Location")) {
        EXPECT_EQ(location->find(".."), std::string::npos) << target << " -> " << *location;
      }
    }
  }
  // The front end itself is served.
  EXPECT_EQ(roundTrip(get("/frontend/app.js")).status, 200);
}

}  // namespace
}  // namespace tally::testing
