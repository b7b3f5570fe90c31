/*
 * Passes a stretch of a file to a callback through one reused buffer, so a piece is valid only
 * during its call.
 */
#include "util/file_chunks.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tally::util {

std::expected<std::int64_t, Error> readFileChunks(int fd, std::int64_t offset, std::int64_t length,
                                                  std::int64_t chunk, const ChunkSink& take) {
  std::vector<char> buf(static_cast<std::size_t>(std::min(length, chunk)));
  std::int64_t done = 0;
  while (done < length) {
    const auto want = static_cast<std::size_t>(std::min(length - done, chunk));
    const ssize_t n = ::pread(fd, buf.data(), want, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (auto r = take(std::string_view(buf.data(), static_cast<std::size_t>(n))); !r)
      return std::unexpected(r.error());
    // Advances by what was read, not by what was wanted: after 4 of 10 bytes the next read starts
    // 4 further on.
    done += n;
  }
  return done;
}

}  // namespace tally::util
