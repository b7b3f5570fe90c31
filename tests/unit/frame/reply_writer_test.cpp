/*
 * Drives a ReplyWriter against a recording sink to pin down what may change before the head is
 * committed and what stays fixed afterwards. Each test first calls reset to attach the sink, with
 * a null console where no warning is checked.
 */
#include "frame/reply_writer.h"

#include <gtest/gtest.h>

#include "support/captured_console.h"
#include "support/recording_sink.h"

namespace tally::frame {
namespace {

TEST(ReplyWriterTest, StatusChangesUntilCommitThenOnlyWarns) {
  testing::CapturedConsole capture(true);
  testing::RecordingSink sink;
  ReplyWriter w;
  w.reset(&sink, &capture.console());
  EXPECT_EQ(w.status(), 200);
  w.setStatus(404);
  w.setStatus(400);
  EXPECT_FALSE(w.committed());
  EXPECT_EQ(sink.commits, 0);
  // Two calls must give one commit, carrying 400, the last status set before it.
  w.writeHeaderNow();
  w.writeHeaderNow();
  EXPECT_EQ(sink.commits, 1);
  EXPECT_EQ(sink.status, 400);
  w.setStatus(400);  // the committed status again: silent
  EXPECT_EQ(capture.out(), "");
  // A different status after the commit is dropped: 400 stays, and the warning names both codes.
  w.setStatus(500);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(capture.out(),
            "[TALLY-debug] [WARNING] Headers were already written. Wanted to override status code "
            "400 with 500\n");
}

TEST(ReplyWriterTest, FirstWriteCommitsWithHeadersAsTheyStand) {
  testing::RecordingSink sink;
  ReplyWriter w;
  w.reset(&sink, nullptr);
  w.header().set("Content-Type", "text/plain");
  ASSERT_TRUE(w.write("ab"));
  // Set after the first write has committed, so it must not reach the sink, though "cd" still
  // does.
  w.header().set("X-After", "1");
  ASSERT_TRUE(w.write("cd"));
  EXPECT_EQ(sink.commits, 1);
  EXPECT_EQ(sink.headers.get("Content-Type"), "text/plain");
  EXPECT_FALSE(sink.headers.has("X-After"));
  EXPECT_EQ(sink.body, "abcd");
  EXPECT_EQ(w.bytesWritten(), 4);
}

TEST(ReplyWriterTest, FailedWriteIsReturnedAndNotCounted) {
  testing::RecordingSink sink;
  sink.failWrites = true;
  ReplyWriter w;
  w.reset(&sink, nullptr);
  const auto r = w.write("x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().netOp);
  EXPECT_EQ(w.bytesWritten(), 0);
  // The failure does not undo the commit, so it is too late to switch to an error status.
  EXPECT_TRUE(w.committed());
}

TEST(ReplyWriterTest, DebugWarningIsQuietOutsideDebugMode) {
  testing::CapturedConsole capture(false);
  testing::RecordingSink sink;
  ReplyWriter w;
  w.reset(&sink, &capture.console());
  w.writeHeaderNow();
  // The same late change that warns in the first test, here with the console's debug flag false.
  w.setStatus(500);
  EXPECT_EQ(capture.out(), "");
}

}  // namespace
}  // namespace tally::frame
