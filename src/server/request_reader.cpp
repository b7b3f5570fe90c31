// Beast's basic_parser reads the request framing and hands each element to
// HeadParser, which writes it straight into the connection's Request.

#include "server/request_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <limits>

#include "frame/headers.h"
#include "server/request_target.h"

namespace tally::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using frame::equalsIgnoreCase;
using frame::Request;

namespace {

// Trailer fields of a chunked body, each counted as its name, its value and
// the four bytes around them (": " and the line end). Over it the body fails
// and the connection closes after the reply.
constexpr std::size_t kMaxTrailerBytes = kMaxHeadBytes;
// Body lengths are signed 64-bit counts everywhere in the service: a
// declared length or a chunk beyond that is refused before any of it is
// read.
constexpr std::uint64_t kMaxBodyBytes = std::numeric_limits<std::int64_t>::max();

// Beast's parser with the request kept in our own storage: the request line
// and every field go straight into `req`, each of any size within the head
// budget; body bytes go into the buffer the current read supplies; trailer
// fields are counted against their own budget and dropped.
class HeadParser : public http::basic_parser<true> {
 public:
  explicit HeadParser(Request& req) : req_(req) {
    header_limit(kMaxHeadBytes);
    body_limit(boost::none);
    req_.host.clear();
    req_.transferEncoding.clear();
    req_.headers.clear();
  }

  int hosts() const { return hosts_; }
  bool hasLength() const { return hasLength_; }

  // Where body bytes go until the next setOutput().
  void setOutput(char* buf, std::size_t n) {
    out_ = buf;
    room_ = n;
    got_ = 0;
  }
  std::size_t got() const { return got_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, boost::system::error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.versionMajor = version / 10;
    req_.versionMinor = version % 10;
  }

  void on_response_impl(int, beast::string_view, int, boost::system::error_code& ec) override {
    ec = http::error::bad_version;
  }

  void on_field_impl(http::field, beast::string_view nameText, beast::string_view valueText,
                     boost::system::error_code& ec) override {
    const std::string_view name(nameText.data(), nameText.size());
    const std::string_view value(valueText.data(), valueText.size());
    if (is_header_done()) {
      trailerBytes_ += name.size() + value.size() + 4;
      if (trailerBytes_ > kMaxTrailerBytes) ec = http::error::header_limit;
      return;
    }
    if (equalsIgnoreCase(name, "Host")) {
      if (hosts_++ == 0) req_.host.assign(value);
      return;
    }
    if (equalsIgnoreCase(name, "Transfer-Encoding")) {
      for (const std::string_view coding : frame::splitList(value))
        req_.transferEncoding.emplace_back(coding);
      return;
    }
    if (equalsIgnoreCase(name, "Content-Length")) hasLength_ = true;
    req_.headers.add(name, value);
  }

  void on_header_impl(boost::system::error_code&) override {}

  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::system::error_code& ec) override {
    if (length && *length > kMaxBodyBytes) ec = http::error::body_limit;
  }

  std::size_t on_body_impl(beast::string_view body, boost::system::error_code& ec) override {
    return take(body, ec);
  }

  void on_chunk_header_impl(std::uint64_t size, beast::string_view,
                            boost::system::error_code& ec) override {
    if (size > kMaxBodyBytes - chunked_) {
      ec = http::error::body_limit;
      return;
    }
    chunked_ += size;
  }

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 boost::system::error_code& ec) override {
    return take(body, ec);
  }

  void on_finish_impl(boost::system::error_code&) override {}

  std::size_t take(beast::string_view body, boost::system::error_code& ec) {
    if (room_ == 0) {
      ec = http::error::need_buffer;
      return 0;
    }
    const std::size_t n = std::min(room_, body.size());
    std::memcpy(out_ + got_, body.data(), n);
    got_ += n;
    room_ -= n;
    return n;
  }

  Request& req_;
  int hosts_ = 0;
  bool hasLength_ = false;
  std::size_t trailerBytes_ = 0;
  std::uint64_t chunked_ = 0;
  char* out_ = nullptr;
  std::size_t room_ = 0;
  std::size_t got_ = 0;
};

