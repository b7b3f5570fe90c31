#pragma once
// The six JSON routes, registered in the order of the route table.

#include "data/db.h"
#include "frame/engine.h"

namespace tally::api {

// Registers POST /login, POST /completeTask, POST /addTask, GET /getTasks,
// GET /getHistory and GET /getUserPoints on `engine`, each handler working on
// `db`, which must outlive the engine.
void registerJsonRoutes(frame::Engine& engine, data::Db& db);

}  // namespace tally::api
