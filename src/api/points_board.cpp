#include "api/points_board.h"

#include "data/binding.h"
#include "data/statements.h"
#include "frame/abort.h"

namespace tally::api {

void getUserPoints(frame::Context& ctx, data::Db& db) {
  auto rows = db.query(data::sql::kUserPoints);
  frame::checkErr(rows);
  data::List<data::userPointsData> allUsers;
  while (rows->next()) {
    data::userPointsData entry;
    if (!rows->read(entry)) {
      rows->close();
      data::writeJSON(ctx, 404, allUsers);
      return;
    }
    if (!allUsers) allUsers.emplace();
    allUsers->push_back(std::move(entry));
  }
  rows->close();
  data::writeJSON(ctx, 200, data::userPointsArray{std::move(allUsers)});
}

}  // namespace tally::api
