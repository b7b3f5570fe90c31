/*
 * Fills record members from the first JSON object of a body, in two passes. A JsonScanner first
 * proves the syntax and gives the bounds of the value; a ValueReader then walks that slice alone,
 * with no syntax checks of its own, so the scan has to succeed first. For each key, findField
 * picks the member and fill stores, passes over or refuses the value. Whatever the outcome, the
 * reader must end up just behind the value, since the loop next looks for a comma or the closing
 * brace.
 */
#include "data/json_decoder.h"

#include <unicode/uchar.h>

#include <cassert>
#include <limits>
#include <optional>

#include "data/json_scanner.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace tally::data {

namespace {

using util::hexValue;
using util::isBlank;
using util::isDigit;

// Keeps one index per text because equal runes may differ in length: the Kelvin sign U+212A takes
// three bytes and folds to the one-byte "k".
bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const util::DecodedRune ra = util::decodeRune(a, i);
    const util::DecodedRune rb = util::decodeRune(b, j);
    if (ra.rune != rb.rune && u_foldCase(static_cast<UChar32>(ra.rune), U_FOLD_CASE_DEFAULT) !=
                                  u_foldCase(static_cast<UChar32>(rb.rune), U_FOLD_CASE_DEFAULT))
      return false;
    i += static_cast<std::size_t>(ra.size);
    j += static_cast<std::size_t>(rb.size);
  }
  // Without this test a mere prefix would match: "id" against "idx" leaves the loop with no
  // difference found.
  return i == a.size() && j == b.size();
}

// Two passes, so that an exact match late in the list wins over a folded match early in it: with
// members "ID" and "id", the key "id" selects the second. The result points into the caller's
// span.
const JsonField* findField(std::span<const JsonField> fields, std::string_view key) {
  for (const JsonField& f : fields)
    if (f.key == key) return &f;
  for (const JsonField& f : fields)
    if (equalFold(f.key, key)) return &f;
  return nullptr;
}

// Walks a value that the scanner has accepted, so it checks no syntax: every
// token is known to be complete and well formed.
class ValueReader {
 public:
  explicit ValueReader(std::string_view text) : text_(text) {}

  // Leaves pos_ on the token itself, which readNumber needs because it skips no blanks. Call it
  // only while a token is still due, as the loop has no end check.
  char peek() {
    while (isBlank(text_[pos_])) ++pos_;
    return text_[pos_];
  }
  void expect([[maybe_unused]] char c) {
    // Stays outside the assert because it also moves pos_ over the blanks, which must happen in
    // builds without asserts too.
    [[maybe_unused]] const char next = peek();
    assert(next == c);
    ++pos_;
  }

  // The string at pos_, escapes resolved.
  std::string readString() {
    std::string out;
    expect('"');
    while (true) {
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      // An escaped quote is consumed here whole, so the test above sees only the quote that ends
      // the string.
      if (c == '\\') {
        readEscape(out);
      } else if (static_cast<unsigned char>(c) < 0x80) {
        out += c;
        ++pos_;
      } else {
        const util::DecodedRune r = util::decodeRune(text_, pos_);
        if (r.valid) out.append(text_.substr(pos_, static_cast<std::size_t>(r.size)));
        else util::appendRune(out, util::kReplacementChar);
        pos_ += static_cast<std::size_t>(r.size);
      }
    }
  }

