#pragma once
// Reading a whole result set into records: the shared step of the listings.

#include "data/db.h"
#include "data/records.h"

namespace tally::api {

template <class R>
struct Listing {
  data::List<R> rows;  // absent when no row was read
  bool complete;       // false: a row could not be read; `rows` holds those before it
};

// Reads every row into a fresh R, in delivery order, and closes the result
// set on both ends. A failure while stepping ends the rows like their end
// does; a row that cannot be read stops the reading.
template <class R>
Listing<R> readListing(data::ResultSet& rows) {
  Listing<R> out{std::nullopt, true};
  while (rows.next()) {
    R record;
    if (!rows.read(record)) {
      out.complete = false;
      break;
    }
    if (!out.rows) out.rows.emplace();
    out.rows->push_back(std::move(record));
  }
  rows.close();
  return out;
}

}  // namespace tally::api
