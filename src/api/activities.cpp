#include "api/activities.h"

#include "api/json_io.h"
#include "api/listing.h"
#include "data/statements.h"
#include "frame/abort.h"

namespace tally::api {

void getTasks(frame::Context& ctx, data::Db& db) {
  auto rows = db.query(data::sql::kAllActivities);
  frame::checkErr(rows);
  auto tasks = readListing<data::task>(*rows);
  // A failure while stepping is answered as a failed query is.
  frame::checkErr(tasks.failed);
  if (!tasks.complete) return writeJSON(ctx, 404, tasks.rows);
  writeJSON(ctx, 200, data::taskArray{std::move(tasks.rows)});
}

void addTask(frame::Context& ctx, data::Db& db) {
  data::task newTask;
  if (!bindJSON(ctx, newTask)) {
    writeJSON(ctx, 400, newTask);
    return;
  }
  // A write that fails is answered 304: the error goes nowhere.
  auto insert = db.prepare(data::sql::kInsertActivity);
  if (!insert || !insert->run({newTask.Name, newTask.Points})) {
    writeJSON(ctx, 304, newTask);
    return;
  }
  writeJSON(ctx, 200, newTask);
}

}  // namespace tally::api
