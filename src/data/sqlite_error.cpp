/*
 * Builds an error from the connection's message, or from the result code's own text when that is
 * empty, and adds the system's reason to failures to open or to do I/O.
 */
#include "data/sqlite_error.h"

#include <string>
#include <system_error>

namespace tally::data {

util::Error sqliteError(sqlite3* db, int rc, OsTextCase osCase) {
  util::Error err;
  if (db != nullptr) {
    err.text = sqlite3_errmsg(db);
    // The extended code tells the I/O error variants apart.
    if (const int ext = sqlite3_extended_errcode(db); (ext & 0xFF) == (rc & 0xFF)) rc = ext;
  }
  if (err.text.empty()) err.text = sqlite3_errstr(rc);
  // The low byte is the primary code: SQLITE_IOERR_READ, 266, gives 10, SQLITE_IOERR.
  const int primary = rc & 0xFF;
  const bool withOs =
      primary == SQLITE_CANTOPEN || (primary == SQLITE_IOERR && rc != SQLITE_IOERR_NOMEM);
  if (withOs && db != nullptr) {
    if (const int sys = sqlite3_system_errno(db); sys != 0) {
      const std::string os = std::system_category().message(sys);
      err.text += ": " + (osCase == OsTextCase::lowerFirst ? util::lowerFirst(os) : os);
      err.sysErrno = sys;
    }
  }
  return err;
}

}  // namespace tally::data
