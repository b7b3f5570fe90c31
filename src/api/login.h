#pragma once
// POST /login: a member's name and password against the table of members.

#include "data/db.h"
#include "frame/context.h"

namespace tally::api {

// 200 with the stored member (password written empty); 400 with the body as
// far as it bound. A name that matches no member is answered 404 with the
// given name and then aborted with the error, so the console shows why; a
// wrong password is answered the same 404 and ends silently. The peer cannot
// tell the two apart. A lookup that fails otherwise (the database locked, a
// row that cannot be read) and a password check that cannot be made abort
// with the error: 500 and a failure report.
void login(frame::Context& ctx, data::Db& db);

}  // namespace tally::api
