/*
 * Runs the static file handler against a real directory tree in the temporary directory and
 * compares whole replies. The tree is built once for the suite; each case describes a call and the
 * reply it expects, and the serve helper plays the part of the server around the handler, with a
 * sink that records what goes out. Tables cover redirects, ranges, conditional headers, content
 * types and errors. Tests that change the shared tree must put it back, because the others rely on
 * it.
 */
#include "web/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_sink.h"
#include "support/without_file_override.h"

namespace tally::web {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Most entries carry this modification time; the half second shows that
// validators compare whole seconds.
constexpr std::time_t kFileTime = 1700000000;
// The same instant as kFileTime, written as an HTTP date. The two neighbours are one second off on
// either side, the smallest step such a date can express.
const std::string kFileDate = "Tue, 14 Nov 2023 22:13:20 GMT";
const std::string kSecondBefore = "Tue, 14 Nov 2023 22:13:19 GMT";
const std::string kSecondAfter = "Tue, 14 Nov 2023 22:13:21 GMT";
constexpr std::time_t kSubTime = 1600000000;
const std::string kSubDate = "Sun, 13 Sep 2020 12:26:40 GMT";

// The lengths matter: kAppJs is 16 bytes and kTen is 10, and expected Content-Range values spell
// these totals out.
const std::string kIndex = "<!doctype html>\n<p>tally</p>\n";
const std::string kAppJs = "console.log(1);\n";
const std::string kTen = "0123456789";

// Sets access and modification time alike, and does not follow a symbolic link. A failed ASSERT
// leaves just this function, so the caller carries on.
void setModTime(const fs::path& p, std::time_t seconds, long nanos) {
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A sink that counts the body writes it was handed, failed ones included.
class CountingSink : public testing::RecordingSink {
 public:
  // Counts before passing the data on, so a write that the recording sink fails is included. The
  // tests for failed writes depend on that to see that no second write follows.
  std::expected<void, util::Error> writeBody(std::string_view data) override {
    ++writes;
    return RecordingSink::writeBody(data);
  }
  int writes = 0;
};

// A copy of what reached the sink, which lets tests compare replies after the sink and the writer
// are gone.
struct Reply {
  int status = 0;
  frame::Headers headers;
  std::string body;
  int writes = 0;
};

// Each member has a default, so a case names just the fields that matter to it, in the order of
// declaration as designated initializers require.
struct Call {
  std::string method = "GET";
  std::string path{};
  std::string query{};
  std::vector<std::pair<std::string, std::string>> headers{};
  // Reply headers set before the call, as a caller might.
  std::vector<std::pair<std::string, std::string>> preset{};
  // Handed to the sink, which then fails body writes.
  bool failWrites = false;
};

// Expected reply: a header with nullopt must be absent; nullopt body is not checked.
struct Expect {
  // Headers that are not listed are not checked, so a case can stay short without claiming that
  // its list is complete.
  int status = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> headers;
  std::optional<std::string> body;
};

struct Case {
  // A bare pointer: the text must outlive the case. Literals do, and the range test points it at a
  // string inside the case itself.
  const char* name;
  Call call;
  Expect expect;
};

class FileServerTest : public ::testing::Test {
 protected:
  // Times are set last, since creating an entry updates the modification time of the directory
  // that holds it. An entry added below a dated directory later on would undo that directory's
  // date.
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's trees.
    base_ = fs::temp_directory_path() / ("file_server_test_" + std::to_string(::getpid()));
    root_ = base_ / "root";
    fs::create_directories(root_ / "sub");
    fs::create_directories(root_ / "withindex");
    write("index.html", kIndex);
    write("withindex/index.html", "<p>inner</p>");
    write("app.js", kAppJs);
    write("APP.JS", kAppJs);
    write("x.js", "inside");
    write("ten.txt", kTen);
    write("empty.css", "");
    write("epoch.css", "body{}");
    write("doc", "%PDF-1.4\n...");
    write("notes", "just some notes\n");
    write("blob", "\x01\x02\x03"s);
    write("big.dat", std::string(100 * 1024, 'z'));
    write("locked.txt", "secret");
    // Same name as a file inside the root but other content, so a path that climbed out would show
    // up in the body.
    std::ofstream(base_ / "x.js") << "outside";
    std::ofstream(base_ / "outside.txt") << "beyond the root";
    fs::create_symlink(base_ / "outside.txt", root_ / "link.txt");
    // A link to itself: resolving it fails with an error that is not "no such file", which the
    // error table expects as a 500.
    fs::create_symlink(root_ / "loop", root_ / "loop");
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    // Links are skipped, and the iterator does not descend through them, so nothing outside the
    // root is touched. The root directory itself is not visited and keeps its own time.
    for (const auto& e : fs::recursive_directory_iterator(root_))
      if (!e.is_symlink()) setModTime(e.path(), kFileTime, 500000000);
    // The handler treats time zero as no known modification time; the conditional tests need one
    // such file.
    setModTime(root_ / "epoch.css", 0, 0);
    // After the loop, which would otherwise overwrite it with the common time. The directory has
    // no entries, which makes it the sample for an empty listing.
    setModTime(root_ / "sub", kSubTime, 0);
  }

  static void TearDownTestSuite() { fs::remove_all(base_); }

  // The name is relative to the root and its directory must exist already. An existing file is
  // replaced, and binary mode keeps the bytes as given.
  static void write(const std::string& name, const std::string& bytes) {
    std::ofstream(root_ / name, std::ios::binary) << bytes;
  }

  // Serves `c` as the static handler does: 404 recorded first, the head
  // committed at the end of the chain if nothing did it before.
  static Reply serve(const Call& c, OpenedFile* opened = nullptr) {
    CountingSink sink;
    sink.failWrites = c.failWrites;
    frame::ReplyWriter w;
    // The writer is attached to the sink before any status or header is set on it.
    w.reset(&sink, nullptr);
    w.setStatus(404);
    // Applied before the handler runs, so cases can show which of the caller's headers survive,
    // such as a Content-Type, and which a 304 drops.
    for (const auto& [n, v] : c.preset) w.header().set(n, v);
    frame::Request req;
    req.method = c.method;
    // The request carries a prefix that the path passed to the handler lacks, as when files are
    // mounted below a route. Relative redirect targets such as "sub/" work with either.
    req.path = "/frontend" + c.path;
    req.rawQuery = c.query;
    // Uses add where the preset uses set, so a case may repeat a request header.
    for (const auto& [n, v] : c.headers) req.headers.add(n, v);
    serveFile(w, req, root_.string(), c.path, types_, opened);
    // Without this, a reply that has a status but no body might not reach the sink, and the
    // recorded status would say nothing.
    w.writeHeaderNow();
    return {sink.status, sink.headers, sink.body, sink.writes};
  }

  static void check(const Case& c) { expectReply(c, serve(c.call)); }

  // Separate from check so that a reply fetched in another way, such as from a child process, goes
  // through the same comparison.
  static void expectReply(const Case& c, const Reply& r) {
    // Adds the case name to each failure below; with whole tables in one test, the line number
    // alone would not tell the cases apart.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.status, c.expect.status);
    for (const auto& [name, value] : c.expect.headers) {
      const auto got = r.headers.get(name);
      // An absent header and an empty one differ here: nullopt demands that the field is missing,
      // while an empty string would demand that it is there.
      if (value) EXPECT_EQ(got, std::optional<std::string_view>(*value)) << name;
      else EXPECT_EQ(got, std::nullopt) << name;
    }
    if (c.expect.body) {
      EXPECT_EQ(r.body, *c.expect.body);
    }
  }

  static void checkAll(const std::vector<Case>& cases) {
    for (const Case& c : cases) check(c);
  }

  // Static because the tree is shared by the suite; the suite setup fills both paths before the
  // first test.
  static inline fs::path base_;
  static inline fs::path root_;
  // Built from empty arguments. The tests show that .js and .css still have types of their own,
  // while .txt has none and is sniffed.
  static inline const ContentTypes types_{{}, {}};
};

// Left empty on purpose: in an Expect it marks a header that must not be present.
const std::optional<std::string> kAbsent;
const std::string kTextPlain = "text/plain; charset=utf-8";
const std::string kHtml = "text/html; charset=utf-8";

// Redirect targets are relative and keep the query. A path that ends in index.html is redirected
// by its name alone, so it happens even where no such file exists. A directory without an index
// gets an empty listing under whatever status was recorded before, here the 404 set by serve. That
// listing honours If-Modified-Since, compared with the directory's own time, but not the entity
// tag headers.
TEST_F(FileServerTest, IndexFilesRedirectsAndTheEmptyListing) {
  checkAll({
      {"directory with index.html",
       {.path = "/"},
       {200,
        {{"Content-Type", kHtml},
         {"Last-Modified", kFileDate},
         {"Accept-Ranges", "bytes"},
         {"Content-Length", std::to_string(kIndex.size())}},
        kIndex}},
      {"nested directory with index.html", {.path = "/withindex/"}, {200, {}, "<p>inner</p>"}},
      {"index.html named in the path, with query",
       {.path = "/index.html", .query = "v=2"},
       {301, {{"Location", "./?v=2"}}, ""}},
      {"index.html named in the path",
       {.path = "/withindex/index.html"},
       {301, {{"Location", "./"}}, ""}},
      {"index.html that does not exist is redirected all the same",
       {.path = "/sub/index.html"},
       {301, {{"Location", "./"}}, ""}},
      {"directory without trailing slash", {.path = "/sub"}, {301, {{"Location", "sub/"}}, ""}},
      {"directory without trailing slash, with query",
       {.path = "/sub", .query = "a=1&b"},
       {301, {{"Location", "sub/?a=1&b"}}, ""}},
      {"file with trailing slash", {.path = "/app.js/"}, {301, {{"Location", "../app.js"}}, ""}},
      {"directory without index file keeps the recorded status",
       {.path = "/sub/"},
       {404,
        {{"Content-Type", kHtml},
         {"Last-Modified", kSubDate},
         {"Accept-Ranges", kAbsent},
         {"Content-Length", kAbsent}},
        "<pre>\n</pre>\n"}},
      {"empty listing not modified",
       {.path = "/sub/", .headers = {{"If-Modified-Since", kSubDate}}},
       {304, {{"Content-Type", kAbsent}, {"Last-Modified", kAbsent}}, ""}},
      {"empty listing modified since",
       {.path = "/sub/", .headers = {{"If-Modified-Since", "Sun, 13 Sep 2020 12:26:39 GMT"}}},
       {404, {{"Last-Modified", kSubDate}}, "<pre>\n</pre>\n"}},
      {"empty listing ignores the other conditional headers",
       {.path = "/sub/", .headers = {{"If-Match", "\"x\""}, {"If-None-Match", "*"}}},
       {404, {}, "<pre>\n</pre>\n"}},
  });
}

TEST_F(FileServerTest, ByteRanges) {
  // Expects a single satisfiable range: a 206 whose Content-Length is that of the part, not of the
  // file. The name stays empty and is filled in below.
  const auto partial = [](const std::string& range, const std::string& contentRange,
                          const std::string& body) {
    return Case{"",
                {.path = "/ten.txt", .headers = {{"Range", range}}},
                {206,
                 {{"Content-Range", contentRange},
                  {"Content-Length", std::to_string(body.size())},
                  {"Content-Type", kTextPlain},
                  {"Accept-Ranges", "bytes"},
                  {"Last-Modified", kFileDate}},
                 body}};
  };
  // For ranges that are well formed but not worth splitting. Once the lengths add up to more than
  // the file, it is sent whole: 0-5 and 3-8 ask for 6 + 6 = 12 bytes of 10. A list without a
  // single range counts as no range at all.
  const auto whole = [](const std::string& range) {
    return Case{"",
                {.path = "/ten.txt", .headers = {{"Range", range}}},
                {200, {{"Content-Range", kAbsent}, {"Content-Length", "10"}}, kTen}};
  };
  // For headers that do not parse. The reply lacks the Content-Range that a well-formed but
  // unsatisfiable range gets, which is how the two kinds of 416 differ.
  const auto invalid = [](const std::string& range) {
    return Case{"",
                {.path = "/ten.txt", .headers = {{"Range", range}}},
                {416,
                 {{"Content-Type", kTextPlain},
                  {"X-Content-Type-Options", "nosniff"},
                  {"Content-Range", kAbsent},
                  {"Accept-Ranges", kAbsent},
                  {"Last-Modified", kFileDate}},
                 "invalid range\n"}};
  };
  // Ends are cut to the file: 5-100 becomes 5-9, and a suffix of 20 becomes the whole file. A
  // range past the end is dropped while another one still fits, so 20-,1-2 serves just 1-2.
  // Numbers too large for an integer act like very large ones instead of failing. A backwards
  // range such as 20-10 is malformed even though it also starts past the end.
  std::vector<Case> cases = {
      partial("bytes=0-0", "bytes 0-0/10", "0"),
      partial("bytes=3-", "bytes 3-9/10", "3456789"),
      partial("bytes=-3", "bytes 7-9/10", "789"),
      partial("bytes=-20", "bytes 0-9/10", kTen),
      partial("bytes=5-100", "bytes 5-9/10", "56789"),
      partial("bytes=9-9", "bytes 9-9/10", "9"),
      partial("bytes= 2 - 4 ", "bytes 2-4/10", "234"),
      partial("bytes=,,1-2,", "bytes 1-2/10", "12"),
      partial("bytes=20-,1-2", "bytes 1-2/10", "12"),
      partial("bytes=4-99999999999999999999999", "bytes 4-9/10", "456789"),
      partial("bytes=-99999999999999999999999", "bytes 0-9/10", kTen),
      whole("bytes=0-5,3-8"),
      whole("bytes=0-9,0-0"),
      whole("bytes=,"),
      invalid("lines=1-2"),
      invalid("bytes=5-2"),
      invalid("bytes=1"),
      invalid("bytes=-"),
      invalid("bytes=1-2,x"),
      invalid("bytes=+1-2"),
      invalid("bytes=a-"),
      invalid("Bytes=0-1"),
      invalid("bytes=20-10"),
      {"no range overlaps",
       {.path = "/ten.txt", .headers = {{"Range", "bytes=20-"}}},
       {416,
        {{"Content-Range", "bytes */10"},
         {"Content-Type", kTextPlain},
         {"X-Content-Type-Options", "nosniff"}},
        "invalid range: failed to overlap\n"}},
      {"a first position past any size does not overlap",
       {.path = "/ten.txt", .headers = {{"Range", "bytes=99999999999999999999-"}}},
       {416, {{"Content-Range", "bytes */10"}}, "invalid range: failed to overlap\n"}},
      {"an empty suffix does not overlap",
       {.path = "/ten.txt", .headers = {{"Range", "bytes=-0,10-"}}},
       {416, {{"Content-Range", "bytes */10"}}, "invalid range: failed to overlap\n"}},
      {"empty file ignores a range",
       {.path = "/empty.css", .headers = {{"Range", "bytes=0-0"}}},
       {200, {{"Content-Length", "0"}, {"Content-Range", kAbsent}}, ""}},
      {"empty file ignores a malformed range",
       {.path = "/empty.css", .headers = {{"Range", "lines=1-2"}}},
       {200, {{"Content-Length", "0"}}, ""}},
      {"range on a large file seeks to its first byte",
       {.path = "/big.dat", .headers = {{"Range", "bytes=102399-"}}},
       {206, {{"Content-Range", "bytes 102399-102399/102400"}}, "z"}},
  };
  // Names the unnamed cases after their Range value. This has to wait until the vector is
  // complete: the pointer refers to a string inside the element, and copying or moving the element
  // could leave it dangling.
  for (Case& c : cases)
    if (!*c.name) c.name = c.call.headers[0].second.c_str();
  checkAll(cases);
}

TEST_F(FileServerTest, SeveralRangesGoOutAsMultipartBody) {
  // Returns what follows the prefix. The start is capped at the length of the type, because substr
  // throws when it begins past the end; a wrong or missing type then yields a failed check and not
  // an exception.
  const auto boundaryOf = [](const Reply& r) {
    const std::string type(r.headers.get("Content-Type").value_or(""));
    const std::string prefix = "multipart/byteranges; boundary=";
    EXPECT_TRUE(type.starts_with(prefix)) << type;
    return type.substr(std::min(prefix.size(), type.size()));
  };
  // Writes out one part as expected, without the line break that separates it from the next; that
  // break belongs to the delimiter and is added where parts are joined.
  const auto part = [](const std::string& b, const std::string& range, const std::string& data) {
    return "--" + b + "\r\nContent-Range: bytes " + range +
           "/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + data;
  };

  const Reply r = serve({.path = "/ten.txt", .headers = {{"Range", "bytes=0-1,4-5"}}});
  EXPECT_EQ(r.status, 206);
  const std::string b = boundaryOf(r);
  ASSERT_EQ(b.size(), 60u);
  EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos) << b;
  EXPECT_EQ(r.body, part(b, "0-1", "01") + "\r\n" + part(b, "4-5", "45") + "\r\n--" + b + "--\r\n");
  // The announced length has to cover the part headers and the closing delimiter as well as the
  // data.
  EXPECT_EQ(r.headers.get("Content-Length"), std::to_string(r.body.size()));
  // In a multipart reply the ranges are stated inside the parts, so the reply itself has none.
  EXPECT_EQ(r.headers.get("Content-Range"), std::nullopt);
  EXPECT_EQ(r.headers.get("Accept-Ranges"), "bytes");

