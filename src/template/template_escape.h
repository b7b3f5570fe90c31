#pragma once
// The escaping analysis. Walks a template's text, and the text of every
// template it calls, through the markup, script and style-sheet contexts;
// rewrites the text (see template_transition.h); attaches to each action the
// escapers for its context; and links each template call to a copy of the
// callee escaped for the context of the call.
//
// Branches of if, with and range must end in the same context, a range body
// must end where it can start again, and the template must end in markup
// text. A failure reads "template: NAME:LINE: CAUSE" with the name of the
// template text and the line where the analysis stopped, or
// "template: NAME: ends in a non-text context: {...}".

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "template/template_ast.h"
#include "template/template_context.h"
#include "util/error.h"

namespace tally::tmpl {

// The parsed templates of a set by name; the unnamed root has no tree.
using TemplateMap = std::map<std::string, std::shared_ptr<const Tree>, std::less<>>;

// Escaped copies of templates, one per template and start context; a tree
// never changes once it is here, and template calls point into this map.
struct EscapedTemplate {
  std::unique_ptr<Tree> tree;
  Context out;  // where the template leaves the page
};
using EscapedTrees = std::map<std::string, EscapedTemplate, std::less<>>;

// Analyses `name` for a rendering that starts in markup text. On success the
// copies it needs join `escaped` (those there already are reused) and the
// tree to run is returned; on failure `escaped` is left as it was.
std::expected<const Tree*, util::Error> escapeTemplate(const TemplateMap& sources,
                                                       EscapedTrees& escaped,
                                                       std::string_view name);

}  // namespace tally::tmpl
