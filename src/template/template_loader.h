#pragma once
// Loading a template set from every entry of a directory.

#include <expected>
#include <memory>
#include <string>

#include "template/template_set.h"
#include "util/error.h"

namespace tally::tmpl {

// Parses every entry of `dir` (names beginning with a dot included), in byte
// order of their names, into one set, each under its own name. Fails when the
// directory is missing, unreadable or empty ("pattern matches no files"),
// when an entry cannot be read ("read frontend/sub: is a directory"), or on
// the first parse error; no later entry is read then.
std::expected<std::unique_ptr<TemplateSet>, util::Error> loadTemplateSet(const std::string& dir);

}  // namespace tally::tmpl
