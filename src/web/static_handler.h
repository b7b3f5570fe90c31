#pragma once
// The static file handler behind GET and HEAD "/frontend/*filepath": an
// existence test inside the front-end directory, then the static file
// server with the "/frontend" prefix removed.

#include <string>

#include "frame/context.h"
#include "web/content_types.h"

namespace tally::web {

inline constexpr const char* kStaticPrefix = "/frontend";

// A handler serving the files below `root` for requests under kStaticPrefix.
// A name that is not there is answered 404 with an empty body (the rest of
// the chain replaced by `notFound`, the engine's not-found handlers); one
// that may not be opened 403, and one that fails to open for any other
// reason (descriptors exhausted, an I/O error) 500, both with the file
// server's plain-text error reply, the 500 with the error filed for the
// access log; everything else is the static file server's answer, with 404
// recorded beforehand so that a directory without an index file keeps it.
// Content types come from `types`. `notFound` and `types` must outlive the
// handler.
frame::NamedHandler staticHandler(std::string root, const frame::HandlerChain& notFound,
                                  const ContentTypes& types);

}  // namespace tally::web
