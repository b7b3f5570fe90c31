#include "web/index_page.h"

#include "frame/abort.h"
#include "template/template_loader.h"

namespace tally::web {

void IndexRenderer::render(frame::Context& ctx) const {
  std::unique_ptr<tmpl::TemplateSet> fresh;
  tmpl::TemplateSet* set = startupSet_.get();
  if (mode_ == frame::RunMode::debug) {
    auto loaded = tmpl::loadTemplateSet(dir_);
    if (!loaded) frame::abortWithError(loaded.error());
    fresh = std::move(*loaded);
    set = fresh.get();
  }
  frame::ResponseWriter& w = ctx.writer();
  w.setStatus(200);
  if (!w.header().has("Content-Type")) w.header().set("Content-Type", "text/html; charset=utf-8");

  const auto fail = [&ctx](util::Error err) {
    ctx.fileError(std::move(err), frame::ErrorKind::general);
    ctx.abort();
  };
  auto page = set->lookup("index.html");
  if (!page) return fail(page.error());
  const tmpl::TemplateSink toReply = [&w](std::string_view piece) { return w.write(piece); };
  if (auto done = page->execute(tmpl::Value(tmpl::Value::Map{}), toReply); !done)
    fail(done.error());
}

void writeTemplateList(frame::Console& console, const tmpl::TemplateSet& set) {
  std::string text = "Loaded HTML Templates (" + std::to_string(set.size()) + "): \n";
  for (const std::string& name : set.names()) text += "\t- " + name + "\n";
  text += "\n";
  console.debugLine(text);
}

frame::NamedHandler indexPageHandler(const IndexRenderer& renderer) {
  return {"tally::web::indexPage", [&renderer](frame::Context& ctx) { renderer.render(ctx); }};
}

}  // namespace tally::web
