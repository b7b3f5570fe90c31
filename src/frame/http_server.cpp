#include "frame/http_server.h"

#include <cstdlib>

namespace tally::frame {

struct HttpServer::Impl {};

HttpServer::~HttpServer() { delete impl_; }

std::expected<void, util::Error> HttpServer::listen(const std::string&) {
  return std::unexpected(util::Error{"not built yet"});
}

unsigned short HttpServer::port() const { return 0; }

void HttpServer::serve() { std::abort(); }

}  // namespace tally::frame