  // Overlapping ranges stay apart and in the order asked.
  const Reply o = serve({.path = "/ten.txt", .headers = {{"Range", "bytes=6-8,-5,0-0"}}});
  const std::string ob = boundaryOf(o);
  // The boundary is made anew for each reply.
  EXPECT_NE(ob, b);
  EXPECT_EQ(o.body, part(ob, "6-8", "678") + "\r\n" + part(ob, "5-9", "56789") + "\r\n" +
                        part(ob, "0-0", "0") + "\r\n--" + ob + "--\r\n");
  EXPECT_EQ(o.headers.get("Content-Length"), std::to_string(o.body.size()));

  // HEAD announces the same length without sending the body.
  const Reply h =
      serve({.method = "HEAD", .path = "/ten.txt", .headers = {{"Range", "bytes=0-1,4-5"}}});
  EXPECT_EQ(h.status, 206);
  // The HEAD reply is compared with an earlier GET. Its boundary may differ, but the length agrees
  // as long as boundaries have a fixed size.
  EXPECT_EQ(h.headers.get("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(h.body, "");
}

TEST_F(FileServerTest, ConditionalRequests) {
  const auto app = [](std::vector<std::pair<std::string, std::string>> headers) {
    return Call{.path = "/app.js", .headers = std::move(headers)};
  };
  const Expect full{200,
                    {{"Content-Type", "text/javascript; charset=utf-8"},
                     {"Last-Modified", kFileDate},
                     {"Content-Length", std::to_string(kAppJs.size())}},
                    kAppJs};
  // A 304 keeps Last-Modified but drops the headers that describe content, including those set by
  // the caller.
  const Expect notModified{304,
                           {{"Content-Type", kAbsent},
                            {"Content-Length", kAbsent},
                            {"Content-Encoding", kAbsent},
                            {"Last-Modified", kFileDate}},
                           ""};
  const Expect failed{412, {{"Last-Modified", kFileDate}}, ""};
  // Seven of the 16 bytes, which shows that the If-Range condition let the range through.
  const Expect ranged{206, {{"Content-Range", "bytes 0-6/16"}}, "console"};
  // If-Match is decided first and makes If-Unmodified-Since irrelevant; If-None-Match likewise
  // overrides If-Modified-Since. The file has no entity tag here, so a quoted tag matches nothing:
  // If-Match fails with 412 and If-None-Match lets the file through. If-Range needs the exact
  // second, so a later date also gives the whole file. Dates that do not parse are ignored, except
  // in If-Range, where the range is dropped. The file is dated half a second past kFileDate, so
  // the equal cases hold only because fractions are left out.
  checkAll({
      {"no conditions", app({}), full},
      {"If-Modified-Since equal to Last-Modified", app({{"If-Modified-Since", kFileDate}}),
       notModified},
      {"If-Modified-Since later", app({{"If-Modified-Since", kSecondAfter}}), notModified},
      {"If-Modified-Since earlier", app({{"If-Modified-Since", kSecondBefore}}), full},
      {"If-Modified-Since in RFC 850 form",
       app({{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}), notModified},
      {"If-Modified-Since in asctime form",
       app({{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}), notModified},
      {"If-Modified-Since that does not parse", app({{"If-Modified-Since", "yesterday"}}), full},
      {"304 drops the caller's content headers",
       {.path = "/app.js",
        .headers = {{"If-Modified-Since", kFileDate}},
        .preset = {{"Content-Type", "x/y"}, {"Content-Encoding", "gzip"}}},
       notModified},
      {"If-None-Match *", app({{"If-None-Match", "*"}}), notModified},
      {"If-None-Match with a tag overrides If-Modified-Since",
       app({{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kFileDate}}), full},
      {"If-Match with a tag", app({{"If-Match", "\"abc\""}}), failed},
      {"If-Match *", app({{"If-Match", "*"}}), full},
      {"If-Match before If-None-Match", app({{"If-Match", "\"abc\""}, {"If-None-Match", "*"}}),
       failed},
      {"If-Unmodified-Since earlier", app({{"If-Unmodified-Since", kSecondBefore}}), failed},
      {"If-Unmodified-Since equal", app({{"If-Unmodified-Since", kFileDate}}), full},
      {"If-Unmodified-Since that does not parse", app({{"If-Unmodified-Since", "soon"}}), full},
      {"If-Match * makes If-Unmodified-Since irrelevant",
       app({{"If-Match", "*"}, {"If-Unmodified-Since", kSecondBefore}}), full},
      {"If-Range equal to the modification time",
       app({{"Range", "bytes=0-6"}, {"If-Range", kFileDate}}), ranged},
      {"If-Range earlier", app({{"Range", "bytes=0-6"}, {"If-Range", kSecondBefore}}), full},
      {"If-Range later", app({{"Range", "bytes=0-6"}, {"If-Range", kSecondAfter}}), full},
      {"If-Range with an entity tag", app({{"Range", "bytes=0-6"}, {"If-Range", "\"abc\""}}), full},
      {"If-Range that does not parse", app({{"Range", "bytes=0-6"}, {"If-Range", "now"}}), full},
      {"If-Range without Range", app({{"If-Range", kFileDate}}), full},
      {"If-Range keeps a malformed range out",
       app({{"Range", "lines=1"}, {"If-Range", kSecondBefore}}), full},
      {"epoch file has no Last-Modified",
       {.path = "/epoch.css"},
       {200, {{"Last-Modified", kAbsent}, {"Content-Type", "text/css; charset=utf-8"}}, "body{}"}},
      {"epoch file ignores If-Modified-Since",
       {.path = "/epoch.css", .headers = {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}},
       {200, {{"Last-Modified", kAbsent}}, "body{}"}},
      {"epoch file ignores If-Unmodified-Since",
       {.path = "/epoch.css",
        .headers = {{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}},
       {200, {}, "body{}"}},
      {"epoch file never matches If-Range",
       {.path = "/epoch.css",
        .headers = {{"Range", "bytes=0-0"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}}},
       {200, {}, "body{}"}},
  });
}

// A type that is already set wins, then the extension in either case, then the first bytes of the
// file. The file ten.txt belongs to the last group because its extension is not known here.
TEST_F(FileServerTest, ContentTypes) {
  checkAll({
      {"by extension",
       {.path = "/app.js"},
       {200, {{"Content-Type", "text/javascript; charset=utf-8"}}, kAppJs}},
      {"extension in capitals",
       {.path = "/APP.JS"},
       {200, {{"Content-Type", "text/javascript; charset=utf-8"}}, kAppJs}},
      {"sniffed PDF without extension",
       {.path = "/doc"},
       {200, {{"Content-Type", "application/pdf"}}, "%PDF-1.4\n..."}},
      {"sniffed text without extension",
       {.path = "/notes"},
       {200, {{"Content-Type", kTextPlain}}, "just some notes\n"}},
      {"sniffed binary",
       {.path = "/blob"},
       {200, {{"Content-Type", "application/octet-stream"}}, "\x01\x02\x03"}},
      {"unknown extension is sniffed",
       {.path = "/ten.txt"},
       {200, {{"Content-Type", kTextPlain}}, kTen}},
      {"a content type set before stays",
       {.path = "/app.js", .preset = {{"Content-Type", "application/x-custom"}}},
       {200, {{"Content-Type", "application/x-custom"}}, kAppJs}},
  });
}

// Surplus dot-dot steps stop at the root, so all three spellings reach the inner x.js and not the
// file of that name one level up. That rule works on the path text: a symbolic link inside the
// root may still lead out of it.
TEST_F(FileServerTest, PathsStayBelowTheRoot) {
  checkAll({
      {"dot-dot cannot climb out", {.path = "/../x.js"}, {200, {}, "inside"}},
      {"dot-dot inside the path", {.path = "/sub/../../../x.js"}, {200, {}, "inside"}},
      {"repeated slashes and dots", {.path = "//./x.js"}, {200, {}, "inside"}},
      {"symbolic links are followed", {.path = "/link.txt"}, {200, {}, "beyond the root"}},
  });
}

TEST_F(FileServerTest, EntriesThatCannotBeServed) {
  // Error replies are plain text marked nosniff, and their body is the message with a newline
  // added.
  const auto error = [](int status, const std::string& text) {
    return Expect{
        status, {{"Content-Type", kTextPlain}, {"X-Content-Type-Options", "nosniff"}}, text + "\n"};
  };
  // The path with the zero byte needs its s suffix, or it would be plain /app.js and be served.
  // Such a name gives a 500 and not a 404. The FIFO has no extension, so its type has to be
  // sniffed; a pipe cannot seek back to the start after that, and the request ends in an error.
  checkAll({
      {"missing file", {.path = "/missing.css"}, error(404, "404 page not found")},
      {"missing directory", {.path = "/nothere/app.js"}, error(404, "404 page not found")},
      {"a file used as a directory", {.path = "/app.js/x"}, error(404, "404 page not found")},
      {"NUL byte in the path", {.path = "/app.js\0.png"s}, error(500, "500 Internal Server Error")},
      {"symbolic link loop", {.path = "/loop"}, error(500, "500 Internal Server Error")},
      {"FIFO without extension cannot be rewound after sniffing",
       {.path = "/fifo"},
       error(500, "seeker can't seek")},
  });
}

// A reply as text and back, to carry it out of a child process: the
// status, one "name\tvalue" line per header field, an empty line, the body.
std::string encodeReply(const Reply& r) {
  // The count of writes is not carried over, so a decoded reply has zero there. The body comes
  // last without any escaping, which lets it contain line breaks and tabs.
  std::string out = std::to_string(r.status) + "\n";
  for (const auto& [name, value] : r.headers) {
    out.append(name).append("\t").append(value).append("\n");
  }
  return out + "\n" + r.body;
}

Reply decodeReply(std::string_view text) {
  Reply r;
  // Takes one line off the front of the text it captured by reference, so each call moves on and
  // what is left at the end is the body.
  const auto line = [&text] {
    const auto end = text.find('\n');
    const std::string_view l = text.substr(0, end);
    // The last line may lack a line break. Without this case, npos + 1 would wrap to 0, nothing
    // would be removed, and the same line would come back for ever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return l;
  };
  r.status = std::atoi(std::string(line()).c_str());
  // Stops at the empty line before the body, and also when the text runs out, since an exhausted
  // text yields empty lines.
  for (std::string_view l = line(); !l.empty(); l = line()) {
    // Splits at the first tab, so a value may itself contain tabs.
    const auto tab = l.find('\t');
    r.headers.add(l.substr(0, tab), tab == std::string_view::npos ? "" : l.substr(tab + 1));
  }
  r.body = std::string(text);
  return r;
}

TEST_F(FileServerTest, UnreadableFileIsForbidden) {
  const Case c{"file without read permission",
               {.path = "/locked.txt"},
               {403,
                {{"Content-Type", kTextPlain}, {"X-Content-Type-Options", "nosniff"}},
                "403 Forbidden\n"}};
  fs::permissions(root_ / "locked.txt", fs::perms::none);
  // Root would open the file anyway: it is served where permissions bind.
  const auto reply = testing::runWithoutFileOverride([&c] { return encodeReply(serve(c.call)); });
  // Restored before the ASSERT, which would leave the test early and hand a changed file to the
  // tests that follow.
  fs::permissions(root_ / "locked.txt", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(reply) << reply.error();
  // The reply was made in another process, so it is compared here, where a failure counts for this
  // test.
  expectReply(c, decodeReply(*reply));
}

TEST_F(FileServerTest, HeadGetsTheHeadersOfGetWithoutBody) {
  // No call asks for several ranges: the boundary in Content-Type changes with each reply, so the
  // headers of two such replies would not be equal.
  const std::vector<Call> calls = {
      {.path = "/"},
      {.path = "/app.js"},
      {.path = "/doc"},
      {.path = "/big.dat"},
      {.path = "/ten.txt", .headers = {{"Range", "bytes=2-3"}}},
      {.path = "/app.js", .headers = {{"If-Modified-Since", kFileDate}}},
      {.path = "/empty.css"},
  };
  // Taken by value, because the method is switched to HEAD for the second request.
  for (Call call : calls) {
    SCOPED_TRACE(call.path);
    const Reply get = serve(call);
    call.method = "HEAD";
    const Reply head = serve(call);
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.headers, get.headers);
    EXPECT_EQ(head.body, "");
  }
}

TEST_F(FileServerTest, LargeFileGoesOutInChunks) {
  const Reply r = serve({.path = "/big.dat"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(100 * 1024, 'z'));
  EXPECT_EQ(r.headers.get("Content-Length"), "102400");
  // The exact number is left open, so the chunk size can change without breaking the test.
  EXPECT_GT(r.writes, 1);
}

TEST_F(FileServerTest, FailedWriteStopsTheBody) {
  // The status is still 200 because the head goes out before the body, and a write that fails
  // later cannot take it back.
  const Reply r = serve({.path = "/big.dat", .failWrites = true});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.writes, 1);
  const Reply m =
      serve({.path = "/ten.txt", .headers = {{"Range", "bytes=0-1,4-5"}}, .failWrites = true});
  EXPECT_EQ(m.status, 206);
  // One write in total, not one for each part: the first failure ends the whole multipart body.
  EXPECT_EQ(m.writes, 1);
}

// A modification time beyond 2262 lies past what nanoseconds since the epoch
// hold (and within what file systems such as ext4 keep); validators and
// dates work in whole seconds.
// A file the caller opened by the name the server would open is served from
// that descriptor, whatever the name holds by then; under another name, or
// on a path that is not served, the descriptor is only closed.
TEST_F(FileServerTest, AFileTheCallerOpenedIsTakenOver) {
  const fs::path held = root_ / "held.txt";
  // The name the file was opened under and the path that is asked for are separate, so the cases
  // can make them agree or differ. The uncleaned path still counts as the same name, since it
  // resolves to the same file.
  struct TakeOver {
    const char* name;
    std::string openedAs;
    std::string path;
    int status;
    std::optional<std::string> body;  // not checked when nullopt
  };
  const TakeOver cases[] = {
      {"same name", held.string(), "/held.txt", 200, "as opened"},
      {"same name, uncleaned path", held.string(), "/sub/../held.txt", 200, "as opened"},
      {"another name", (root_ / "other.txt").string(), "/held.txt", 200, "replaced"},
      {"redirected", held.string(), "/held.txt/", 301, std::nullopt},
  };
  for (const TakeOver& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs for each case, because the previous round left the replaced content under this name.
    std::ofstream(held) << "as opened";
    const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::ofstream(held.string() + ".new") << "replaced";
    // The rename puts a new file under the name while the open descriptor still refers to the old
    // one, so the body tells which of the two was served. Writing to the file in place would
    // change what both see.
    fs::rename(held.string() + ".new", held);
    // From here the handle owns the descriptor; the test must not close it itself.
    OpenedFile opened{c.openedAs, FileHandle(fd)};
    const Reply r = serve({.path = c.path}, &opened);
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, *c.body);
    }
    // On a closed descriptor fcntl fails with -1. The check comes right after the request, because
    // the number is free to be given to the next file opened.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor is closed";
    // The handle must have been emptied as well; a number left in it would be closed a second
    // time, perhaps after it belongs to another file.
    EXPECT_EQ(opened.file.get(), -1);
  }
  // Clears the shared root for the other tests.
  fs::remove(held);
}

TEST_F(FileServerTest, ModificationTimeCenturiesAhead) {
  write("far.css", "far{}");
  // Set after writing, which would reset the time. In nanoseconds this is about 1.36e19, above the
  // 9.22e18 that a signed 64-bit count can hold, so a conversion through nanoseconds would
  // overflow.
  setModTime(root_ / "far.css", 13569465600, 0);  // 2400-01-01
  const std::string farDate = "Sat, 01 Jan 2400 00:00:00 GMT";
  // Each comparison is tried at this date: equal and later give a 304, a date of 2023 fails
  // If-Unmodified-Since, and If-Range accepts the exact second and returns the first three bytes.
  checkAll({
      {"Last-Modified", {.path = "/far.css"}, {200, {{"Last-Modified", farDate}}, "far{}"}},
      {"If-Modified-Since equal",
       {.path = "/far.css", .headers = {{"If-Modified-Since", farDate}}},
       {304, {{"Last-Modified", farDate}}, ""}},
      {"If-Modified-Since later still",
       {.path = "/far.css", .headers = {{"If-Modified-Since", "Wed, 01 Jan 3000 00:00:00 GMT"}}},
       {304, {}, ""}},
      {"If-Unmodified-Since before",
       {.path = "/far.css", .headers = {{"If-Unmodified-Since", kFileDate}}},
       {412, {}, ""}},
      {"If-Range equal",
       {.path = "/far.css", .headers = {{"Range", "bytes=0-2"}, {"If-Range", farDate}}},
       {206, {}, "far"}},
  });
  fs::remove(root_ / "far.css");
}

}  // namespace
}  // namespace tally::web
