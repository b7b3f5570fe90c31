#pragma once
// A ReplySink that keeps the reply in memory, for tests of handlers and of
// anything that writes through the reply writer.

#include <string>

#include "frame/reply_writer.h"

namespace tally::testing {

class RecordingSink : public frame::ReplySink {
 public:
  void commitHead(int s, const frame::Headers& h) override {
    ++commits;
    status = s;
    headers = h;
  }
  std::expected<void, util::Error> writeBody(std::string_view data) override {
    if (failWrites) return std::unexpected(util::Error{"write: broken pipe", 32, true});
    body.append(data);
    return {};
  }

  int commits = 0;
  int status = 0;
  frame::Headers headers;
  std::string body;
  bool failWrites = false;
};

}  // namespace tally::testing
