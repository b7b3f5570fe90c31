// Start-up and the route table. The process runs start-up once, then serves
// until it is killed; there is no shutdown.

#include <cstdlib>
#include <string>

#include "frame/console.h"
#include "frame/engine.h"
#include "frame/http_server.h"
#include "frame/recovery.h"
#include "frame/run_mode.h"

#ifndef TALLY_LISTEN_ADDRESS
#define TALLY_LISTEN_ADDRESS "127.0.0.1:8080"
#endif

using namespace tally;

int main() {
  // 1. Run mode.
  const auto mode = frame::parseRunMode(std::getenv(frame::kRunModeVariable));
  if (!mode) {
    frame::Console console(false);
    console.err(mode.error().text + "\n");
    return 2;
  }
  frame::Console console(*mode == frame::RunMode::debug);

  // 3. Engine with its global handlers.
  console.debugLine(
      "[WARNING] Creating an Engine instance with the Logger and Recovery middleware already "
      "attached.\n\n");
  frame::Engine engine(*mode, console);
  engine.use(frame::recoveryHandler(console, *mode));

  // 8. Listen.
  const std::string address = TALLY_LISTEN_ADDRESS;
  console.debugLine("Listening and serving HTTP on " + address);
  frame::HttpServer server(engine);
  if (auto r = server.listen(address); !r) {
    console.err(std::string(frame::kDebugTag) + "[ERROR] " + r.error().text + "\n");
    return 1;
  }
  server.serve();
}
