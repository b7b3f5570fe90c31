// Requests that once ended the whole process, and the framing limits around
// them, against the real binary: each gets the status it should, and the
// same process answers a normal request afterwards. Nothing a refused body
// carried is ever committed.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "fault_deployment.h"

namespace tally::testing {
namespace {

// 1,048,576 + 4,096 = 1,052,672 bytes. A head of exactly this size is still answered 200, one byte
// more gets 431.
constexpr std::size_t kHeadBudget = (1u << 20) + 4096;
// The trailer case fills it exactly: 175,444 fields of 6 bytes make 1,052,664, and a last field
// with three v's adds 8. The blank line that ends the trailer comes on top.
constexpr std::size_t kTrailerBudget = kHeadBudget;

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// `chunks` goes out as given: the caller supplies the sizes, the final "0" chunk and the trailer,
// and can therefore break any of them.
std::string chunked(const std::string& path, const std::string& chunks) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n\r\n" +
         chunks;
}

// Writes the size in hexadecimal, as chunked coding wants it: the 35 bytes of kLogin are announced
// as "23". The closing zero chunk is left to the caller.
std::string oneChunk(const std::string& body) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return std::string(size) + "\r\n" + body + "\r\n";
}

// "GET /getTasks" padded with one field to exactly `size` head bytes.
std::string headOf(std::size_t size, const std::string& fields = "") {
  std::string head = "GET /getTasks HTTP/1.1\r\nHost: t\r\n" + fields;
  // The 11 bytes are "X-Pad: ", its line end and the blank line. `size` must leave room for them,
  // as the subtraction is unsigned. With 174,000 small fields the head is 1,044,033 bytes so far,
  // which leaves 8,628 for the padding.
  head += "X-Pad: " + std::string(size - head.size() - 11, 'p') + "\r\n";
  return head + "\r\n";
}

struct Outcome {
  // Stays 0 when no reply could be read, which matches no case's status.
  int status = 0;
  bool closes = false;
};

// Sends `request` while reading the reply, so that a server that stops
// reading part-way still gets its reply through; `byteByByte` sends it a
// byte a segment, until the reply begins.
Outcome exchange(const std::string& request, bool byteByByte) {
  Outcome o;
  try {
    RawClient client(kServicePort);
    client.setReceiveTimeout(30000);
    if (byteByByte) client.sendByteByByte(request);
    std::thread sender([&] {
      try {
        if (!byteByByte) client.send(request);
      } catch (const std::runtime_error&) {
        // The server closed before the whole request went out.
      }
    });
    try {
      const Reply r = client.readReply();
      o.status = r.status;
      o.closes = r.header("Connection") == "close";
    } catch (const std::runtime_error&) {
    }
    client.shutdownWrite();
    sender.join();
  } catch (const std::runtime_error&) {
  }
  return o;
}

// 27 bytes long, hence the chunk size "1b" in the cases below. There the framing is broken but the
// task itself is valid, so one accepted by mistake would show up as a row.
const std::string kTask = R"({"name":"never","points":1})";
const std::string kLogin = R"({"name":"member1","password":"pw1"})";

// `kTask` in two chunks, every chunk line and chunk end a bare LF.
std::string bareLineFeedChunks() {
  char lines[64];
  std::snprintf(lines, sizeof lines, "a\n%s\n%zx\n", kTask.substr(0, 10).c_str(),
                kTask.size() - 10);
  return lines + kTask.substr(10) + "\n0\n\n";
}

