/*
 * Lists a directory, reads each entry whole and parses it into one set under its entry name. The
 * listing is sorted first because readdir promises no order. A failed step returns its error at
 * once, and the partly filled set is destroyed with its unique_ptr.
 */
#include "template/template_loader.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "util/error.h"

namespace tally::tmpl {

namespace {

std::string systemError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + util::systemErrorText(err);
}

// Names in `dir`, sorted; empty when it cannot be listed.
std::vector<std::string> entryNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened looks like an empty one, so both give the caller's "matches
  // no files" error.
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::expected<std::string, util::Error> readWholeFile(const std::string& path) {
  // Opening a directory read-only succeeds on Linux; the failure then comes from read, which is
  // why the message names that step.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(util::Error{systemError("open", path, errno), errno});
  std::string text;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may change errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(util::Error{systemError("read", path, err), err});
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::expected<std::unique_ptr<TemplateSet>, util::Error> loadTemplateSet(const std::string& dir) {
  const std::vector<std::string> names = entryNames(dir);
  if (names.empty())
    return std::unexpected(util::Error{"template: pattern matches no files: `" + dir + "/*`"});
  auto set = std::make_unique<TemplateSet>();
  for (const std::string& name : names) {
    auto text = readWholeFile(dir + "/" + name);
    if (!text) return std::unexpected(text.error());
    if (auto parsed = set->parse(name, *text); !parsed) return std::unexpected(parsed.error());
  }
  return set;
}

}  // namespace tally::tmpl
