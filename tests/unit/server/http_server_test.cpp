/*
 * Checks what the server puts on the wire: raw request text goes out through a socket client, and
 * the parsed reply or the plain bytes are compared with the expected ones. The fixture registers
 * small routes on an engine and runs a server around it, so a request passes from client to
 * server, through a counting wrapper, into its handler. A counter that stays at 0 shows that a
 * request was answered without any route. Tests about connection reuse send again on the same
 * client; single exchanges use a helper that opens a fresh connection.
 */
#include "server/http_server.h"

#include <gtest/gtest.h>

#include <atomic>

#include "frame/abort.h"
#include "support/captured_console.h"
#include "support/test_server.h"

namespace tally::server {
namespace {

using namespace frame;

using testing::RawClient;
using testing::Reply;

// Member order matters here: the engine is built with the captured console, and the server with
// the engine. Destruction runs the other way, so the server goes first, while the counter and
// engine its handlers use still exist.
class HttpServerTest : public ::testing::Test {
 protected:
  HttpServerTest() : engine_(RunMode::release, capture_.console()) {
    // Wraps a handler so that the count goes up before it runs. The handler is captured by value
    // because this lambda ends with the constructor, while the routes live on in the engine.
    auto add = [this](const char* method, const char* path, Handler fn) {
      engine_.addRoute(method, path, {path, [this, fn](Context& c) {
                                        ++handled_;
                                        fn(c);
                                      }});
    };
    add("GET", "/hello", [](Context& c) {
      c.writer().header().set("Content-Type", "text/plain");
      (void)c.writer().write("hello");
    });
    add("GET", "/json", [](Context& c) { (void)c.writer().write("{\n    \"a\": 1\n}"); });
    add("GET", "/page", [](Context& c) { (void)c.writer().write("  <HTML><body>x"); });
    // Ten writes of 1000 bytes, 'a' to 'j', 10000 in all: more than the 2048-byte reply buffer, so
    // the head has to go out before the total length is known.
    add("GET", "/big", [](Context& c) {
      for (int i = 0; i < 10; ++i) (void)c.writer().write(std::string(1000, 'a' + i));
    });
    add("POST", "/length", [](Context& c) {
      (void)c.writer().write(std::to_string(testing::readWholeBody(*c.request().body).size()));
    });
    // Never touches the request body, which leaves the server to discard it or to close the
    // connection.
    add("POST", "/ignore", [](Context& c) { (void)c.writer().write("ignored"); });
    add("GET", "/late-header", [](Context& c) {
      c.writer().header().set("X-Early", "1");
      // Commits the head here, so the header set after it comes too late.
      c.writer().writeHeaderNow();
      c.writer().header().set("X-Late", "1");
    });
    // Sets a type and a length on purpose, so that the test can see them removed from a 304.
    add("GET", "/not-modified", [](Context& c) {
      c.writer().header().set("Content-Type", "application/json; charset=utf-8");
      c.writer().header().set("Content-Length", "5");
      c.writer().setStatus(304);
      c.writer().writeHeaderNow();
    });
    add("GET", "/no-content", [](Context& c) {
      c.writer().header().set("Content-Type", "application/json; charset=utf-8");
      c.writer().setStatus(204);
      c.writer().writeHeaderNow();
    });
    // As many bytes as the query says, written 1000 at a time.
    add("HEAD", "/sized", [](Context& c) {
      // A query of 2049 gives writes of 1000, 1000 and 49, so the last one straddles the end of
      // the buffer.
      for (std::size_t left = std::stoul(c.request().rawQuery); left > 0;) {
        const std::size_t n = std::min<std::size_t>(left, 1000);
        (void)c.writer().write(std::string(n, 'h'));
        left -= n;
      }
    });
    add("GET", "/query", [](Context& c) { (void)c.writer().write(c.request().rawQuery); });
    add("GET", "/path/*filepath", [](Context& c) { (void)c.writer().write(c.param()); });
  }

