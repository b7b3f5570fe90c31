#pragma once
// The service's route table: all nine routes, in the order of registration.
// In the debug run mode each registration writes its route line, so the
// start-up lines mirror this table. The front end's template set is loaded
// between the JSON routes and the index page, so the table is registered in
// those two steps.

#include <string>

#include "data/db.h"
#include "frame/engine.h"
#include "web/content_types.h"
#include "web/index_page.h"

namespace tally::routes {

// Routes 1 to 6: POST /login, POST /completeTask, POST /addTask,
// GET /getTasks, GET /getHistory and GET /getUserPoints, each handler working
// on `db`, which must outlive the engine.
void registerJsonRoutes(frame::Engine& engine, data::Db& db);

// Routes 7 to 9: GET "/" rendered by `renderer`, and GET and HEAD of the
// files below `root` under "/frontend", typed by `types`; `renderer` and
// `types` must outlive the engine.
void registerFrontEndRoutes(frame::Engine& engine, const web::IndexRenderer& renderer,
                            const std::string& root, const web::ContentTypes& types);

}  // namespace tally::routes
