#pragma once
// The service's main ignores SIGPIPE before it serves, so that a peer that
// goes away shows as a failed write; a test binary that serves in-process
// does the same, once, as it starts.

#include <csignal>

namespace tally::testing {

inline const bool kSigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

}  // namespace tally::testing
