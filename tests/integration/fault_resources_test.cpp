// Ten thousand mixed requests, the failing paths among them: the service's
// open descriptors stay where they were after a warm-up. Its resident memory
// is recorded alongside (never asserted).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fault_deployment.h"

namespace tally::testing {
namespace {

// One request with the status it must get. `head` marks a reply that has no body even if its
// headers give a length, so the reader must not wait for one.
struct Mixed {
  std::string request;
  int status;
  bool head = false;
  bool closes = false;  // the server closes the connection after the reply
};

// The 24 entries are sent in this order, over and over. The two that end their connection stand
// last, so each round makes the driver connect anew at least twice.
std::vector<Mixed> mixedRequests() {
  // "zz" is no hexadecimal chunk size, so the server cannot tell where this request ends and the
  // next would begin.
  const std::string chunkedBad =
      "POST /completeTask HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n";
  return {
      {get("/getTasks"), 200},
      {get("/getHistory"), 200},
      {get("/getUserPoints"), 200},
      {post("/completeTask", completionBody(1, 1, "mixed", 1)), 200},
      {post("/completeTask", R"({"uid":1,"tid":)"), 400},
      {post("/completeTask", completionBody(2, 99, "no such activity", 1)), 304},
      {post("/login", R"({"name":"member1","password":"pw1"})"), 200},
      {post("/login", R"({"name":"member1","password":"wrong"})"), 404},
      {post("/login", R"({"name":"nobody","password":"x"})"), 404},
      {post("/addTask", R"({"name":"walk","points":"many"})"), 400},
      {get("/nowhere"), 404},
      {get("/getTasks/"), 301},
      {"HEAD /getTasks HTTP/1.1\r\nHost: t\r\n\r\n", 404, true},
      {get("/"), 200},
      {get("/frontend/app.js"), 200},
      {get("/frontend/missing.js"), 404},
      {get("/frontend/%2e%2e/database/data.db"), 404},
      {get("/frontend/index.html"), 301},
      {get("/frontend/style.css", "Range: bytes=0-9,20-29\r\n"), 206},
      {get("/frontend/style.css", "Range: bytes=999999999-\r\n"), 416},
      {get("/frontend/style.css", "If-Modified-Since: Fri, 31 Dec 9999 23:59:59 GMT\r\n"), 304},
      {"HEAD /frontend/big.txt HTTP/1.1\r\nHost: t\r\n\r\n", 200, true},
      {"GARBAGE\r\n\r\n", 400, false, true},
      {chunkedBad, 400, false, true},
  };
}

// Keeps one connection open across requests, as long as the server does, and connects again only
// when the last one was dropped.
class Driver {
 public:
  // Sends request number `n` of the mix; false when its reply was not the
  // one expected.
  bool send(const Mixed& m) {
    try {
      if (!client_) {
        client_ = std::make_unique<RawClient>(kServicePort);
        client_->setReceiveTimeout(30000);
      }
      client_->send(m.request);
      const Reply r = client_->readReply(m.head);
      // Dropped here so that the next request does not go out on a connection the server is
      // ending. `closes` covers a reply that does not announce it in a header.
      if (m.closes || r.header("Connection") == "close") client_.reset();
      return r.status == m.status;
    } catch (const std::runtime_error&) {
      // After a failure the position in the reply stream is unknown; a fresh connection keeps one
      // failure from spoiling the requests after it.
      client_.reset();
      return false;
    }
  }

 private:
  std::unique_ptr<RawClient> client_;
};

TEST(FaultResourcesTest, OpenFilesStayFlatOverTenThousandMixedRequests) {
  FaultDeployment deployment;
  TallyProcess tally(deployment.dir(), "release");
  ASSERT_TRUE(serving(tally));
  const std::vector<Mixed> mix = mixedRequests();
  Driver driver;

  constexpr int kWarmUp = 1000;
  constexpr int kRequests = 10000;
  for (int i = 0; i < kWarmUp; ++i) ASSERT_TRUE(driver.send(mix[i % mix.size()])) << i % mix.size();
  // The warm-up's connections have ended and their threads with them: the
  // main thread, the password workers' watching thread and the driver's
  // connection are left.
  ASSERT_TRUE(waitFor([&] { return procStatus(tally.pid(), "Threads") <= 3; }));
  const int filesBefore = openFiles(tally.pid());
  const long rssBefore = procStatus(tally.pid(), "VmRSS");

  int unexpected = 0;
  for (int i = 0; i < kRequests; ++i)
    if (!driver.send(mix[i % mix.size()])) ++unexpected;
  EXPECT_EQ(unexpected, 0);
  ASSERT_TRUE(waitFor([&] { return procStatus(tally.pid(), "Threads") <= 3; }));
  EXPECT_EQ(openFiles(tally.pid()), filesBefore);
  RecordProperty("openFiles", filesBefore);
  RecordProperty("rssKiBAfterWarmUp", static_cast<int>(rssBefore));
  RecordProperty("rssKiBAfter", static_cast<int>(procStatus(tally.pid(), "VmRSS")));
  EXPECT_TRUE(canConnect(kServicePort));
}

}  // namespace
}  // namespace tally::testing
