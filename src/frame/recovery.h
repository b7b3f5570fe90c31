#pragma once
// The failure recovery: the second handler of every chain. It runs the rest
// of the chain and is the one place where an abort (RequestAbort) is caught.
//   - an abort without an error ends the chain silently;
//   - a broken peer connection writes the short failure report and files the
//     error as a general error, setting no status;
//   - any other error writes the failure report and answers 500 (if the head
//     is already committed, the reply that went out stands).

#include <string>
#include <vector>

#include "frame/context.h"
#include "frame/run_mode.h"
#include "util/clock.h"

namespace tally::frame {

class Console;

NamedHandler recoveryHandler(Console& console, RunMode mode,
                             const util::Clock& clock = util::systemClock());

// The request head as the failure report shows it: request line, Host,
// Transfer-Encoding, then the other fields sorted by name in canonical form,
// each line ended by CRLF, then an empty line; secret-bearing fields masked.
std::string reportedRequestHead(const Request& req);

// One text line pair per frame of `stack`, each ended by a newline.
std::string formatStackTrace(const std::vector<void*>& stack);

}  // namespace tally::frame
