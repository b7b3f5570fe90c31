/*
 * Turns the cells of a SQLite row into typed values, and those into integer or text members of
 * records. readCell chooses the variant's alternative from the cell's storage class and the
 * column's declared type; convertInto then takes the value out of it. An integer goes into an
 * integer member directly, while other non-null values pass through their text and parseInteger,
 * so the text form decides what converts. No state is kept between calls.
 */
#include "data/cell.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "util/ascii.h"
#include "util/quote.h"

namespace tally::data {

namespace {

enum class Declared { time, boolean, other };

Declared classify(const char* declType) {
  if (declType == nullptr) return Declared::other;
  // Read for every column of every query: compared in place, not lowered into a copy.
  const std::string_view type(declType);
  // The equal length turns the prefix test into a whole-name match, so "DATE" counts as a time but
  // "date2" does not.
  const auto is = [type](std::string_view lower) {
    return type.size() == lower.size() && util::startsWithNoCase(type, lower);
  };
  if (is("date") || is("datetime") || is("timestamp")) return Declared::time;
  if (is("boolean")) return Declared::boolean;
  return Declared::other;
}

// The kind names of a failed integer conversion.
const char* kindName(const std::string&) { return "string"; }
const char* kindName(const BytesCell&) { return "[]uint8"; }
const char* kindName(double) { return "float64"; }
const char* kindName(bool) { return "bool"; }
const char* kindName(const TimeValue&) { return "time.Time"; }

std::string textOf(std::int64_t v) { return std::to_string(v); }
std::string textOf(double v) { return shortestText(v); }
// Text and bytes are taken as rvalues so that a long cell moves into the member instead of being
// copied.
std::string textOf(std::string&& s) { return std::move(s); }
std::string textOf(BytesCell&& b) { return std::move(b.bytes); }
std::string textOf(bool b) { return b ? "true" : "false"; }
std::string textOf(const TimeValue& t) { return formatRfc3339(t); }

util::Error nullError(const char* target) {
  return util::Error{std::string("converting NULL to ") + target + " is unsupported"};
}

}  // namespace

// ResultSet::readMembers skips readCell and convertInto for such columns. A "boolean" column does
// not qualify although its TEXT cells stay text, because its INTEGER cells become bool.
bool readsAsStored(const char* declType) { return classify(declType) == Declared::other; }

Cell readCell(sqlite3_stmt* stmt, int col) {
  // A computed column, such as a count, has no declared type and is classified as `other`.
  const Declared declared = classify(sqlite3_column_decltype(stmt, col));
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER: {
      const std::int64_t v = sqlite3_column_int64(stmt, col);
      if (declared == Declared::time) return timeFromEpoch(v);
      if (declared == Declared::boolean) return Cell(std::in_place_type<bool>, v > 0);
      return Cell(std::in_place_type<std::int64_t>, v);
    }
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, col);
    case SQLITE_TEXT: {
      // Text first, then its length: the order SQLite asks for.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, col));
      // The explicit length keeps whatever follows an embedded NUL byte.
      std::string text(p != nullptr ? p : "", n);
      if (declared == Declared::time) return parseStoredTime(text);
      return text;
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, col));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, col));
      // SQLite gives a null pointer for a zero-length BLOB; that stays empty bytes and does not
      // become NULL.
      return BytesCell{p != nullptr ? std::string(p, n) : std::string()};
    }
    default: return NullCell{};
  }
}

std::expected<void, util::Error> convertInto(Cell cell, std::int64_t& member) {
  return std::visit(
      [&member]<class V>(V&& v) -> std::expected<void, util::Error> {
        using T = std::remove_cvref_t<V>;
        if constexpr (std::is_same_v<T, NullCell>) {
          return std::unexpected(nullError("int"));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          member = v;
          return {};
        } else {
          // The text form settles the outcome: a double 3.0 becomes "3" and converts, 2.5 fails as
          // "2.5", and 1e21 fails as "1e+21". A bool becomes "true" or "false", so an INTEGER cell
          // of a "boolean" column cannot be read into an integer member.
          const char* kind = kindName(v);
          const std::string text = textOf(std::move(v));
          const auto parsed = parseInteger(text);
          if (!parsed) {
            return std::unexpected(util::Error{std::string("converting driver.Value type ") + kind +
                                               " (" + util::quote(text) +
                                               ") to a int: " + parsed.error()});
          }
          member = *parsed;
          return {};
        }
      },
      std::move(cell));
}

std::expected<void, util::Error> convertInto(Cell cell, std::string& member) {
  return std::visit(
      [&member]<class V>(V&& v) -> std::expected<void, util::Error> {
        if constexpr (std::is_same_v<std::remove_cvref_t<V>, NullCell>) {
          return std::unexpected(nullError("string"));
        } else {
          // Only NULL fails here; a time is written in RFC 3339 form and a bool as a word, not as
          // the stored number.
          member = textOf(std::move(v));
          return {};
        }
      },
      std::move(cell));
}

std::string shortestText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits, as d.ddde±xx; then laid out again.
  char buf[64];
  // With no precision given, to_chars picks the shortest digits that round-trip: 1500 comes out as
  // "1.5e+03".
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  const bool negative = sci.front() == '-';
  std::string digits;
  // Drops the sign and the point, leaving "15" for 1500; `exp` then says where the point belongs.
  for (char c : sci.substr(0, e)) {
    if (util::isDigit(c)) digits += c;
  }
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());

  std::string out = negative ? "-" : "";
  if (exp >= -4 && exp < 21) {
    if (exp < 0) {
      // 0.00015 has digits "15" and exponent -4, so three zeros stand between the point and the
      // digits.
      out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    } else {
      const auto intLen = static_cast<std::size_t>(exp) + 1;
      // 1500 has four integer places for two digits and is padded with two zeros; 12.5 has digits
      // "125" and two integer places, so the point goes after "12".
      if (digits.size() <= intLen) {
        out += digits + std::string(intLen - digits.size(), '0');
      } else {
        out += digits.substr(0, intLen) + "." + digits.substr(intLen);
      }
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  char expText[16];
  std::snprintf(expText, sizeof expText, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
  return out + expText;
}

std::expected<std::int64_t, const char*> parseInteger(std::string_view text) {
  constexpr const char* kSyntax = "invalid syntax";
  std::size_t start = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) start = 1;
  // Catches both the empty text and a lone sign, and makes reading text[0] below valid.
  if (start == text.size()) return std::unexpected(kSyntax);
  // from_chars stops quietly at the first character that is no digit and would read "12x" as 12,
  // so the whole text is checked beforehand.
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::unexpected(kSyntax);
  }
  // from_chars takes a "-" but not a "+".
  const std::string_view number = text[0] == '+' ? text.substr(1) : text;
  std::int64_t v = 0;
  const auto res = std::from_chars(number.data(), number.data() + number.size(), v);
  // After the digit check, range is the only way left to fail.
  if (res.ec == std::errc::result_out_of_range) return std::unexpected("value out of range");
  return v;
}

}  // namespace tally::data
