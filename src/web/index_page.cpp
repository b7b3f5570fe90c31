#include "web/index_page.h"

#include <cstddef>
#include <string>

#include "frame/abort.h"
#include "template/template_loader.h"

namespace tally::web {
namespace {

// The page is gathered before it goes out: a template hands over its text in
// many small pieces, and past the first 2 KiB each would be a chunk and a
// system call of its own. A larger page goes out in pieces of about this size.
constexpr std::size_t kPagePiece = 64 * 1024;

}  // namespace

void IndexRenderer::render(frame::Context& ctx) const {
  std::unique_ptr<tmpl::TemplateSet> fresh;
  tmpl::TemplateSet* set = startupSet_.get();
  if (mode_ == frame::RunMode::debug) {
    auto loaded = tmpl::loadTemplateSet(dir_);
    if (!loaded) frame::abortWithError(loaded.error());
    fresh = std::move(*loaded);
    set = fresh.get();
  }
  frame::ReplyWriter& w = ctx.writer();
  w.setStatus(200);
  if (!w.header().has("Content-Type")) w.header().set("Content-Type", "text/html; charset=utf-8");

  const auto fail = [&ctx](util::Error err) {
    ctx.fileError(std::move(err), frame::ErrorKind::general);
    ctx.abort();
  };
  auto page = set->lookup("index.html");
  if (!page) return fail(page.error());
  std::string gathered;
  const tmpl::TemplateSink toReply =
      [&w, &gathered](std::string_view piece) -> std::expected<void, util::Error> {
    gathered.append(piece);
    if (gathered.size() < kPagePiece) return {};
    auto sent = w.write(gathered);
    gathered.clear();
    return sent;
  };
  if (auto done = page->execute(tmpl::Value(tmpl::Value::Map{}), toReply); !done) {
    // What the template wrote before it failed still goes out, as it would
    // have piece by piece.
    if (!gathered.empty()) (void)w.write(gathered);
    return fail(done.error());
  }
  // The last piece: a chunked page ends in the same write.
  if (gathered.empty()) return;
  if (auto sent = w.writeLast(gathered); !sent) fail(sent.error());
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
