#pragma once
// The access-log handler: the first handler of every chain. It runs the rest
// of the chain, then writes one line per request to standard output:
//
//   [TALLY] 2026/12/20 - 10:00:00 | 200 |       1.234ms |       127.0.0.1 | GET      "/getTasks"
//
// followed by one "Error #NN: message" line per general error of the request.
// Status and method carry ANSI colours when colouring is on.

#include <string_view>

#include "frame/client_ip.h"
#include "frame/context.h"
#include "util/clock.h"

namespace tally::frame {

class Console;

inline constexpr std::string_view kAccessLogTag = "[TALLY]";

// The colour decision, made once at start-up: colour exactly when `fd` is a
// terminal (its terminal attributes can be read) and `term` (the value of
// TERM, null when unset) is not "dumb".
bool decideColour(int fd, const char* term);

// The handler. It keeps `console` and `clock` by reference (both must outlive
// it) and its own copy of `trusted`. It never changes the reply, and a failed
// write of the line goes unnoticed. Safe to run on many threads at once.
NamedHandler accessLogHandler(Console& console, bool colour, const TrustedProxies& trusted,
                              const util::Clock& clock = util::systemClock());

}  // namespace tally::frame
