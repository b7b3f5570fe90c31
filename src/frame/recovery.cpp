/*
 * Turns an abort thrown further down the handler chain into a console report and, unless the error
 * is a broken connection, a 500 reply. The handler runs the rest of the chain inside its try
 * block, so it catches what later handlers throw. Each report is gathered in one string, colour
 * switched on near the start and reset at the end, and goes to the console in a single call. The
 * request head shown in it is rebuilt from the parsed fields, with masking as the last step.
 */
#include "frame/recovery.h"

#include <boost/stacktrace/frame.hpp>
#include <cstdio>
#include <mutex>

#include "frame/abort.h"
#include "frame/console.h"
#include "util/ascii.h"

namespace tally::frame {

namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

// Fields whose values are secrets: the report shows "Name: *" instead.
bool isMaskedField(std::string_view name) {
  // The comparison is case-sensitive, so names must already be in canonical form;
  // reportedRequestHead() converts them before it masks.
  return name == "Authorization" || name == "Proxy-Authorization" || name == "Cookie";
}

// Copies the head line by line and keeps every CRLF. "Cookie: a=1" becomes "Cookie: *". A line
// without a colon counts as a name in full, so the closing empty line passes unchanged.
std::string maskSecrets(const std::string& head) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = head.find("\r\n", start);
    std::string_view line(head.data() + start,
                          (end == std::string::npos ? head.size() : end) - start);
    const std::string_view name = line.substr(0, line.find(':'));
    if (isMaskedField(name)) {
      out.append(name);
      out += ": *";
    } else {
      out.append(line);
    }
    if (end == std::string::npos) break;
    out += "\r\n";
    start = end + 2;
  }
  return out;
}

// Needs a network operation with a system error number as well as one of the two texts, in any
// letter case. An error that misses either test takes the 500 path.
bool isBrokenConnection(const util::Error& e) {
  if (!e.netOp || e.sysErrno == 0) return false;
  const std::string lower = util::toLowerAscii(e.text);
  return lower.find("broken pipe") != std::string::npos ||
         lower.find("connection reset by peer") != std::string::npos;
}

}  // namespace

std::string reportedRequestHead(const Request& req) {
  std::string out = req.method + " " + req.target + " HTTP/" + std::to_string(req.versionMajor) +
                    "." + std::to_string(req.versionMinor) + "\r\n";
  // An absolute target already shows its host, so the Host line is added for the other forms only.
  const bool absolute = req.target.starts_with("http://") || req.target.starts_with("https://");
  if (!absolute && !req.host.empty()) out += "Host: " + req.host + "\r\n";
  if (!req.transferEncoding.empty()) {
    out += "Transfer-Encoding: ";
    for (std::size_t i = 0; i < req.transferEncoding.size(); ++i)
      out += (i ? "," : "") + req.transferEncoding[i];
    out += "\r\n";
  }
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [name, value] : req.headers) {
    std::string canonical = canonicalHeaderName(name);
    // Host and Transfer-Encoding come from their own members above, and skipping them here keeps
    // them from appearing twice.
    if (canonical == "Host" || canonical == "Transfer-Encoding" || canonical == "Trailer") continue;
    fields.emplace_back(std::move(canonical), value);
  }
  // The sort is stable, so repeated fields of one name keep their order from req.headers.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return maskSecrets(out);
}

std::string formatStackTrace(const std::vector<void*>& stack) {
  // The process's one libbacktrace state (made once, with what it read of
  // the binary kept for later reports) is not safe for concurrent use.
  static std::mutex symbolizing;
  std::lock_guard lock(symbolizing);
  std::string out;
  for (void* addr : stack) {
    const boost::stacktrace::frame f(addr);
    std::string file = f.source_file();
    char where[64];
    std::snprintf(where, sizeof where, " (%p)\n\t", addr);
    out += file.empty() ? std::string("??") : file + ":" + std::to_string(f.source_line());
    out += where;
    std::string name = f.name();
    out += name.empty() ? std::string("??") : name;
    out += '\n';
  }
  return out;
}

// The handler holds references to the console and the clock, so both must outlive it.
NamedHandler recoveryHandler(Console& console, RunMode mode, const util::Clock& clock) {
  return {"tally::frame::recovery", [&console, mode, &clock](Context& ctx) {
            try {
              ctx.next();
            } catch (const RequestAbort& abort) {
              if (!abort.error) return;
              const util::Error& err = *abort.error;
              const auto now = clock.now();
              std::string report = "\n\n";
              report += kRed;
              report += util::formatLocalTime(now) + " ";
              if (isBrokenConnection(err)) {
                // Here the request head is reported in every run mode, while the full report below
                // includes it in debug mode only.
                report += err.text + "\n" + reportedRequestHead(ctx.request());
                report += kReset;
                report += '\n';
                console.err(report);
                ctx.fileError(err, ErrorKind::general);
                ctx.abort();
                return;
              }
              report += "[Recovery] " + util::formatLocalTime(now, " - ") + " panic recovered:\n";
              if (mode == RunMode::debug) report += reportedRequestHead(ctx.request()) + "\n";
              report += err.text + "\n" + formatStackTrace(abort.stack);
              report += kReset;
              report += '\n';
              console.err(report);
              // The status has to be set before writeHeaderNow() makes it final. If the head is
              // already committed, neither call changes the reply.
              ctx.writer().setStatus(500);
              ctx.writer().writeHeaderNow();
              ctx.abort();
            }
          }};
}

}  // namespace tally::frame
