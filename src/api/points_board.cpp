/*
 * Turns one query into one JSON answer, streaming nothing.
 */
#include "api/points_board.h"

#include "api/json_io.h"
#include "api/listing.h"
#include "data/statements.h"
#include "frame/abort.h"

namespace tally::api {

void getUserPoints(frame::Context& ctx, data::Db& db) {
  auto rows = db.query(data::sql::kUserPoints);
  frame::checkErr(rows);
  auto allUsers = readListing<data::userPointsData>(*rows);
  // Must come before the next check: a failed step leaves `complete` true, so a cut-off board
  // would pass for a whole one.
  frame::checkErr(allUsers.failed);
  if (!allUsers.complete) return writeJSON(ctx, 404, allUsers.rows);
  writeJSON(ctx, 200, data::userPointsArray{std::move(allUsers.rows)});
}

}  // namespace tally::api
