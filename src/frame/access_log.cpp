/*
 * Times the rest of the handler chain and, once it has returned, writes a line with the status,
 * latency, client address, method and path, followed by the request's general errors. The text is
 * gathered in one string and handed to the console in a single call. An exception that leaves
 * ctx.next() passes straight through, and then nothing is written for that request.
 */
#include "frame/access_log.h"

#include <termios.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "frame/console.h"
#include "util/duration.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace tally::frame {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

std::string_view statusColour(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  // A 1xx status, or one outside the usual ranges, ends up here with the 5xx ones.
  return "\x1b[97;41m";
}

std::string_view methodColour(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  // An unlisted method gets the reset code, so it is shown uncoloured.
  return kReset;
}

// Characters, not bytes: a byte outside well-formed UTF-8 counts as one.
std::size_t characterCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += static_cast<std::size_t>(util::decodeRune(s, i).size))
    ++n;
  return n;
}

void appendPadded(std::string& out, std::string_view value, std::size_t width, bool left) {
  // "1.234ms" has 7 characters, so a width of 13 adds 6 spaces. A value wider than the column is
  // kept whole and shifts the rest of the line.
  const std::size_t n = characterCount(value);
  const std::size_t pad = n < width ? width - n : 0;
  if (!left) out.append(pad, ' ');
  out.append(value);
  if (left) out.append(pad, ' ');
}

// The time stamp's text changes once a second; each request thread keeps
// the last one it wrote.
const std::string& stampText(std::chrono::system_clock::time_point t) {
  // A separate flag is needed because 0, the initial second, is itself a valid time.
  thread_local bool known = false;
  thread_local std::time_t second = 0;
  thread_local std::string text;
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  if (!known || s != second) {
    text = util::formatLocalTime(t, " - ");
    second = s;
    known = true;
  }
  // The reference stays valid for the thread's life, but its text changes when a later call on the
  // same thread meets another second.
  return text;
}

}  // namespace

bool decideColour(int fd, const char* term) {
  termios attrs{};
  return tcgetattr(fd, &attrs) == 0 && !(term != nullptr && std::string_view(term) == "dumb");
}

NamedHandler accessLogHandler(Console& console, bool colour, const TrustedProxies& trusted,
                              const util::Clock& clock) {
  return {"tally::frame::accessLog", [&console, colour, trusted, &clock](Context& ctx) {
            // The steady clock measures the span, so setting the wall clock during a request
            // cannot distort the latency.
            const auto start = clock.steadyNow();
            // Later handlers may change the path; the line shows it as it came.
            std::string path = ctx.request().path;
            if (!ctx.request().rawQuery.empty()) path += "?" + ctx.request().rawQuery;

            ctx.next();

            // Taken after the chain has run, so the line shows when the request finished, not when
            // it began.
            const auto stamp = clock.now();
            const auto latency = clock.steadyNow() - start;
            const int status = ctx.writer().status();
            const std::string& method = ctx.request().method;

            std::string line(kAccessLogTag);
            line += ' ';
            line += stampText(stamp);
            line += " |";
            if (colour) line += statusColour(status);
            // Any int fits: at most 11 characters, two spaces and the terminator make 14 bytes.
            char code[16];
            std::snprintf(code, sizeof code, " %3d ", status);
            line += code;
            if (colour) line += kReset;
            line += "| ";
            appendPadded(line, util::formatLatency(latency), 13, false);
            line += " | ";
            appendPadded(line, clientIp(ctx.request(), trusted), 15, false);
            line += " |";
            if (colour) line += methodColour(method);
            line += ' ';
            appendPadded(line, method, 7, true);
            line += ' ';
            if (colour) line += kReset;
            line += ' ';
            line += util::quote(path);
            line += '\n';

            int number = 0;
            for (const RequestError& e : ctx.errors()) {
              // Skipped before the counter moves, so the numbers have no gaps: one error of
              // another kind and then two general ones give #01 and #02.
              if (e.kind != ErrorKind::general) continue;
              char head[32];
              std::snprintf(head, sizeof head, "Error #%02d: ", ++number);
              line += head + e.error.text + "\n";
            }
            console.out(line);
          }};
}

}  // namespace tally::frame
