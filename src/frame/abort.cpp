/*
 * Starts an abort by throwing a RequestAbort, which holds either an error with the stack or
 * neither.
 */
#include "frame/abort.h"

#include <execinfo.h>

namespace tally::frame {

namespace {

std::vector<void*> captureStack() {
  void* frames[64];
  // A stack deeper than 64 frames loses its outermost ones.
  const int n = ::backtrace(frames, 64);
  // Frame 0 is captureStack itself.
  return std::vector<void*>(frames + (n > 0 ? 1 : 0), frames + n);
}

}  // namespace

void abortWithError(util::Error err) { throw RequestAbort{std::move(err), captureStack()}; }

void abortSilently() { throw RequestAbort{std::nullopt, {}}; }

}  // namespace tally::frame
