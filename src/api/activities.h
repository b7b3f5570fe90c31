#pragma once
// The activities: GET /getTasks lists them, POST /addTask adds one.

#include "data/db.h"
#include "frame/context.h"

namespace tally::api {

// 200 with every activity ({"tasks": null} when there is none); 404 with the
// bare list read before a row that cannot be read; an abort (500) when the
// query fails or stepping to a further row fails. The body and query string are not read.
void getTasks(frame::Context& ctx, data::Db& db);

// 200 with the activity exactly as bound (its tid is the body's, never the
// new row's); 400 with the record as far as the body filled it; 304 with no
// body when the insert cannot be prepared or run.
void addTask(frame::Context& ctx, data::Db& db);

}  // namespace tally::api
