// Every limit a request can reach, at the limit and just past it, against
// the real binary: the unread body the server drops to keep a connection,
// the body of OPTIONS *, the JSON body's size and nesting, the number of
// byte ranges, and the nesting of the front end's templates.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "fault_deployment.h"

namespace tally::testing {
namespace {

constexpr std::size_t kDiscardLimit = 256 << 10;
constexpr std::size_t kOptionsBodyLimit = 4 << 10;
constexpr std::size_t kJsonBodyLimit = 1 << 20;
constexpr std::size_t kJsonNesting = 10000;
constexpr std::size_t kRangeLimit = 200;
constexpr std::size_t kTemplateNesting = 100;

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct Outcome {
  int status = 0;
  bool closes = false;
  std::string body;
  bool nextAnswered = false;  // a request after it on the same connection
};

// Sends `request` (while reading, as a server that stops reading may answer
// early), then, unless the reply closes the connection, a second request.
Outcome exchange(const std::string& request) {
  Outcome o;
  RawClient client(kServicePort);
  client.setReceiveTimeout(30000);
  std::thread sender([&] {
    try {
      client.send(request);
    } catch (const std::runtime_error&) {
    }
  });
  try {
    const Reply r = client.readReply();
    o.status = r.status;
    o.body = r.body;
    o.closes = r.header("Connection") == "close";
  } catch (const std::runtime_error&) {
  }
  sender.join();
  if (o.status != 0 && !o.closes) {
    try {
      client.send(get("/getTasks"));
      o.nextAnswered = client.readReply().status == 200;
    } catch (const std::runtime_error&) {
    }
  }
  return o;
}

std::string withLength(const std::string& head, const std::string& body) {
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string chunkedBody(std::size_t size) {
  char line[24];
  std::snprintf(line, sizeof line, "%zx\r\n", size);
  return line + std::string(size, 'b') + "\r\n0\r\n\r\n";
}

std::string ranges(std::size_t count) {
  std::string v = "bytes=0-0";
  for (std::size_t i = 1; i < count; ++i) v += "," + std::to_string(i) + "-" + std::to_string(i);
  return "Range: " + v + "\r\n";
}

// {"name":"member1","password":"pw1","x":[[...]]}: the arrays reach `depth`
// levels, the object being level 0.
std::string loginNested(std::size_t depth) {
  return R"({"name":"member1","password":"pw1","x":)" + repeated("[", depth) +
         repeated("]", depth) + "}";
}

// A task whose value ends `end` bytes into the body, after leading blanks.
std::string taskEndingAt(std::size_t end) {
  const std::string value = R"({"name":"at the limit","points":7})";
  return std::string(end - value.size(), ' ') + value;
}

TEST(RequestLimitsTest, EachLimitHoldsAtItsValueAndActsJustPastIt) {
  FaultDeployment deployment;
  TallyProcess tally(deployment.dir(), "release");
  ASSERT_TRUE(serving(tally));
  const std::string getTasks = "GET /getTasks HTTP/1.1\r\nHost: t\r\n";
  const std::string options = "OPTIONS * HTTP/1.1\r\nHost: t\r\n";
  const std::string chunkedGet = getTasks + "Transfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;
    bool keeps;  // the connection serves the next request
  } cases[] = {
      {"unread length body just under the discard limit",
       withLength(getTasks, std::string(kDiscardLimit - 1, 'b')), 200, true},
      {"unread length body at the discard limit",
       withLength(getTasks, std::string(kDiscardLimit, 'b')), 200, false},
      {"unread chunked body at the discard limit", chunkedGet + chunkedBody(kDiscardLimit), 200,
       true},
      {"unread chunked body just past the discard limit",
       chunkedGet + chunkedBody(kDiscardLimit + 1), 200, false},
      {"OPTIONS * body at its limit", withLength(options, std::string(kOptionsBodyLimit, 'o')), 200,
       true},
      {"OPTIONS * body just past its limit",
       withLength(options, std::string(kOptionsBodyLimit + 1, 'o')), 200, false},
      {"JSON nesting at the limit", post("/login", loginNested(kJsonNesting)), 200, true},
      {"JSON nesting just past the limit", post("/login", loginNested(kJsonNesting + 1)), 400,
       true},
      {"JSON value ending at the body limit", post("/addTask", taskEndingAt(kJsonBodyLimit)), 200,
       true},
      {"JSON value ending just past the body limit",
       post("/addTask", taskEndingAt(kJsonBodyLimit + 1)), 400, true},
      {"byte ranges at the limit", get("/frontend/big.txt", ranges(kRangeLimit)), 206, true},
      {"byte ranges just past the limit", get("/frontend/big.txt", ranges(kRangeLimit + 1)), 200,
       true},
  };
  for (const auto& c : cases) {
    const Outcome o = exchange(c.request);
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.closes, !c.keeps) << c.name;
    EXPECT_EQ(o.nextAnswered, c.keeps) << c.name;
  }
  // Only the task within the limit was added.
  EXPECT_EQ(queryText(deployment.database(), "SELECT name FROM activities WHERE taskId > 2"),
            "at the limit");
  EXPECT_EQ(roundTrip(get("/frontend/big.txt", ranges(kRangeLimit + 1))).body.size(),
            kBigFileBytes);
  EXPECT_EQ(tally.err(), "");
}

TEST(RequestLimitsTest, TemplatesNestAsFarAsTheLimitAndNoFurther) {
  for (const std::size_t depth : {kTemplateNesting, kTemplateNesting + 1}) {
    TempDir dir;
    dir.write("frontend/index.html",
              repeated("{{if 1}}<b>", depth) + "deep" + repeated("</b>{{end}}", depth));
    TallyProcess tally(dir.path(), "release");
    if (depth == kTemplateNesting) {
      ASSERT_TRUE(serving(tally));
      const Reply r = roundTrip(get("/"));
      EXPECT_EQ(r.status, 200);
      EXPECT_NE(r.body.find("<b>deep</b>"), std::string::npos);
    } else {
      EXPECT_EQ(tally.waitForExit(), 2);
      EXPECT_NE(tally.err().find("exceeded maximum nesting depth of 100"), std::string::npos)
          << tally.err();
    }
  }
}

}  // namespace
}  // namespace tally::testing