  // The number at pos_ as written.
  std::string_view readNumber() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && isNumberByte(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // Passes over the value at pos_, however deeply it nests.
  void skipValue() {
    // Counts open brackets and stops at the first token that leaves none open. [1,{}] runs through
    // depths 1, 1, 1, 2, 1, 0; a scalar or string stops after one round. Commas and colons are met
    // only inside a container.
    int depth = 0;
    do {
      const char c = peek();
      // Strings go as a unit, so brackets inside them do not change the depth.
      if (c == '"') {
        skipString();
      } else if (c == '{' || c == '[') {
        ++depth;
        ++pos_;
      } else if (c == '}' || c == ']') {
        --depth;
        ++pos_;
      } else if (c == ',' || c == ':') {
        ++pos_;
      } else {
        while (pos_ < text_.size() && isScalarByte(text_[pos_])) ++pos_;
      }
    } while (depth > 0);
  }

 private:
  static bool isNumberByte(char c) {
    return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  }
  // The lowercase letters cover true, false and null.
  static bool isScalarByte(char c) { return isNumberByte(c) || (c >= 'a' && c <= 'z'); }

  void skipString() {
    ++pos_;
    while (text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    ++pos_;
  }

  // Leaves pos_ alone, so readEscape can look at a second escape before deciding to consume it.
  char32_t hex4(std::size_t at) const {
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 4) | static_cast<char32_t>(hexValue(text_[at + k]));
    return v;
  }

  void readEscape(std::string& out) {
    const char e = text_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      default: out += e; return;  // " \ /
    }
    char32_t r = hex4(pos_);
    pos_ += 4;
    if (r >= 0xD800 && r <= 0xDBFF) {
      // A high surrogate counts only with a low surrogate escape right after it.
      const bool lowFollows = text_.substr(pos_, 2) == "\\u";
      // The 0 lies outside the low surrogate range, so a missing escape and an unsuitable one take
      // the same branch below.
      const char32_t low = lowFollows ? hex4(pos_ + 2) : 0;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        pos_ += 6;
        r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
      } else {
        r = util::kReplacementChar;
      }
    } else if (r >= 0xDC00 && r <= 0xDFFF) {
      r = util::kReplacementChar;
    }
    util::appendRune(out, r);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Needs at least one character. Anything but digits after the sign is refused, so 1.0 and 1e3 fail
// although their values are whole.
std::optional<std::int64_t> parseInteger(std::string_view digits) {
  const bool negative = digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // Accumulated as a negative value, whose range reaches one further.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t v = 0;
  for (const char c : digits) {
    const int d = c - '0';
    // Tests before multiplying, as signed overflow is undefined. Division truncates toward zero:
    // with v at -922337203685477580, a digit 8 gives the bound -922337203685477580 and passes,
    // while a digit 9 gives -922337203685477579 and is refused.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    // 9223372036854775808 without a sign gets this far, but has no positive int64_t form and could
    // not be negated.
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

// Stores the value at the reader's position into `field`; a description of
// the refusal when the value does not fit the member.
std::optional<std::string> fill(ValueReader& in, const JsonField& field) {
  const char c = in.peek();
  if (c == 'n') {
    in.skipValue();
    return std::nullopt;
  }
  if (auto* integer = std::get_if<std::int64_t*>(&field.member)) {
    if (c == '-' || isDigit(c)) {
      // Consumed before it is parsed, so a number that does not fit is already behind the reader
      // when it is refused.
      const std::string_view number = in.readNumber();
      if (const auto v = parseInteger(number)) {
        **integer = *v;
        return std::nullopt;
      }
      return "the number " + std::string(number) + " does not fit the integer member " +
             std::string(field.key);
    }
  } else if (c == '"') {
    *std::get<std::string*>(field.member) = in.readString();
    return std::nullopt;
  }
  in.skipValue();
  return "a JSON value of another type cannot fill the member " + std::string(field.key);
}

}  // namespace

std::expected<void, util::Error> decodeJsonFields(std::string_view body,
                                                  std::span<const JsonField> fields) {
  JsonScanner scanner;
  scanner.feed(body);
  // Changes nothing once the value is complete; it settles a body that is cut short or ends with a
  // top-level number.
  scanner.finish();
  if (scanner.status() != JsonScanner::Status::complete)
    return std::unexpected(util::Error{scanner.error()});

  ValueReader in(body.substr(scanner.valueStart(), scanner.valueEnd() - scanner.valueStart()));
  const char first = in.peek();
  if (first == 'n') return {};
  if (first != '{') return std::unexpected(util::Error{"the JSON value is not an object"});

  std::optional<std::string> refusal;
  in.expect('{');
  // An empty object leaves here because the loop starts by reading a key.
  if (in.peek() == '}') return {};
  while (true) {
    const std::string key = in.readString();
    in.expect(':');
    if (const JsonField* field = findField(fields, key)) {
      // fill runs even after a refusal, to store later members and move the reader on; only the
      // first reason is kept.
      if (auto why = fill(in, *field); why && !refusal) refusal = std::move(why);
    } else {
      in.skipValue();
    }
    if (in.peek() == '}') break;
    in.expect(',');
  }
  if (refusal) return std::unexpected(util::Error{*refusal});
  return {};
}

}  // namespace tally::data
