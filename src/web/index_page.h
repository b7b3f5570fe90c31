#pragma once
// GET "/": the page rendered from the template "index.html".

#include <memory>

#include "frame/console.h"
#include "frame/context.h"
#include "frame/run_mode.h"
#include "template/template_set.h"

namespace tally::web {

// The directory the index page's templates come from, as the pattern names it.
inline constexpr const char* kTemplateDir = "frontend";

// Where each rendering takes its template set from: in the debug run mode a
// set loaded afresh from the front-end directory for every page (edits show
// at once); otherwise the one set loaded at start-up, shared by all request
// threads. Read-only once built.
class IndexRenderer {
 public:
  IndexRenderer(frame::RunMode mode, std::unique_ptr<tmpl::TemplateSet> startupSet, std::string dir)
      : mode_(mode), startupSet_(std::move(startupSet)), dir_(std::move(dir)) {}

  // Renders "index.html" into the reply as a 200 HTML page. A set that
  // cannot be loaded (debug run mode) aborts the request with the error; a
  // missing or unescapable template, or an execution error, is filed as a
  // general error and ends the chain with what was written so far.
  void render(frame::Context& ctx) const;

 private:
  frame::RunMode mode_;
  std::unique_ptr<tmpl::TemplateSet> startupSet_;
  std::string dir_;
};

// The template list of a debug start: a count line, one line per template
// (the unnamed root's name is empty), then an empty line.
void writeTemplateList(frame::Console& console, const tmpl::TemplateSet& set);

// The handler of GET "/"; `renderer` must outlive it.
frame::NamedHandler indexPageHandler(const IndexRenderer& renderer);

}  // namespace tally::web
