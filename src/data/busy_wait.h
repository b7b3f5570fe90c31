#pragma once
// How a pooled connection waits for a lock that another connection or
// process holds: SQLite's busy handler, with the schedule of its own busy
// time-out (short waits first, then 100 ms at a time, until the time-out),
// but each wait through util::sleepUntil. On a loop of the request core that
// suspends the waiting coroutine, where SQLite's own handler would put the
// loop's thread to sleep; elsewhere it sleeps as SQLite's would. The error
// when the time runs out is SQLite's own ("database is locked").

#include <sqlite3.h>

#include <chrono>

namespace tally::data {

// Makes `db` wait for locks as above, for at most `timeout` each time.
void installBusyWait(sqlite3* db, std::chrono::milliseconds timeout);
// Changes the time-out of a connection made with installBusyWait().
void setBusyWait(sqlite3* db, std::chrono::milliseconds timeout);
// Closes `db` (sqlite3_close_v2), and forgets its time-out.
void closeWithBusyWait(sqlite3* db);

}  // namespace tally::data
