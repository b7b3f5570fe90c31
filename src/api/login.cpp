#include "api/login.h"

#include "data/binding.h"
#include "data/statements.h"
#include "frame/abort.h"
#include "util/password.h"

namespace tally::api {

void login(frame::Context& ctx, data::Db& db) {
  data::loginInput requestedUser;
  if (!data::bindJSON(ctx, requestedUser)) {
    data::writeJSON(ctx, 400, requestedUser);
    return;
  }
  // Released when the handler ends, the aborts below included.
  auto lookup = db.prepare(data::sql::kUserByName);
  frame::checkErr(lookup);

  data::userData stored;
  if (auto found = lookup->lookup({requestedUser.Name}, stored); !found) {
    // The 404 goes out first; the abort after it only reaches the console.
    data::writeJSON(ctx, 404, requestedUser);
    frame::abortWithError(found.error());
  }
  if (!util::verifyPassword(stored.Password, requestedUser.Password)) {
    data::writeJSON(ctx, 404, requestedUser);
    frame::abortSilently();
  }
  data::writeJSON(ctx, 200, stored);
}

}  // namespace tally::api
