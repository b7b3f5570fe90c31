#pragma once
// For the database tests: a temporary directory that is removed with all it
// holds.

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "support/sqlite_file.h"

namespace tally::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tally-db-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tally::testing
