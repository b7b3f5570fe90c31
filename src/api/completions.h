#pragma once
// Completions: POST /completeTask records one, GET /getHistory lists them.

#include "data/db.h"
#include "frame/context.h"

namespace tally::api {

// Records a completion as one transaction: the activity must exist, the
// history row is inserted and the member credited with the given points.
// 200 with the record exactly as bound; 400 with the record as far as the
// body filled it; 304 with no body when the member or the activity does not
// exist, the credit would carry the member's points beyond the 64-bit range,
// or any step fails, in which case nothing is written.
void completeTask(frame::Context& ctx, data::Db& db);

// 200 with every completion, each with the member's name, the activity's name
// and the activity's current points ({"history": null} when there is none);
// 404 with the bare list of raw rows read before a row that cannot be read;
// an abort (500) when the query fails, stepping to a further row fails, or a
// member or activity lookup fails.
void getHistory(frame::Context& ctx, data::Db& db);

}  // namespace tally::api
