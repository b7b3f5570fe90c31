#pragma once
// Splitting and decoding a request target (origin form "/p?q", absolute form
// "http://host/p?q", "*", or a CONNECT authority) into the request's fields.

#include <expected>
#include <string_view>

#include "frame/request.h"
#include "util/error.h"

namespace tally::server {

using frame::Request;

// Fills path, rawPath, rawQuery and forceQuery of `req` (and host, for an
// absolute target) from `target`. Fails for a target that is no valid
// request target or holds a bad percent escape.
std::expected<void, util::Error> parseRequestTarget(std::string_view method,
                                                    std::string_view target, Request& req);

}  // namespace tally::server
