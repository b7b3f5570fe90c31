#pragma once
// The front end that `init` lays in a deployment's directory beside its
// database: a copy of the installed default front end, or of a directory
// the operator names.

#include <expected>
#include <filesystem>
#include <optional>

#include "admin_commands.h"

namespace tally::admin {

// A copy of a front end in a hidden directory below the deployment, made
// before the database so that a refused init leaves nothing behind; place()
// moves it to DIR/frontend, and otherwise the destructor removes it.
class StagedFrontEnd {
 public:
  StagedFrontEnd() = default;
  StagedFrontEnd(StagedFrontEnd&& other) noexcept;
  StagedFrontEnd& operator=(StagedFrontEnd&&) = delete;
  ~StagedFrontEnd();

  // Copies `source`, or the installed default when none is given, to a new
  // hidden directory in `dir` (made when missing). A given source is also
  // refused when dir/frontend exists, since it would not be laid; without
  // one, an existing dir/frontend is kept and nothing is staged. The source
  // must hold regular files only, each of which parses as a template, as the
  // service loads every one of them so.
  static std::expected<StagedFrontEnd, Failure> stage(
      const std::filesystem::path& dir, const std::optional<std::filesystem::path>& source);

  // Moves the copy to dir/frontend and says so on standard output, or says
  // that the existing one is kept.
  Outcome place();

 private:
  std::filesystem::path dir_;
  std::filesystem::path staged_;  // empty when an existing front end is kept
};

}  // namespace tally::admin
