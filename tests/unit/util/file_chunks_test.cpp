/*
 * Reads stretches of a ten-byte file through readFileChunks and records what reaches the callback.
 * A stretch is cut into pieces of at most the chunk size, and the result is the number of bytes
 * handed over. A callback error becomes the result, while a failed read only ends the stretch
 * early.
 */
#include "util/file_chunks.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tally::util {
namespace {

class FileChunksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("f", "0123456789");
    fd_ = ::open((dir_.path() / "f").c_str(), O_RDONLY | O_CLOEXEC);
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }

  testing::TempDir dir_;
  int fd_ = -1;
};

TEST_F(FileChunksTest, HandsOverTheStretchInBoundedPiecesAndStopsAtTheEnd) {
  // In the third case five bytes are asked for at offset 8, but only two are left, so done is 2.
  const struct {
    std::int64_t offset, length, chunk, done;
    std::vector<std::string> pieces;
  } cases[] = {
      {0, 10, 4, 10, {"0123", "4567", "89"}},
      {3, 4, 16, 4, {"3456"}},
      {8, 5, 1, 2, {"8", "9"}},
      {10, 3, 4, 0, {}},
      {2, 0, 4, 0, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> pieces;
    const auto done = readFileChunks(fd_, c.offset, c.length, c.chunk,
                                     [&](std::string_view p) -> std::expected<void, Error> {
                                       // Copies the bytes, so the comparison below does not depend
                                       // on how long the view stays valid.
                                       pieces.emplace_back(p);
                                       return {};
                                     });
    ASSERT_TRUE(done) << c.offset;
    EXPECT_EQ(*done, c.done) << c.offset;
    EXPECT_EQ(pieces, c.pieces) << c.offset;
  }
  EXPECT_EQ(::lseek(fd_, 0, SEEK_CUR), 0);  // the file position stays
}

TEST_F(FileChunksTest, AnErrorOfTheTakerStopsTheReading) {
  int calls = 0;
  const auto done =
      readFileChunks(fd_, 0, 10, 3, [&](std::string_view) -> std::expected<void, Error> {
        // Ten bytes in threes would take four calls; a count of 2 shows that none followed the
        // error.
        if (++calls == 2) return std::unexpected(Error{"broken pipe", 32, true});
        return {};
      });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, "broken pipe");
  EXPECT_EQ(calls, 2);
}

// The result holds a value even here, so a caller learns of a short read only by comparing the
// count with the length it asked for.
TEST_F(FileChunksTest, AFailedReadEndsTheStretchWithWhatWasHandedOver) {
  const auto done =
      readFileChunks(-1, 0, 10, 4, [](std::string_view) -> std::expected<void, Error> {
        ADD_FAILURE() << "nothing can be read";
        return {};
      });
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 0);
}

}  // namespace
}  // namespace tally::util
