/*
 * Ties the JSON handlers to one database and hands them to the engine by method and path.
 */
#include "api/routes.h"

#include "api/activities.h"
#include "api/completions.h"
#include "api/login.h"
#include "api/points_board.h"

namespace tally::api {

namespace {

using DbHandler = void (*)(frame::Context&, data::Db&);

// Adapts a two-argument handler to the engine's one-argument form. The handler pointer is copied,
// but `db` is captured by reference: requests run the closure after this function has returned,
// and all routes share the caller's object.
frame::NamedHandler bound(const char* name, DbHandler handler, data::Db& db) {
  return {name, [handler, &db](frame::Context& ctx) { handler(ctx, db); }};
}

}  // namespace

void registerJsonRoutes(frame::Engine& engine, data::Db& db) {
  engine.addRoute("POST", "/login", bound("tally::api::login", login, db));
  engine.addRoute("POST", "/completeTask", bound("tally::api::completeTask", completeTask, db));
  engine.addRoute("POST", "/addTask", bound("tally::api::addTask", addTask, db));
  engine.addRoute("GET", "/getTasks", bound("tally::api::getTasks", getTasks, db));
  engine.addRoute("GET", "/getHistory", bound("tally::api::getHistory", getHistory, db));
  engine.addRoute("GET", "/getUserPoints", bound("tally::api::getUserPoints", getUserPoints, db));
}

}  // namespace tally::api
