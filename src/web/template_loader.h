#pragma once
// Loading the front end's template set from every entry of a directory.

#include <expected>
#include <memory>
#include <string>

#include "frame/console.h"
#include "util/error.h"
#include "web/template_set.h"

namespace tally::web {

// The directory the index page's templates come from, as the pattern names it.
inline constexpr const char* kTemplateDir = "frontend";

// Parses every entry of `dir` (names beginning with a dot included), in byte
// order of their names, into one set, each under its own name. Fails when the
// directory is missing, unreadable or empty ("pattern matches no files"),
// when an entry cannot be read ("read frontend/sub: is a directory"), or on
// the first parse error; no later entry is read then.
std::expected<std::unique_ptr<TemplateSet>, util::Error> loadTemplateSet(const std::string& dir);

// The template list of a debug start: a count line, one line per template
// (the unnamed root's name is empty), then an empty line.
void writeTemplateList(frame::Console& console, const TemplateSet& set);

}  // namespace tally::web
