// The JSON body decoder on arbitrary bytes. Beyond memory and UB errors it
// checks what must hold for every input: the scanner reaches the same verdict
// and the same first value however the text is cut into pieces, and every
// text member it fills is well-formed UTF-8.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "data/json_decoder.h"
#include "data/json_scanner.h"
#include "data/records.h"
#include "util/utf8.h"

namespace {

using tally::data::JsonScanner;

bool wellFormed(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto r = tally::util::decodeRune(s, i);
    if (!r.valid) return false;
    i += static_cast<std::size_t>(r.size);
  }
  return true;
}

// Scans `text` fed in pieces of `step` bytes, as a body arrives from a socket.
JsonScanner scanInPieces(std::string_view text, std::size_t step) {
  JsonScanner s;
  std::size_t at = 0;
  while (at < text.size() && s.status() == JsonScanner::Status::needMore) {
    const std::string_view piece = text.substr(at, step);
    const std::size_t used = s.feed(piece);
    at += used;
    if (used < piece.size()) break;
  }
  s.finish();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  JsonScanner whole;
  whole.feed(text);
  whole.finish();
  const std::size_t step = size == 0 ? 1 : 1 + data[0] % 7;
  const JsonScanner pieces = scanInPieces(text, step);
  if (pieces.status() != whole.status()) std::abort();
  if (whole.status() == JsonScanner::Status::complete &&
      (pieces.valueStart() != whole.valueStart() || pieces.valueEnd() != whole.valueEnd() ||
       whole.valueEnd() > size))
    std::abort();

  tally::data::newHistoryData completion;
  (void)tally::data::decodeJson(text, completion);
  tally::data::userData member;
  (void)tally::data::decodeJson(text, member);
  if (!wellFormed(completion.Time) || !wellFormed(member.Name) || !wellFormed(member.Password) ||
      !wellFormed(member.Role))
    std::abort();
  return 0;
}
