#pragma once
// One request as the HTTP server read it.

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "frame/headers.h"
#include "util/error.h"

namespace tally::frame {

// The request body, read on demand from the connection (chunked coding
// already removed). Not thread-safe: one request's thread only.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `n` bytes into `buf`; 0 means the body has ended.
  virtual std::expected<std::size_t, util::Error> read(char* buf, std::size_t n) = 0;
};

struct Request {
  std::string method;
  std::string target;       // the request target exactly as received
  std::string path;         // the decoded path (percent escapes resolved)
  std::string rawPath;      // the escaped path, when it differs from the standard
                            // escaping of `path`; empty otherwise
  std::string rawQuery;     // after the first "?", undecoded
  bool forceQuery = false;  // the target had a "?" with nothing after it
  int versionMajor = 1;
  int versionMinor = 1;
  std::string host;                           // from the target's authority or the Host header
  std::vector<std::string> transferEncoding;  // codings, in order
  Headers headers;                            // every field but Host and Transfer-Encoding
  std::string remoteAddr;                     // the peer as "ip:port" ("[ip]:port" for IPv6)
  BodyReader* body = nullptr;                 // never null while a request runs
};

}  // namespace tally::frame
