// Hostile HTTP against the in-process server: ambiguous framing is refused
// before the engine sees the request, and no request hidden in a body is
// ever executed.
//
// What Beast's parser does with the lax forms, as pinned here:
//   - bare LF line endings (in the request line or the fields) are refused:
//     400 and the connection closed;
//   - header folding (obs-fold: a field line continued by a line that starts
//     with a blank) is read unambiguously: the pieces are joined by one
//     blank, so "Content-Length:\r\n 4" is a length of 4;
//   - several Content-Length fields, or one with a list, count when all
//     values agree and are refused otherwise.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "server/http_server.h"
#include "support/captured_console.h"
#include "support/test_server.h"

namespace tally::server {
namespace {

using namespace frame;

using testing::RawClient;
using testing::Reply;

class HostileHttpTest : public ::testing::Test {
 protected:
  HostileHttpTest() : engine_(RunMode::release, capture_.console()) {
    auto add = [this](const char* method, const char* path, Handler fn) {
      engine_.addRoute(method, path, {path, [this, path, fn](Context& c) {
                                        {
                                          std::lock_guard lock(mu_);
                                          ++handled_[path];
                                        }
                                        fn(c);
                                      }});
    };
    // Echoes the body it read, or the read's error.
    add("POST", "/echo", testing::echoBody);
    add("POST", "/ignore", [](Context& c) { (void)c.writer().write("ignored"); });
    add("GET", "/hello", [](Context& c) { (void)c.writer().write("hello"); });
    add("GET", "/header", [](Context& c) {
      const auto v = c.request().headers.get("X-Folded");
      (void)c.writer().write(v ? std::string(*v) : "absent");
    });
    // The size of the longest field name and value, and the number of fields.
    add("GET", "/sizes", [](Context& c) {
      std::size_t name = 0;
      std::size_t value = 0;
      for (const auto& [n, v] : c.request().headers) {
        name = std::max(name, n.size());
        value = std::max(value, v.size());
      }
      (void)c.writer().write(std::to_string(name) + " " + std::to_string(value) + " " +
                             std::to_string(c.request().headers.size()));
    });
    add("POST", "/length", [](Context& c) {
      (void)c.writer().write(std::to_string(testing::readWholeBody(*c.request().body).size()));
    });
  }

  int handled(const std::string& path) {
    std::lock_guard lock(mu_);
    return handled_[path];
  }
  int handledTotal() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [path, count] : handled_) n += count;
    return n;
  }

  testing::CapturedConsole capture_{false};
  Engine engine_;
  std::mutex mu_;
  std::map<std::string, int> handled_;
  testing::TestServer server_{engine_};
};

