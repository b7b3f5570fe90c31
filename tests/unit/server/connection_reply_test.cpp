#include "server/connection_reply.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <string>
#include <vector>

namespace tally::server {
namespace {

using namespace frame;

// Keeps every write the reply makes, one string per system call.
class RecordingTransport : public Transport {
 public:
  std::expected<void, util::Error> writeAll(std::span<const std::string_view> pieces) override {
    std::string call;
    for (const std::string_view p : pieces) call.append(p);
    writes.push_back(std::move(call));
    return {};
  }
  std::string all() const {
    std::string out;
    for (const std::string& w : writes) out += w;
    return out;
  }
  std::vector<std::string> writes;
};

// The bytes of a reply after its Date header, which changes by the second.
std::string withoutDate(const std::string& wire) {
  const auto at = wire.find("Date: ");
  if (at == std::string::npos) return wire;
  return wire.substr(0, at) + wire.substr(wire.find("\r\n", at) + 2);
}

struct Written {
  std::vector<std::string> writes;
  bool reusable;
};

Written reply(const std::vector<std::string>& bodies, bool lastMarked) {
  RecordingTransport transport;
  ConnectionReply r(transport, ReplyTraits{}, [] { return true; });
  Headers h;
  h.set("Content-Type", "application/json; charset=utf-8");
  r.commitHead(200, h);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const bool last = lastMarked && i + 1 == bodies.size();
    EXPECT_TRUE(last ? r.writeLastBody(bodies[i]) : r.writeBody(bodies[i]));
  }
  const bool reusable = r.finish();
  return {transport.writes, reusable};
}

// Marking the last body write changes how many system calls a reply takes,
// never its bytes: a long body stays chunked, a short one keeps its length.
TEST(ConnectionReplyTest, LastBodyWriteEndsTheReplyInOneWriteWithTheSameBytes) {
  const std::string longBody(kBufferBeforeChunking + 1, 'x');
  const std::string shortBody = "{}";
  struct Case {
    const char* name;
    std::vector<std::string> bodies;
    std::size_t writesWhenMarked;
  } cases[] = {
      {"long body in one piece", {longBody}, 1},
      {"short body", {shortBody}, 1},
      {"long body after a short piece", {shortBody, longBody}, 1},
      {"piece after the head went out", {longBody, shortBody}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Written plain = reply(c.bodies, false);
    const Written marked = reply(c.bodies, true);
    std::string plainBytes, markedBytes;
    for (const auto& w : plain.writes) plainBytes += w;
    for (const auto& w : marked.writes) markedBytes += w;
    EXPECT_EQ(withoutDate(markedBytes), withoutDate(plainBytes));
    EXPECT_EQ(marked.writes.size(), c.writesWhenMarked);
    EXPECT_TRUE(marked.reusable);
  }
  const Written chunked = reply({longBody}, true);
  ASSERT_EQ(chunked.writes.size(), 1u);
  EXPECT_NE(chunked.writes[0].find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_TRUE(chunked.writes[0].ends_with("\r\n0\r\n\r\n"));
}

TEST(ConnectionReplyTest, NothingIsWrittenAfterTheEndOfAChunkedBody) {
  RecordingTransport transport;
  ConnectionReply r(transport, ReplyTraits{}, [] { return true; });
  r.commitHead(200, Headers{});
  ASSERT_TRUE(r.writeLastBody(std::string(kBufferBeforeChunking + 1, 'x')));
  EXPECT_FALSE(r.writeBody("more"));
  EXPECT_TRUE(r.finish());
  ASSERT_EQ(transport.writes.size(), 1u);
  EXPECT_EQ(transport.all().find("more"), std::string::npos);
}

// A file of `size` bytes, removed at the end of the test.
class TempFile {
 public:
  explicit TempFile(std::size_t size) {
    char path[] = "/tmp/tally-reply-XXXXXX";
    fd_ = ::mkstemp(path);
    path_ = path;
    for (std::size_t i = 0; i < size; ++i) bytes_ += static_cast<char>('a' + i % 26);
    if (::write(fd_, bytes_.data(), bytes_.size()) != static_cast<ssize_t>(bytes_.size()))
      ADD_FAILURE() << "write";
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& bytes() const { return bytes_; }

 private:
  int fd_;
  std::string path_;
  std::string bytes_;
};

// A file body goes to the transport in one call with the head, or after
// what went out before it; a body that the file cannot fill ends the
// connection, since the peer waits for the declared length.
TEST(ConnectionReplyTest, FileBodiesGoOutWithTheHeadAndTheDeclaredLength) {
  const TempFile file(30000);
  struct Case {
    const char* name;
    std::int64_t declared;
    std::int64_t offset;
    std::int64_t length;
    bool reusable;
  } cases[] = {
      {"whole file", 30000, 0, 30000, true},
      {"a range", 100, 500, 100, true},
      {"longer than the file", 30010, 0, 30010, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingTransport transport;
    ConnectionReply r(transport, ReplyTraits{}, [] { return true; });
    Headers h;
    h.set("Content-Type", "text/javascript; charset=utf-8");
    h.set("Content-Length", std::to_string(c.declared));
    r.commitHead(200, h);
    const auto sent = r.writeFileBody(file.fd(), c.offset, c.length);
    ASSERT_TRUE(sent);
    const std::int64_t expect = std::min<std::int64_t>(c.length, 30000 - c.offset);
    EXPECT_EQ(*sent, expect);
    EXPECT_EQ(r.finish(), c.reusable);
    const std::string wire = transport.all();
    const auto bodyAt = wire.find("\r\n\r\n") + 4;
    EXPECT_NE(wire.find("Content-Length: " + std::to_string(c.declared) + "\r\n"),
              std::string::npos);
    EXPECT_EQ(wire.substr(bodyAt), file.bytes().substr(static_cast<std::size_t>(c.offset),
                                                       static_cast<std::size_t>(expect)));
  }
}

}  // namespace
}  // namespace tally::server
