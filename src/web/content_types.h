#pragma once
// The content-type table of the static file server: file extension (with its
// dot) to content type, from built-in rows and the host's MIME type files.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tally::web {

class ContentTypes {
 public:
  // Builds the table: the built-in rows; then the first of `globFiles` that
  // opens (shared MIME-info "globs2" lines "weight:type:*.ext[:flags]"), whose
  // rows only add extensions without a row; or, when none of those opens,
  // every one of `mimeTypesFiles` that opens, in order ("type ext ext ..."
  // lines), whose rows replace earlier ones, built-in rows included. A "text/"
  // type read from a file without a charset parameter gets "; charset=utf-8".
  // Files that cannot be opened are passed over silently.
  ContentTypes(const std::vector<std::string>& globFiles,
               const std::vector<std::string>& mimeTypesFiles);

  // The type for `extension` (e.g. ".js"), tried as given, then in lower case.
  std::optional<std::string> lookup(std::string_view extension) const;

 private:
  std::unordered_map<std::string, std::string> types_;
};

// The table from the host's files (the shared MIME-info database, else the
// mime.types files in their usual places). The service builds it once, at
// start-up, and only reads it afterwards, from any thread.
ContentTypes hostContentTypes();

}  // namespace tally::web