// Whether `data` holds an LF that no CR comes before, from `checked` on;
// `checked` moves past what was read, so that a line that arrives a byte at
// a time is read once. Beast's parser passes over a bare LF while it looks
// for the CRLF that ends a head or a chunk line: without this, a peer that
// ends its lines with LF alone waits for a time limit instead of its 400.
bool bareLineFeedIn(std::string_view data, std::size_t& checked) {
  for (std::size_t i = checked; i < data.size(); ++i)
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) return true;
  checked = data.size();
  return false;
}

std::string parseErrorText(const boost::system::error_code& ec) {
  if (ec == http::error::body_limit) return "http: chunk size beyond any body";
  if (ec == http::error::header_limit) return "http: trailer too large";
  return util::lowerFirst(ec.message());
}

}  // namespace

struct RequestReader::Impl {
  Impl(int f, InputBuffer& i) : fd(f), in(i) {}

  std::expected<std::size_t, util::Error> fail(util::Error e) {
    failed = e;
    return std::unexpected(std::move(e));
  }
  // The time by which the next body byte must arrive: within the per-byte
  // time-out, and soon enough that the body keeps its minimum rate.
  SteadyTime bodyDeadline() const {
    const auto now = std::chrono::steady_clock::now();
    // The time the bytes read so far are worth at the minimum rate.
    const auto earned =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(
            static_cast<double>(bodyBytes) / static_cast<double>(limits.minBytesPerSecond)));
    return std::min(now + limits.timeout,
                    bodyStart + std::max<std::chrono::nanoseconds>(limits.rateGrace, earned));
  }
  std::expected<std::size_t, util::Error> readBody(char* buf, std::size_t n);

  int fd;
  InputBuffer& in;
  std::optional<HeadParser> parser;
  SocketTransport* transport = nullptr;
  bool expectContinue = false;
  bool continueSent = false;
  BodyLimits limits{};
  SteadyTime bodyStart{};
  std::uint64_t bodyBytes = 0;  // read off the wire so far
  std::size_t counted = 0;      // held in the request memory for the handler
  // Bytes of the chunk line waiting in the buffer already read for a bare LF.
  std::size_t lineChecked = 0;
  std::optional<util::Error> failed;
};

RequestReader::RequestReader(int fd, InputBuffer& in) : impl_(std::make_unique<Impl>(fd, in)) {}

RequestReader::~RequestReader() { finishRequest(); }

HeadResult RequestReader::readHead(Request& req, SteadyTime deadline, std::size_t& headBytes) {
  Impl& s = *impl_;
  s.parser.emplace(req);
  s.failed.reset();
  headBytes = 0;
  std::size_t checked = 0;
  while (true) {
    if (s.in.size() > 0) {
      boost::system::error_code ec;
      const std::size_t used = s.parser->put(asio::buffer(s.in.data().data(), s.in.size()), ec);
      s.in.consume(used);
      headBytes += used;
      if (used > 0) checked = 0;
      if (!ec && s.parser->is_header_done())
        return headBytes > kMaxHeadBytes ? HeadResult::tooLarge : HeadResult::ready;
      if (ec == http::error::header_limit) return HeadResult::tooLarge;
      if (ec && ec != http::error::need_more) return HeadResult::malformed;
      // All that is buffered is the head still to end.
      if (bareLineFeedIn(s.in.data(), checked)) return HeadResult::malformed;
      if (s.in.size() > kMaxHeadBytes) return HeadResult::tooLarge;
    }
    // The peer that sends nothing, or too slowly, never became a request.
    const ssize_t got = s.in.fill(s.fd, deadline);
    if (got == InputBuffer::kOverBudget) return HeadResult::overBudget;
    if (got <= 0) return HeadResult::closed;
  }
}

std::optional<Rejection> RequestReader::checkHead(Request& req) {
  const HeadParser& parser = *impl_->parser;
  if (req.versionMajor != 1 || req.versionMinor > 1)
    return Rejection{505, "505 HTTP Version Not Supported"};
  if (parser.hosts() > 1) return Rejection{400, "400 Bad Request: too many Host headers"};
  if (parser.hosts() == 0 && req.versionMinor == 1)
    return Rejection{400, "400 Bad Request: missing required Host header"};
  if (!req.transferEncoding.empty()) {
    if (req.transferEncoding.size() != 1 || !equalsIgnoreCase(req.transferEncoding[0], "chunked"))
      return Rejection{501, "Unsupported transfer encoding"};
    // A length beside chunked coding is how requests are smuggled.
    if (parser.hasLength())
      return Rejection{400, "400 Bad Request: Content-Length with Transfer-Encoding"};
  }
  const std::string host = req.host;
  if (auto r = parseRequestTarget(req.method, req.target, req); !r)
    return Rejection{400, "400 Bad Request: " + r.error().text};
  if (req.host.empty()) req.host = host;
  return std::nullopt;
}