// Everything the server sends on a connection that carries `request`,
// followed by a well-formed request that must not be answered.
std::string sendAndReadToClose(unsigned short port, const std::string& request) {
  RawClient client(port);
  client.setReceiveTimeout(20000);  // a connection left hanging fails the case
  try {
    client.send(request + "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  } catch (const std::runtime_error&) {
    // The server may close before the whole request is sent.
  }
  return client.readToEnd();
}

TEST_F(HostileHttpTest, AmbiguousFramingIsRefusedBeforeTheEngine) {
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"conflicting lengths",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
      {"conflicting lengths in one list",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 4\r\n\r\nabcd"},
      {"length, then chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n"},
      {"chunked, then length",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
       "0\r\n\r\n"},
      {"chunked twice",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"negative length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n"},
      {"signed length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: +4\r\n\r\nabcd"},
      {"hex length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0x4\r\n\r\nabcd"},
      {"overflowing length",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551617\r\n\r\nabcd"},
      {"blank before the colon",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length : 4\r\n\r\nabcd"},
      {"NUL in the target", std::string("GET /hel\0lo HTTP/1.1\r\nHost: x\r\n\r\n", 34)},
      {"control byte in the target", "GET /hel\x01lo HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"DEL in the target", "GET /hel\x7flo HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"NUL in a field value",
       std::string("GET /hello HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n", 42)},
      {"bare LF after the request line", "GET /hello HTTP/1.1\nHost: x\r\n\r\n"},
      {"bare LF after a field", "GET /hello HTTP/1.1\r\nHost: x\n\r\n"},
      {"bare LF everywhere", "GET /hello HTTP/1.1\nHost: x\n\n"},
      {"bare CR", "GET /hello HTTP/1.1\rHost: x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const std::string reply = sendAndReadToClose(server_.port(), c.request);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.name << "\n" << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << c.name;
    // One reply only: the request after it was never read.
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << c.name << "\n" << reply;
  }
  EXPECT_EQ(handledTotal(), 0);
}

TEST_F(HostileHttpTest, TransferCodingsOtherThanChunkedAreNotImplemented) {
  for (const char* coding : {"gzip", "gzip, chunked", "chunked, gzip", "identity"}) {
    const std::string reply = sendAndReadToClose(
        server_.port(), std::string("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") +
                            coding + "\r\n\r\n0\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 501 Not Implemented\r\n")) << coding << "\n" << reply;
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << coding;
  }
  EXPECT_EQ(handledTotal(), 0);
}

// A chunked body is read as the handler asks for it, so a bad chunk shows as
// a failed read: the handler answers what it answers for a body it cannot
// read (400 here, as binding does), the connection is closed after the
// reply, and nothing after the bad chunk is ever read as a request.
TEST_F(HostileHttpTest, MalformedChunksFailTheBodyAndCloseTheConnection) {
  const struct {
    const char* name;
    std::string chunks;
  } cases[] = {
      {"size not hex", "zz\r\nabc\r\n0\r\n\r\n"},
      {"size overflowing 64 bits", "10000000000000000\r\nabc\r\n0\r\n\r\n"},
      {"size far too large", "ffffffffffffffffffffffff\r\nabc\r\n0\r\n\r\n"},
      {"negative size", "-3\r\nabc\r\n0\r\n\r\n"},
      {"empty size", "\r\nabc\r\n0\r\n\r\n"},
      {"data longer than its size", "3\r\nabcdef\r\n0\r\n\r\n"},
      {"bare LF after the size", "3\nabc\r\n0\r\n\r\n"},
      {"blank inside the size", "1 0\r\nabc\r\n0\r\n\r\n"},
      {"the largest 64-bit size", "ffffffffffffffff\r\nabc\r\n0\r\n\r\n"},
      {"a size just past any body", "8000000000000000\r\nabc\r\n0\r\n\r\n"},
      {"bare LF after the data", "3\r\nabc\n0\r\n\r\n"},
      {"bare LF after the last chunk", "3\r\nabc\r\n0\n\r\n"},
      {"bare LF ending the trailer", "3\r\nabc\r\n0\r\n\n"},
      {"bare LF after a trailer field", "3\r\nabc\r\n0\r\nX-T: v\n\r\n"},
      {"bare LF after an extension", "3;ext=1\nabc\r\n0\r\n\r\n"},
      {"bare LF everywhere", "3\nabc\n0\n\n"},
      {"bare CR after the size", "3\rabc\r\n0\r\n\r\n"},
      {"a chunk line far too long", std::string(2 << 20, '0') + "3\r\nabc\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const std::string reply = sendAndReadToClose(
        server_.port(),
        std::string("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n") +
            c.chunks);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.name << "\n" << reply;
    EXPECT_NE(reply.find("read failed: "), std::string::npos) << c.name << "\n" << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << c.name;
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << c.name << "\n" << reply;
  }
  EXPECT_EQ(handled("/hello"), 0);
}

// A line that a bare LF ends is malformed as soon as the LF is here. A peer
// that sends nothing after it, and keeps its connection open, gets its 400 at
// once and sees the connection close; it does not wait for a time limit to
// end a wait for a CRLF that never comes. Sent in one write and byte by byte.
TEST_F(HostileHttpTest, ABareLineFeedIsRefusedWithoutWaitingForMoreBytes) {
  const std::string chunked =
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
    bool refusedByTheServer;  // the head itself: the engine never sees it
  } cases[] = {
      {"every chunk line", chunked + "a\n0123456789\n5\nabcde\n0\n\n", false},
      {"the first chunk size, its data still to come", chunked + "a\n", false},
      {"after the chunk data", chunked + "3\r\nabc\n", false},
      {"after the last chunk", chunked + "3\r\nabc\r\n0\n\n", false},
      {"after a trailer field", chunked + "3\r\nabc\r\n0\r\nX-T: v\n\n", false},
      {"ending the trailer", chunked + "3\r\nabc\r\n0\r\nX-T: v\r\n\n", false},
      {"every head line", "GET /hello HTTP/1.1\nHost: x\n\n", true},
      {"the request line, the rest still to come", "GET /hello HTTP/1.1\n", true},
  };
  for (const bool byteByByte : {false, true}) {
    for (const auto& c : cases) {
      const std::string name = std::string(c.name) + (byteByByte ? ", byte by byte" : "");
      RawClient client(server_.port());
      client.setReceiveTimeout(20000);  // past it the case fails as a hang
      if (byteByByte) {
        client.sendByteByByte(c.request);
      } else {
        client.send(c.request);
      }
      Reply r;
      try {
        r = client.readReply();
      } catch (const std::runtime_error& e) {
        ADD_FAILURE() << name << ": no reply: " << e.what();
        continue;
      }
      EXPECT_EQ(r.status, 400) << name;
      EXPECT_EQ(r.body.starts_with("read failed: "), !c.refusedByTheServer) << name << "\n"
                                                                            << r.body;
      EXPECT_EQ(r.header("Connection"), "close") << name;
      EXPECT_TRUE(client.closedByServer()) << name;
    }
  }
  EXPECT_EQ(handled("/hello"), 0);
}

TEST_F(HostileHttpTest, BadChunkInABodyTheHandlerLeftUnreadClosesTheConnection) {
  const std::string reply =
      sendAndReadToClose(server_.port(),
                         "POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "3\r\nabc\r\nzz\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << reply;
  EXPECT_EQ(handled("/hello"), 0);
}

TEST_F(HostileHttpTest, FoldedFieldsAreJoinedByOneBlank) {
  RawClient client(server_.port());
  client.send("GET /header HTTP/1.1\r\nHost: x\r\nX-Folded: one\r\n  two\r\n\tthree\r\n\r\n");
  EXPECT_EQ(client.readReply().body, "one two three");
  // A folded length is the same length to every reader of this server.
  client.send("POST /length HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 4\r\n\r\nabcd");
  EXPECT_EQ(client.readReply().body, "4");
  client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.readReply().body, "hello");
}

TEST_F(HostileHttpTest, AgreeingLengthsCountAsOne) {
  RawClient client(server_.port());
  client.send(
      "POST /length HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nContent-Length: 4\r\n\r\n"
      "abcd");
  EXPECT_EQ(client.readReply().body, "4");
  client.send("POST /length HTTP/1.1\r\nHost: x\r\nContent-Length: 4, 4\r\n\r\nabcd");
  EXPECT_EQ(client.readReply().body, "4");
}

TEST_F(HostileHttpTest, TransferCodingFromAnHttp10PeerClosesAfterTheReply) {
  RawClient client(server_.port());
  client.send(
      "POST /length HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
      "\r\n4\r\nabcd\r\n0\r\n\r\nGET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  const Reply r = client.readReply();
  EXPECT_EQ(r.body, "4");
  EXPECT_NE(r.header("Connection"), "keep-alive");
  EXPECT_TRUE(client.closedByServer());
  EXPECT_EQ(handled("/hello"), 0);
}

// Requests inside bodies: whatever the handler does with the body, its bytes
// are never read as a request.
TEST_F(HostileHttpTest, RequestsSmuggledInBodiesAreNeverExecuted) {
  const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";  // 32 bytes
  const std::string chunkedSmuggled = "20\r\n" + smuggled + "\r\n0\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"in a length body the handler reads",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 32\r\n\r\n" + smuggled},
      {"in a length body the handler leaves",
       "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 32\r\n\r\n" + smuggled},
      {"in a chunked body the handler reads",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedSmuggled},
      {"in a chunked body the handler leaves",
       "POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedSmuggled},
      {"in an HTTP/1.0 body",
       "POST /ignore HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 32\r\n\r\n" + smuggled},
      {"in a body sent before 100 Continue",
       "POST /ignore HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 32\r\n\r\n" +
           smuggled},
      {"in a chunked body of an HTTP/1.0 request",
       "POST /ignore HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunkedSmuggled},
  };
  for (const auto& c : cases) {
    RawClient client(server_.port());
    client.send(c.request);
    const Reply first = client.readReply();
    EXPECT_NE(first.status, 0) << c.name;
    // The connection goes on with the next request, or is closed; either way
    // the smuggled request is not answered.
    std::string rest;
    try {
      client.send(
          "POST /length HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1\r\n\r\n!");
      rest = client.readToEnd();
    } catch (const std::runtime_error&) {
      rest = client.readToEnd();
    }
    EXPECT_EQ(rest.find("hello"), std::string::npos) << c.name << "\n" << rest;
  }
  EXPECT_EQ(handled("/hello"), 0);
}

// The head budget, request line and fields together including the blank
// line that ends them.
constexpr std::size_t kHeadBudget = (1u << 20) + 4096;

// "GET /sizes" with `fields` (each with its line end), padded by one more
// field to exactly `size` bytes when `size` is given.
std::string sizesRequest(const std::string& fields, std::size_t size = 0) {
  std::string head = "GET /sizes HTTP/1.1\r\nHost: x\r\n" + fields;
  if (size > 0) {
    const std::size_t pad = size - head.size() - std::string_view("X-Pad: \r\n\r\n").size();
    head += "X-Pad: " + std::string(pad, 'p') + "\r\n";
  }
  return head + "\r\n";
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Any field of any size that fits in the head budget is kept whole, and the
// connection goes on to its next request.
TEST_F(HostileHttpTest, FieldsOfAnySizeWithinTheHeadBudgetAreKeptWhole) {
  const struct {
    const char* name;
    std::string request;
    const char* sizes;  // longest name, longest value, number of fields
  } cases[] = {
      {"a 70,000-byte value", sizesRequest("X-Filler: " + std::string(70000, 'f') + "\r\n"),
       "8 70000 1"},
      {"a 300,000-byte value", sizesRequest("X-Filler: " + std::string(300000, 'f') + "\r\n"),
       "8 300000 1"},
      {"a 1,000,000-byte value", sizesRequest("X-Filler: " + std::string(1000000, 'f') + "\r\n"),
       "8 1000000 1"},
      {"a 70,000-byte name", sizesRequest(std::string(70000, 'n') + ": v\r\n"), "70000 1 1"},
      {"a cookie of 13,200 pairs", sizesRequest("Cookie: " + repeated("ab=c; ", 13200) + "\r\n"),
       "6 79199 1"},
      {"a 70,000-byte bearer token",
       sizesRequest("Authorization: Bearer " + std::string(70000, 't') + "\r\n"), "13 70007 1"},
      {"20,000 small fields", sizesRequest(repeated("X: v\r\n", 20000)), "1 1 20000"},
      {"a head of tiny fields exactly at the budget",
       sizesRequest(repeated("X: v\r\n", 174000), kHeadBudget), "5 8631 174001"},
      {"one value exactly at the budget", sizesRequest("", kHeadBudget), "5 1052631 1"},
  };
  for (const auto& c : cases) {
    RawClient client(server_.port());
    client.setReceiveTimeout(20000);
    client.send(c.request);
    const Reply r = client.readReply();
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, c.sizes) << c.name;
    client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.readReply().body, "hello") << c.name;
  }
}

TEST_F(HostileHttpTest, AHeadOneBytePastTheBudgetIs431) {
  for (const std::string& fields : {repeated("X: v\r\n", 174000), std::string()}) {
    const std::string reply =
        sendAndReadToClose(server_.port(), sizesRequest(fields, kHeadBudget + 1));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"))
        << reply.substr(0, 80);
  }
  EXPECT_EQ(handled("/sizes"), 0);
}

// Trailer fields, each counted as its name, value and four bytes, have a
// budget of their own; past it the body fails and the connection closes.
TEST_F(HostileHttpTest, TrailersHaveABudgetOfTheirOwn) {
  constexpr std::size_t kTrailerBudget = kHeadBudget;
  // Tiny fields of six bytes, the last one padded to `size` bytes in all.
  const auto trailer = [](std::size_t size) {
    const std::size_t tiny = size / 6 - 1;
    return repeated("X: v\r\n", tiny) + "X: " + std::string(size - tiny * 6 - 5, 'v') + "\r\n";
  };
  const std::string chunked =
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nabcd\r\n0\r\n";
  const struct {
    const char* name;
    std::string trailer;
    bool accepted;
  } cases[] = {
      {"one 70,000-byte field", "X-Big: " + std::string(70000, 't') + "\r\n", true},
      {"tiny fields exactly at the budget", trailer(kTrailerBudget), true},
      {"tiny fields one byte past the budget", trailer(kTrailerBudget + 1), false},
      {"one field one byte past the budget", "X: " + std::string(kTrailerBudget - 4, 't') + "\r\n",
       false},
  };
  for (const auto& c : cases) {
    RawClient client(server_.port());
    client.setReceiveTimeout(20000);
    client.send(chunked + c.trailer + "\r\n");
    const Reply r = client.readReply();
    if (c.accepted) {
      EXPECT_EQ(r.status, 200) << c.name;
      EXPECT_EQ(r.body, "abcd") << c.name;
      client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(client.readReply().body, "hello") << c.name;
    } else {
      EXPECT_EQ(r.status, 400) << c.name;
      EXPECT_EQ(r.body, "read failed: http: trailer too large") << c.name;
      EXPECT_EQ(r.header("Connection"), "close") << c.name;
    }
  }
}

}  // namespace
}  // namespace tally::server
