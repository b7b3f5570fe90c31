#include "admin_frontend.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "template/template_loader.h"

namespace tally::admin {
namespace {

namespace fs = std::filesystem;

std::unexpected<Failure> fail(std::string text) {
  return std::unexpected(Failure{kExitFailure, std::move(text)});
}

void print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

// The installed layout is PREFIX/bin/tally-admin beside
// PREFIX/share/tally/frontend, and the build tree mirrors it, so the default
// follows the tool wherever it was installed or unpacked.
std::expected<fs::path, Failure> installedFrontEnd() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the tool's own location: " + ec.message());
  return self.parent_path().parent_path() / "share" / "tally" / "frontend";
}

std::expected<void, Failure> checkSource(const fs::path& source) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) {
    return fail("no front end in " + source.string() + " (give one with --frontend PATH)");
  }
  bool any = false;
  for (const auto& entry : fs::directory_iterator(source, ec)) {
    if (!entry.is_regular_file(ec)) {
      return fail("the front end " + source.string() + " holds " +
                  entry.path().filename().string() +
                  ", which is not a file: it must hold files only");
    }
    any = true;
  }
  if (ec) return fail("cannot read " + source.string() + ": " + ec.message());
  if (!any) return fail("the front end " + source.string() + " is empty");
  return {};
}

}  // namespace

StagedFrontEnd::StagedFrontEnd(StagedFrontEnd&& other) noexcept
    : dir_(std::move(other.dir_)), staged_(std::exchange(other.staged_, {})) {}

StagedFrontEnd::~StagedFrontEnd() {
  if (staged_.empty()) return;
  std::error_code ec;
  fs::remove_all(staged_, ec);
}

std::expected<StagedFrontEnd, Failure> StagedFrontEnd::stage(
    const fs::path& dir, const std::optional<fs::path>& source) {
  StagedFrontEnd staged;
  staged.dir_ = dir;
  const fs::path target = dir / "frontend";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec))) {
    if (source) return fail(target.string() + " already exists: the front end was not laid");
    return staged;
  }
  fs::path from;
  if (source) {
    from = *source;
  } else {
    auto installed = installedFrontEnd();
    if (!installed) return std::unexpected(installed.error());
    from = *installed;
  }
  if (auto ok = checkSource(from); !ok) return std::unexpected(ok.error());
  // The service parses every file of its front end as a template when it
  // starts and does not start when one fails; such a front end is not laid.
  if (auto templates = tmpl::loadTemplateSet(from.string()); !templates) {
    return fail("the front end " + from.string() +
                " would keep the service from starting: " + templates.error().text);
  }

  fs::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir.string() + ": " + ec.message());
  std::string pattern = (dir / ".frontend-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("cannot create a directory in " + dir.string() + ": " +
                std::generic_category().message(errno));
  }
  staged.staged_ = pattern;
  // mkdtemp makes it private; the laid front end gets the usual mode, so a
  // service running as another user than the one who ran init can read it.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  fs::permissions(staged.staged_, static_cast<fs::perms>(0777 & ~mask), ec);
  for (const auto& entry : fs::directory_iterator(from, ec)) {
    fs::copy_file(entry.path(), staged.staged_ / entry.path().filename(), ec);
    if (ec) {
      return fail("cannot copy " + entry.path().string() + " to " + target.string() + ": " +
                  ec.message());
    }
  }
  if (ec) return fail("cannot read " + from.string() + ": " + ec.message());
  return staged;
}

Outcome StagedFrontEnd::place() {
  const fs::path target = dir_ / "frontend";
  if (staged_.empty()) {
    print("kept " + target.string());
    return {};
  }
  std::error_code ec;
  fs::rename(staged_, target, ec);
  if (ec) return fail("cannot make " + target.string() + ": " + ec.message());
  staged_.clear();
  print("created " + target.string());
  return {};
}

}  // namespace tally::admin