  // Pass head as true for a HEAD request: its reply may announce a length, and the reader must not
  // wait for a body that never comes. The connection is dropped on return, so this does not suit
  // tests of reuse.
  Reply roundTrip(const std::string& request, bool head = false) {
    RawClient client(server_.port());
    client.send(request);
    return client.readReply(head);
  }

  testing::CapturedConsole capture_{false};
  Engine engine_;
  // Atomic because handlers count up on the server's side while the test's own thread reads it.
  std::atomic<int> handled_{0};
  testing::TestServer server_{engine_};
};

TEST_F(HttpServerTest, KeepAliveServesRequestAfterRequestWithDateAndLength) {
  RawClient client(server_.port());
  for (int i = 0; i < 3; ++i) {
    client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    const Reply r = client.readReply();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(r.header("Content-Length"), "5");
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    // Stops the test when the field is absent, since the next line dereferences the optional.
    ASSERT_TRUE(r.header("Date"));
    EXPECT_TRUE(r.header("Date")->ends_with(" GMT"));
    // An HTTP/1.1 connection persists by default, so nothing needs announcing.
    EXPECT_FALSE(r.header("Connection"));
  }
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  RawClient client(server_.port());
  // Both requests leave in one write, so the server has to keep the bytes past the first head for
  // the next round.
  client.send(
      "GET /query?a=1 HTTP/1.1\r\nHost: x\r\n\r\nGET /query?b=2 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.readReply().body, "a=1");
  EXPECT_EQ(client.readReply().body, "b=2");
}

TEST_F(HttpServerTest, Http10ClosesUnlessKeepAliveIsAsked) {
  {
    RawClient client(server_.port());
    client.send("GET /hello HTTP/1.0\r\n\r\n");
    const Reply r = client.readReply();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_FALSE(r.header("Connection"));
    EXPECT_TRUE(client.closedByServer());
  }
  RawClient client(server_.port());
  client.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  // An HTTP/1.0 peer assumes a close unless told otherwise, so the reply must say keep-alive. The
  // second request then shows that the connection really stayed open.
  EXPECT_EQ(client.readReply().header("Connection"), "keep-alive");
  client.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(client.readReply().body, "hello");
}

TEST_F(HttpServerTest, ConnectionCloseIsHonouredAndAnnounced) {
  RawClient client(server_.port());
  client.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.readReply().header("Connection"), "close");
  EXPECT_TRUE(client.closedByServer());
}

TEST_F(HttpServerTest, LongBodiesAreChunkedForHttp11AndCloseDelimitedForHttp10) {
  std::string expected;
  for (int i = 0; i < 10; ++i) expected += std::string(1000, 'a' + i);
  const Reply r11 = roundTrip("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(r11.chunked);
  EXPECT_FALSE(r11.header("Content-Length"));
  EXPECT_EQ(r11.body, expected);

  // HTTP/1.0 has no chunked coding, so with no length either, the end of the connection marks the
  // end of the body.
  const Reply r10 = roundTrip("GET /big HTTP/1.0\r\n\r\n");
  EXPECT_FALSE(r10.chunked);
  EXPECT_FALSE(r10.header("Content-Length"));
  EXPECT_EQ(r10.body, expected);
}

TEST_F(HttpServerTest, BodyWithoutContentTypeIsLabelledBySniffing) {
  // JSON text gets no type of its own from sniffing and comes out as plain text. The page is
  // recognised despite its leading blanks and upper-case tag.
  EXPECT_EQ(roundTrip("GET /json HTTP/1.1\r\nHost: x\r\n\r\n").header("Content-Type"),
            "text/plain; charset=utf-8");
  EXPECT_EQ(roundTrip("GET /page HTTP/1.1\r\nHost: x\r\n\r\n").header("Content-Type"),
            "text/html; charset=utf-8");
}

TEST_F(HttpServerTest, HeaderChangesAfterCommitDoNotReachThePeer) {
  const Reply r = roundTrip("GET /late-header HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.header("X-Early"), "1");
  EXPECT_FALSE(r.header("X-Late"));
  // The early commit fixed the fields but the length was still worked out: no body was written,
  // hence 0.
  EXPECT_EQ(r.header("Content-Length"), "0");
}

TEST_F(HttpServerTest, BodilessStatusesLoseTheirFramingHeaders) {
  const Reply notModified = roundTrip("GET /not-modified HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(notModified.status, 304);
  EXPECT_FALSE(notModified.header("Content-Type"));
  EXPECT_FALSE(notModified.header("Content-Length"));
  EXPECT_FALSE(notModified.header("Transfer-Encoding"));
  EXPECT_TRUE(notModified.header("Date"));

  const Reply noContent = roundTrip("GET /no-content HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(noContent.status, 204);
  // Unlike the 304 above, a 204 keeps its content type and loses just the length.
  EXPECT_EQ(noContent.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(noContent.header("Content-Length"));
}

// Within the reply buffer, past it by a byte, and far past it: no body byte
// goes out, however the handler's writes fall around the buffer's end, and
// the next request on the connection is read from where the reply ended.
TEST_F(HttpServerTest, HeadRepliesCarryLengthButNoBody) {
  for (const int size : {12, 2049, 100000}) {
    RawClient client(server_.port());
    client.setReceiveTimeout(20000);
    client.send("HEAD /sized?" + std::to_string(size) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const Reply r = client.readReply(true);
    EXPECT_EQ(r.status, 200) << size;
    // A body that fits the buffer is measured before the head goes out.
    if (size == 12) {
      EXPECT_EQ(r.header("Content-Length"), "12");
    }
    // Any stray 'h' from the HEAD body would stand before this reply's status line and spoil its
    // parsing.
    client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    Reply next;
    try {
      next = client.readReply();
    } catch (const std::exception& e) {
      ADD_FAILURE() << size << ": the next reply does not parse (" << e.what() << ")";
      continue;
    }
    EXPECT_EQ(next.statusLine, "HTTP/1.1 200 OK") << size;
    EXPECT_EQ(next.body, "hello") << size;
  }
}

TEST_F(HttpServerTest, RequestBodiesAreReadWithLengthOrChunkedCoding) {
  EXPECT_EQ(
      roundTrip("POST /length HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world").body,
      "11");
  // Chunks of 5 and 6 bytes join to "hello world", the same 11 bytes as in the length case.
  EXPECT_EQ(roundTrip("POST /length HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")
                .body,
            "11");
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  RawClient client(server_.port());
  client.send(
      "POST /length HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  // The body is held back until this interim reply arrives. The handler's read has to trigger it,
  // or client and server would wait for each other.
  EXPECT_EQ(client.readReply().status, 100);
  client.send("abc");
  EXPECT_EQ(client.readReply().body, "3");
}

TEST_F(HttpServerTest, SmallUnreadBodyIsDiscardedAndTheConnectionKept) {
  RawClient client(server_.port());
  client.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
              std::string(1000, 'x'));
  const Reply r = client.readReply();
  EXPECT_EQ(r.body, "ignored");
  EXPECT_FALSE(r.header("Connection"));
  // Had the 1000 unread bytes not been discarded, they would be taken for the start of this
  // request.
  client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.readReply().body, "hello");
}

TEST_F(HttpServerTest, LargeUnreadBodyClosesTheConnection) {
  RawClient client(server_.port());
  // The body is announced but not sent, so the server must decide from the declared length alone,
  // without waiting for the bytes.
  client.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n");
  const Reply r = client.readReply();
  EXPECT_EQ(r.body, "ignored");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(client.closedByServer());
}

TEST_F(HttpServerTest, UnreadChunkedBodyOverTheLimitClosesTheConnection) {
  RawClient client(server_.port());
  client.send("POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  // The size line is hexadecimal: 10000 is 65536 bytes. No zero-size chunk follows, so the server
  // cannot find the body's end and has to give up at its limit.
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'y') + "\r\n";
  for (int i = 0; i < 5; ++i) client.send(chunk);  // 320 KiB, more than is discarded
  const Reply r = client.readReply();
  EXPECT_EQ(r.header("Connection"), "close");
}

TEST_F(HttpServerTest, OversizedHeadIsAnswered431AndClosed) {
  RawClient client(server_.port());
  std::string request = "GET /hello HTTP/1.1\r\nHost: x\r\n";
  // Each field is 8012 bytes. The loop ends at 1,056,768 bytes or more, which is at least 4096
  // past the head budget of 1,052,672.
  const std::string field = "X-Filler: " + std::string(8000, 'f') + "\r\n";
  while (request.size() < (1u << 20) + 8192) request += field;
  request += "\r\n";
  try {
    client.send(request);
  } catch (const std::runtime_error&) {
    // The server may close before the whole head is sent.
  }
  // Reads raw bytes to the end of the connection, so this also waits for the close and lets the
  // last check show that nothing follows the body.
  const std::string reply = client.readToEnd();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"))
      << reply.substr(0, 80);
  EXPECT_NE(reply.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_TRUE(reply.ends_with("\r\n\r\n431 Request Header Fields Too Large"));
  EXPECT_EQ(handled_, 0);
}

TEST_F(HttpServerTest, MalformedRequestsAre400AndNeverReachTheEngine) {
  const char* const bad[] = {
      "GARBAGE\r\n\r\n",
      "GET /hello HTTP/1.1\r\n\r\n",                        // no Host
      "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",  // two Hosts
      "GET /hel%zzlo HTTP/1.1\r\nHost: x\r\n\r\n",          // bad escape
      "GET hello HTTP/1.1\r\nHost: x\r\n\r\n",              // not a path
      "POST /length HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      ("POST /length HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n"),  // one request: head and body
  };
  for (const char* request : bad) {
    RawClient client(server_.port());
    client.send(request);
    // Returns once the server closes, so a connection kept open after a 400 would not get past
    // this line.
    const std::string reply = client.readToEnd();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << request << "\n" << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
  }
  EXPECT_EQ(handled_, 0);
}

TEST_F(HttpServerTest, OptionsStarIsAnsweredByTheServerItself) {
  RawClient client(server_.port());
  client.send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  const Reply r = client.readReply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(handled_, 0);
  // Reuses the connection the first reply left open. This time 5000 body bytes come along with no
  // handler to read them, and the reply announces a close.
  client.send("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" +
              std::string(5000, 'o'));
  EXPECT_EQ(client.readReply().header("Connection"), "close");
}

TEST_F(HttpServerTest, TargetsAreDecodedAndWildcardsCaptureTheRest) {
  // The escape is decoded before the capture, and the captured part keeps its leading slash.
  EXPECT_EQ(roundTrip("GET /path/a%20b/c HTTP/1.1\r\nHost: x\r\n\r\n").body, "/a b/c");
  // An absolute target is routed by its path alone. The query stays raw: %41 is not turned into
  // "A".
  EXPECT_EQ(roundTrip("GET http://example.com/query?z=%41 HTTP/1.1\r\nHost: x\r\n\r\n").body,
            "z=%41");
}

TEST_F(HttpServerTest, SemicolonInTheQueryIsWarnedAboutAfterTheChain) {
  // The reply's content does not matter here, but waiting for it does: it orders the server's
  // warning before the check below.
  roundTrip("GET /query?a=1;b=2 HTTP/1.1\r\nHost: x\r\n\r\n");
  // The warning is written before the reply is flushed, so it is there now.
  EXPECT_NE(capture_.err().find("http: URL query contains semicolon"), std::string::npos);
}

}  // namespace
}  // namespace tally::server
