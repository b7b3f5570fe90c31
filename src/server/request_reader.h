#pragma once
// Reading one request off a connection: the head into a Request, then the
// body on demand as the handler asks. Beast's basic_parser reads the framing
// (head limit, chunked decoding) behind this interface; request_reader.cpp
// is the one translation unit that includes Beast.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "frame/request.h"
#include "server/request_memory.h"
#include "server/socket_io.h"
#include "util/error.h"

namespace tally::server {

// Request line and header fields together.
inline constexpr std::uint32_t kMaxHeadBytes = (1u << 20) + 4096;

// A body must have averaged at least this many bytes a second once it has
// taken kBodyRateGrace: a peer that trickles a large body holds its
// connection no longer than that.
inline constexpr std::uint64_t kMinBodyBytesPerSecond = 500;
inline constexpr std::chrono::seconds kBodyRateGrace{60};

// How reading the head ended.
enum class HeadResult { ready, closed, tooLarge, malformed, overBudget };

// The status and text of the rejection for a head the server will not serve.
struct Rejection {
  int status;
  std::string text;
};

// What the body's reads are held to.
struct BodyLimits {
  std::chrono::milliseconds timeout;  // for each byte
  RequestMemory* memory = nullptr;    // counts the bytes handed to the handler
  std::chrono::milliseconds rateGrace{kBodyRateGrace};
  std::uint64_t minBytesPerSecond = kMinBodyBytesPerSecond;
};

// One connection's reader, reused for each of its requests. One thread of
// control only.
class RequestReader : public frame::BodyReader {
 public:
  RequestReader(int fd, InputBuffer& in);
  ~RequestReader() override;
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Reads the next head into `req` (its fields from earlier requests
  // cleared), waiting for bytes until `deadline`. `headBytes` counts what
  // the head took.
  HeadResult readHead(frame::Request& req, SteadyTime deadline, std::size_t& headBytes);
  // After a head is ready: the rejection of a head the server will not
  // serve, or nothing; fills the request's target fields.
  std::optional<Rejection> checkHead(frame::Request& req);

  // Starts the body of the head just read; `transport` sends "100
  // Continue" before the first read when `expectContinue`.
  void startBody(SocketTransport& transport, bool expectContinue, BodyLimits limits);
  std::expected<std::size_t, util::Error> read(char* buf, std::size_t n) override;

  bool done() const;
  bool continuePending() const;
  std::optional<std::uint64_t> knownRemaining() const;
  // Reads and drops up to `limit` bytes; true when the body ended within them.
  bool discard(std::uint64_t limit);
  // Ends the request: the body bytes it counted go back to the budget.
  void finishRequest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tally::server
