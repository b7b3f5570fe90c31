#pragma once
// SQLite's error texts, as the service and tally-admin both show them.

#include <sqlite3.h>

#include "util/error.h"

namespace tally::data {

// How the operating system's text is written into a message: the service
// lowers its first letter, as it writes every system text; tally-admin shows
// it as the system gives it, as in all its messages.
enum class OsTextCase { lowerFirst, asGiven };

// SQLite's error for result `rc` on `db` (which may be null): the
// connection's last message, or sqlite3_errstr(rc) when there is none; after
// SQLITE_CANTOPEN or an I/O error other than out-of-memory, ": " and the
// operating system's text for the recorded errno, when there is one.
util::Error sqliteError(sqlite3* db, int rc, OsTextCase osCase = OsTextCase::lowerFirst);

}  // namespace tally::data
