#pragma once
// Reading a stretch of an open file in pieces of bounded size.

#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

#include "util/error.h"

namespace tally::util {

// What takes each piece; an error stops the reading.
using ChunkSink = std::function<std::expected<void, Error>(std::string_view piece)>;

// Reads `length` bytes of `fd` from `offset` (with pread, so the file
// position stays), handing them to `take` in order, at most `chunk` bytes at
// a time. Stops early at the end of the file or at a failed read: the result
// counts the bytes handed over, which may then be fewer than `length`. An
// error from `take` is returned as it is.
std::expected<std::int64_t, Error> readFileChunks(int fd, std::int64_t offset, std::int64_t length,
                                                  std::int64_t chunk, const ChunkSink& take);

}  // namespace tally::util
