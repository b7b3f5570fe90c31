#pragma once
// Aborting a request. An abort travels as a C++ exception from the handler
// out to the failure recovery, which is the only place that catches it; the
// stack of the aborting thread is captured where the abort starts.

#include <expected>
#include <optional>
#include <vector>

#include "util/error.h"

namespace tally::frame {

struct RequestAbort {
  std::optional<util::Error> error;  // empty: an abort that carries no error
  std::vector<void*> stack;          // return addresses at the abort
};

// Aborts the request with `err`: 500 and a failure report.
[[noreturn]] void abortWithError(util::Error err);

// Aborts the request without an error: the reply already written stands and
// nothing is reported.
[[noreturn]] void abortSilently();

// Given an error, aborts the request with it; given none, does nothing.
inline void checkErr(const std::optional<util::Error>& err) {
  if (err) abortWithError(*err);
}
template <class T>
void checkErr(const std::expected<T, util::Error>& result) {
  if (!result) abortWithError(result.error());
}

}  // namespace tally::frame