void RequestReader::startBody(SocketTransport& transport, bool expectContinue, BodyLimits limits) {
  Impl& s = *impl_;
  s.parser->eager(true);
  s.transport = &transport;
  s.expectContinue = expectContinue;
  s.continueSent = false;
  s.limits = limits;
  s.bodyStart = std::chrono::steady_clock::now();
  s.bodyBytes = 0;
  s.lineChecked = 0;
}

std::expected<std::size_t, util::Error> RequestReader::read(char* buf, std::size_t n) {
  Impl& s = *impl_;
  if (n == 0 || s.parser->is_done()) return 0;
  if (s.failed) return std::unexpected(*s.failed);
  // The bytes handed over stay counted until the request ends; a budget
  // that has no room holds the read back until room returns.
  if (s.limits.memory != nullptr) {
    if (!s.limits.memory->takeBy(n, s.bodyDeadline())) return s.fail(util::Error{"i/o timeout"});
    s.counted += n;
  }
  auto got = s.readBody(buf, n);
  if (s.limits.memory != nullptr) {
    const std::size_t unused = n - (got ? *got : 0);
    s.limits.memory->give(unused);
    s.counted -= unused;
  }
  return got;
}

std::expected<std::size_t, util::Error> RequestReader::Impl::readBody(char* buf, std::size_t n) {
  if (expectContinue && !continueSent) {
    continueSent = true;
    if (auto r = transport->writeRaw("HTTP/1.1 100 Continue\r\n\r\n"); !r) return fail(r.error());
  }
  parser->setOutput(buf, n);
  while (true) {
    if (in.size() > 0) {
      boost::system::error_code ec;
      const std::size_t used = parser->put(asio::buffer(in.data().data(), in.size()), ec);
      in.consume(used);
      if (used > 0) lineChecked = 0;
      if (ec == http::error::need_buffer) ec = {};
      if (ec && ec != http::error::need_more) return fail(util::Error{parseErrorText(ec)});
      if (parser->got() > 0 || parser->is_done()) {
        bodyBytes += parser->got();
        return parser->got();
      }
      // Only a chunk line or the trailer is waiting whole in the buffer.
      if (ec == http::error::need_more && in.size() > kMaxTrailerBytes + InputBuffer::kReadChunk)
        return fail(util::Error{"http: chunk line or trailer too large"});
      if (ec == http::error::need_more && bareLineFeedIn(in.data(), lineChecked))
        return fail(util::Error{parseErrorText(http::error::bad_line_ending)});
    }
    const ssize_t got = in.fill(fd, bodyDeadline());
    if (got == InputBuffer::kTimedOut || got == InputBuffer::kOverBudget)
      return fail(util::Error{"i/o timeout"});
    if (got == 0) return fail(util::Error{"unexpected EOF"});
    if (got < 0) return fail(util::Error{util::systemErrorText(errno), errno, true});
  }
}

bool RequestReader::done() const { return impl_->parser->is_done(); }

bool RequestReader::continuePending() const {
  return impl_->expectContinue && !impl_->continueSent;
}

std::optional<std::uint64_t> RequestReader::knownRemaining() const {
  const auto left = impl_->parser->content_length_remaining();
  return left ? std::optional<std::uint64_t>(*left) : std::nullopt;
}

// Not inlined: its buffer would otherwise widen the connection loop's frame.
[[gnu::noinline]] bool RequestReader::discard(std::uint64_t limit) {
  char scratch[8192];
  std::uint64_t total = 0;
  while (!done()) {
    auto r = impl_->readBody(scratch, sizeof scratch);
    if (!r) return false;
    total += *r;
    if (total > limit) return false;
  }
  return true;
}

void RequestReader::finishRequest() {
  if (impl_->limits.memory != nullptr) impl_->limits.memory->give(impl_->counted);
  impl_->counted = 0;
}

}  // namespace tally::server
