// Start-up, which runs once, on the main thread, in the order of the numbered
// steps below; then the process serves until it is killed. There is no
// shutdown.

#include <execinfo.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "data/db.h"
#include "frame/access_log.h"
#include "frame/client_ip.h"
#include "frame/console.h"
#include "frame/engine.h"
#include "frame/recovery.h"
#include "frame/run_mode.h"
#include "routes/route_table.h"
#include "server/http_server.h"
#include "template/template_loader.h"
#include "util/hash_workers.h"
#include "util/password.h"
#include "web/content_types.h"
#include "web/index_page.h"

using namespace tally;

namespace {

// A start-up failure: the error's text and the stack that reached it, then
// exit status 2.
[[noreturn]] void fatal(frame::Console& console, const std::string& text) {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  console.err(text + "\n\n" + frame::formatStackTrace(std::vector<void*>(frames, frames + n)));
  std::exit(2);
}

void writeDebugBanner(frame::Console& console) {
  console.debugLine(
      "[WARNING] Creating an Engine instance with the Logger and Recovery middleware already "
      "attached.\n\n");
  console.debugLine(
      "[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
      " - using env:\texport TALLY_MODE=release\n"
      " - using code:\tsetenv(\"TALLY_MODE\", \"release\", 1) before start-up\n\n");
}

}  // namespace

int main(int argc, char** argv) {
  // A password worker this binary started (util/hash_workers.h) never returns.
  util::serveHashWorkerIfAsked(argc, argv);
  // 1. Run mode: nothing else happens before it is known.
  const auto mode = frame::parseRunMode(std::getenv(frame::kRunModeVariable));
  if (!mode) {
    frame::Console console(false);
    fatal(console, mode.error().text);
  }
  frame::Console console(*mode == frame::RunMode::debug);
  // The processes that check argon2id passwords, one per check that may run
  // at once (util/hash_workers.h).
  util::startHashWorkers(util::kPasswordChecksAtOnce);

  // 2. Database handle: touches no file; the first request opens it. One
  // idle connection per core, so that a steady load reuses connections
  // instead of opening and closing one per request.
  data::Db db("./database/data.db",
              std::max<std::size_t>(data::kDefaultMaxIdle, std::thread::hardware_concurrency()));

  // 3. Engine with its global handlers: access log, then failure recovery.
  writeDebugBanner(console);
  frame::Engine engine(*mode, console);
  const auto trusted = frame::TrustedProxies::parse(frame::defaultTrustedProxySetting());
  if (!trusted) fatal(console, trusted.error().text);
  const bool colour = frame::decideColour(console.outFd(), std::getenv("TERM"));
  engine.use(frame::accessLogHandler(console, colour, *trusted));
  engine.use(frame::recoveryHandler(console, *mode));

  // 4. The JSON routes, the first part of the route table.
  routes::registerJsonRoutes(engine, db);

  // 5. Template set from "frontend/*": a front end that cannot be loaded
  // stops the process before it listens. Debug mode reloads it per page.
  auto templates = tmpl::loadTemplateSet(web::kTemplateDir);
  if (!templates) fatal(console, templates.error().text);
  if (console.debug()) web::writeTemplateList(console, **templates);
  const web::IndexRenderer renderer(
      *mode, *mode == frame::RunMode::debug ? nullptr : std::move(*templates), web::kTemplateDir);

  // 6. and 7. The index page and the static files under "/frontend", the
  // rest of the route table. The files' content types are read from the
  // host once, here, and only read while serving.
  const web::ContentTypes contentTypes = web::hostContentTypes();
  routes::registerFrontEndRoutes(engine, renderer, "./frontend", contentTypes);

  // 8. Listen. A peer that goes away must show as a failed write, not end
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (trusted->trustsEverything()) console.debugLine(frame::kTrustAllProxiesWarning);
  const std::string address = TALLY_LISTEN_ADDRESS;
  console.debugLine("Listening and serving HTTP on " + address);
  server::HttpServer server(engine);
  if (auto r = server.listen(address); !r) {
    // 9. A failure to listen is a failure: status 1, and the reason in every mode.
    console.err(std::string(frame::kDebugTag) + "[ERROR] " + r.error().text + "\n");
    return 1;
  }
  server.serve();
}
