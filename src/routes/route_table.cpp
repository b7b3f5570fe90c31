/*
 * Fills the engine's route table in two steps. The JSON handlers are plain functions that need the
 * database, so bound wraps them into the one-argument form the engine calls; the front end's
 * handlers come from the web module ready made.
 */
#include "routes/route_table.h"

#include "api/activities.h"
#include "api/completions.h"
#include "api/login.h"
#include "api/points_board.h"
#include "web/static_handler.h"

namespace tally::routes {

namespace {

using DbHandler = void (*)(frame::Context&, data::Db&);

// The closure keeps a reference to `db`, not a copy, which is why the handle has to outlive the
// routes.
frame::NamedHandler bound(const char* name, DbHandler handler, data::Db& db) {
  return {name, [handler, &db](frame::Context& ctx) { handler(ctx, db); }};
}

}  // namespace

void registerJsonRoutes(frame::Engine& engine, data::Db& db) {
  engine.addRoute("POST", "/login", bound("tally::api::login", api::login, db));
  engine.addRoute("POST", "/completeTask",
                  bound("tally::api::completeTask", api::completeTask, db));
  engine.addRoute("POST", "/addTask", bound("tally::api::addTask", api::addTask, db));
  engine.addRoute("GET", "/getTasks", bound("tally::api::getTasks", api::getTasks, db));
  engine.addRoute("GET", "/getHistory", bound("tally::api::getHistory", api::getHistory, db));
  engine.addRoute("GET", "/getUserPoints",
                  bound("tally::api::getUserPoints", api::getUserPoints, db));
}

void registerFrontEndRoutes(frame::Engine& engine, const web::IndexRenderer& renderer,
                            const std::string& root, const web::ContentTypes& types) {
  engine.addRoute("GET", "/", web::indexPageHandler(renderer));
  // The wildcard captures from its "/" on, so "/frontend/app.js" yields "/app.js". Routes are
  // matched per method, hence the second registration for HEAD.
  const std::string files = std::string(web::kStaticPrefix) + "/*filepath";
  engine.addRoute("GET", files, web::staticHandler(root, engine.notFoundHandlers(), types));
  engine.addRoute("HEAD", files, web::staticHandler(root, engine.notFoundHandlers(), types));
}

}  // namespace tally::routes