TEST(HostileRequestsTest, EveryRequestIsAnsweredAndTheSameProcessServesOn) {
  FaultDeployment deployment;
  TallyProcess tally(deployment.dir(), "release");
  ASSERT_TRUE(serving(tally));
  const struct {
    const char* name;
    std::string request;
    int status;
    bool closes;
    bool byteByByte = false;
  } cases[] = {
      {"a 70,000-byte field", get("/getTasks", "X-Filler: " + std::string(70000, 'f') + "\r\n"),
       200, false},
      {"a 300,000-byte field", get("/getTasks", "X-Filler: " + std::string(300000, 'f') + "\r\n"),
       200, false},
      {"a 1,000,000-byte field",
       get("/getTasks", "X-Filler: " + std::string(1000000, 'f') + "\r\n"), 200, false},
      {"a 70,000-byte field name", get("/getTasks", std::string(70000, 'n') + ": v\r\n"), 200,
       false},
      {"a 66 KB cookie of 13,200 pairs", get("/", "Cookie: " + repeated("a=b; ", 13200) + "\r\n"),
       200, false},
      {"a 70,000-byte bearer token",
       get("/getTasks", "Authorization: Bearer " + std::string(70000, 't') + "\r\n"), 200, false},
      {"a 70 KB trailer field after a login",
       chunked("/login", oneChunk(kLogin) + "0\r\nX-Big: " + std::string(70000, 't') + "\r\n\r\n"),
       200, false},
      {"a 900 KB request target", get("/getTasks?q=" + std::string(900000, 'q')), 200, false},
      {"20,000 small fields", get("/getTasks", repeated("X: v\r\n", 20000)), 200, false},
      {"a head of tiny fields exactly at the budget",
       headOf(kHeadBudget, repeated("X: v\r\n", 174000)), 200, false},
      {"a head one byte past the budget", headOf(kHeadBudget + 1), 431, true},
      {"a trailer of tiny fields at its budget",
       chunked("/login", oneChunk(kLogin) + "0\r\n" + repeated("X: v\r\n", kTrailerBudget / 6 - 1) +
                             "X: " + std::string(kTrailerBudget % 6 + 1, 'v') + "\r\n\r\n"),
       200, false},
      // The login is answered, but its connection is closed and the rest of
      // the trailer never read.
      {"a 32 MB trailer of tiny fields",
       chunked("/login", oneChunk(kLogin) + "0\r\n" + repeated("X: v\r\n", 32000000 / 6) + "\r\n"),
       200, true},
      {"a chunk size of ffffffffffffffff",
       chunked("/addTask", "ffffffffffffffff\r\n" + kTask + "\r\n0\r\n\r\n"), 400, true},
      {"a chunk size just past any body",
       chunked("/addTask", "8000000000000000\r\n" + kTask + "\r\n0\r\n\r\n"), 400, true},
      {"a bare LF after the chunk size", chunked("/addTask", "1b\n" + kTask + "\r\n0\r\n\r\n"), 400,
       true},
      {"a bare LF after the chunk data", chunked("/addTask", "1b\r\n" + kTask + "\n0\r\n\r\n"), 400,
       true},
      {"every chunk line ended by a bare LF", chunked("/addTask", bareLineFeedChunks()), 400, true},
      {"every chunk line ended by a bare LF, byte by byte",
       chunked("/addTask", bareLineFeedChunks()), 400, true, true},
      {"a chunk size that is not hex", chunked("/addTask", "1g\r\n" + kTask + "\r\n0\r\n\r\n"), 400,
       true},
      {"a length beyond any body",
       "POST /addTask HTTP/1.1\r\nHost: t\r\nContent-Length: 9223372036854775808\r\n\r\n" + kTask,
       400, true},
  };
  for (const auto& c : cases) {
    const Outcome o = exchange(c.request, c.byteByByte);
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.closes, c.closes) << c.name;
    const Reply after = roundTrip(get("/getTasks"));
    ASSERT_EQ(after.status, 200) << "after " << c.name << "\n" << tally.err();
  }
  EXPECT_TRUE(listensOnServicePort(tally.pid()));
  EXPECT_EQ(queryText(deployment.database(), "SELECT count(*) FROM activities"), "2");
  EXPECT_EQ(tally.err(), "");
}

}  // namespace
}  // namespace tally::testing
