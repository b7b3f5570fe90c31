#pragma once
// The points board: GET /getUserPoints.

#include "data/db.h"
#include "frame/context.h"

namespace tally::api {

// 200 with the name and points of every member of role "user", in the order
// the database delivers them ({"userPoints": null} when there is none); 404
// with the bare list read before a row that cannot be read; an abort (500)
// when the query fails or stepping to a further row fails.
void getUserPoints(frame::Context& ctx, data::Db& db);

}  // namespace tally::api
