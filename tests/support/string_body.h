#pragma once
// A request body held in memory, handed out in pieces of at most `maxChunk`
// bytes, for tests of anything that reads a request body.

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "frame/request.h"

namespace tally::testing {

class StringBody : public frame::BodyReader {
 public:
  explicit StringBody(std::string data = {},
                      std::size_t maxChunk = std::numeric_limits<std::size_t>::max())
      : data_(std::move(data)), maxChunk_(maxChunk) {}

  std::expected<std::size_t, util::Error> read(char* buf, std::size_t n) override {
    if (pos_ == data_.size() && failAtEnd)
      return std::unexpected(util::Error{"read: connection reset by peer", 104, true});
    const std::size_t k = std::min({n, maxChunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

  // Bytes handed out so far.
  std::size_t consumed() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }

  // Instead of the end of the body, the connection fails.
  bool failAtEnd = false;

 private:
  std::string data_;
  std::size_t maxChunk_;
  std::size_t pos_ = 0;
};

}  // namespace tally::testing
