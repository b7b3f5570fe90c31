#pragma once
// Reading a whole result set into records: the shared step of the listings.

#include <optional>
#include <vector>

#include "data/db.h"
#include "data/records.h"
#include "util/error.h"

namespace tally::api {

// `Rows`: where the records are kept, a container with push_back().
template <class R, class Rows = std::vector<R>>
struct Listing {
  std::optional<Rows> rows;  // absent when no row was read
  bool complete;             // false: a row could not be read; `rows` holds those before it
  // Stepping to a further row failed: the rows do not end here, so what was
  // read is no listing at all.
  std::optional<util::Error> failed;
};

// Reads every row into a fresh R, in delivery order, and closes the result
// set on every end. A row that cannot be read stops the reading; so does a
// failure while stepping, kept in `failed`.
template <class R, class Rows = std::vector<R>>
Listing<R, Rows> readListing(data::ResultSet& rows) {
  Listing<R, Rows> out{std::nullopt, true, std::nullopt};
  while (rows.next()) {
    R record;
    if (!rows.read(record)) {
      out.complete = false;
      break;
    }
    if (!out.rows) out.rows.emplace();
    out.rows->push_back(std::move(record));
  }
  out.failed = rows.err();
  rows.close();
  return out;
}

}  // namespace tally::api
