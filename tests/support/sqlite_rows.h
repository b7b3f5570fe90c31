#pragma once
// Every row of a query on a database file, read by a connection of the
// test's own, each cell as text.

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace tally::testing {

using Rows = std::vector<std::vector<std::string>>;

// Rows of `sql` on the database file, every cell as text ("NULL" for NULL),
// with `texts` bound to its parameters in order.
inline Rows query(const std::filesystem::path& db, const std::string& sql,
                  const std::vector<std::string>& texts = {}) {
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(conn);
    throw std::runtime_error("cannot open " + db.string());
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(conn);
    sqlite3_close_v2(conn);
    throw std::runtime_error(sql + ": " + message);
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    sqlite3_bind_text(stmt, static_cast<int>(i + 1), texts[i].data(),
                      static_cast<int>(texts[i].size()), SQLITE_TRANSIENT);
  }
  Rows rows;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    auto& row = rows.emplace_back();
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      row.emplace_back(text ? std::string(text, sqlite3_column_bytes(stmt, i)) : "NULL");
    }
  }
  const std::string message = sqlite3_errmsg(conn);
  sqlite3_finalize(stmt);
  sqlite3_close_v2(conn);
  if (rc != SQLITE_DONE) throw std::runtime_error(sql + ": " + message);
  return rows;
}

}  // namespace tally::testing
