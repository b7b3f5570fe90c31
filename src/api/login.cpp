#include "api/login.h"

#include "api/json_io.h"
#include "data/statements.h"
#include "frame/abort.h"
#include "util/password.h"

namespace tally::api {

void login(frame::Context& ctx, data::Db& db) {
  data::loginInput requestedUser;
  if (!bindJSON(ctx, requestedUser)) {
    writeJSON(ctx, 400, requestedUser);
    return;
  }
  // Released when the handler ends, the aborts below included.
  auto lookup = db.prepare(data::sql::kUserByName);
  frame::checkErr(lookup);

  data::userData stored;
  if (auto found = lookup->lookup({requestedUser.Name}, stored); !found) {
    // Only a name that matches no member looks like a wrong password: a
    // lookup that failed, or a row that cannot be read, is the service's
    // failure and answered as one.
    if (!data::isNoRows(found.error())) frame::abortWithError(found.error());
    // The 404 goes out first; the abort after it only reaches the console.
    writeJSON(ctx, 404, requestedUser);
    frame::abortWithError(found.error());
  }
  const auto matches = util::checkPassword(stored.Password, requestedUser.Password);
  frame::checkErr(matches);
  if (!*matches) {
    writeJSON(ctx, 404, requestedUser);
    frame::abortSilently();
  }
  writeJSON(ctx, 200, stored);
}

}  // namespace tally::api
