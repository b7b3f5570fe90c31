/*
 * Turns texts and SQLite cells into what the commands print. For a listing, readListing steps a
 * statement to its end and keeps each cell twice, as table text through cellText and as a JSON
 * value through jsonCell; printListing then uses one of the two forms and hands finished lines to
 * print. The cell functions read the statement's current row, so they must be called after a step
 * that gave a row and before the next step. The JSON builders join values that are JSON already
 * and escape only keys and plain texts.
 */
#include "admin_output.h"

#include <sqlite3.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "admin_db.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace tally::admin {
namespace {

// Characters on screen, near enough: UTF-8 continuation bytes take no column.
std::size_t columnsOf(const std::string& text) {
  std::size_t n = 0;
  // Adds 1 for each byte that does not have the form 10xxxxxx. The letter é is the bytes C3 A9, of
  // which only C3 counts, so it takes one column.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string realText(double value) {
  // JSON has no way to write an infinity or a NaN.
  if (!std::isfinite(value)) return "null";
  char text[40];
  // 17 significant digits are enough for any double to read back as the same value, at the price
  // of texts such as 0.10000000000000001 for 0.1.
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

struct Column {
  const char* title;
  bool alignRight;
};

// Works in two passes, since no line can be padded before the widest cell of each column is known.
// A row must not have more cells than there are columns, as widths is indexed by cell. Without
// rows the titles are still printed.
void printTable(const std::vector<Column>& columns,
                const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& column : columns) widths.push_back(columnsOf(column.title));
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], columnsOf(row[i]));
  }
  auto printRow = [&](const std::vector<std::string>& cells) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      // The widths cover every title and cell, so this unsigned subtraction cannot go below zero.
      const std::string pad(widths[i] - columnsOf(cells[i]), ' ');
      if (i > 0) line += "  ";
      if (columns[i].alignRight) {
        line += pad + cells[i];
      } else {
        line += cells[i];
        // The last column gets no padding when left-aligned, so that lines do not end in blanks.
        if (i + 1 < cells.size()) line += pad;
      }
    }
    print(line);
  };
  std::vector<std::string> titles;
  for (const auto& column : columns) titles.emplace_back(column.title);
  printRow(titles);
  for (const auto& row : rows) printRow(row);
}

}  // namespace

void print(const std::string& line) {
  // Written by length, so a NUL byte inside the line does not cut it short.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

std::string shown(std::string_view text) {
  if (text.empty()) return util::quote(text);
  char32_t last = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto rune = util::decodeRune(text, i);
    if (!rune.valid || !util::isPrintable(rune.rune)) return util::quote(text);
    // A blank inside the text is fine; one at the start is caught here, and one at the end after
    // the loop through last.
    if (i == 0 && u_isUWhiteSpace(static_cast<UChar32>(rune.rune))) return util::quote(text);
    last = rune.rune;
    i += static_cast<std::size_t>(rune.size);
  }
  if (u_isUWhiteSpace(static_cast<UChar32>(last))) return util::quote(text);
  return std::string(text);
}

std::string cellText(const Statement& stmt, int col) {
  if (stmt.columnType(col) == SQLITE_NULL) return "(null)";
  return shown(stmt.columnText(col));
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto rune = util::decodeRune(text, i);
    // Advanced before the switch, because the continue in its cases skips the rest of the loop
    // body.
    i += static_cast<std::size_t>(rune.size);
    switch (rune.rune) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (rune.rune < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(rune.rune));
      out += escape;
    } else {
      util::appendRune(out, rune.rune);
    }
  }
  return out + "\"";
}

std::string jsonCell(const Statement& stmt, int col) {
  // SQLite types each cell, not each column, so the type is asked for row by row.
  switch (stmt.columnType(col)) {
    case SQLITE_INTEGER: return std::to_string(stmt.columnInt(col));
    case SQLITE_FLOAT: return realText(stmt.columnReal(col));
    case SQLITE_NULL: return "null";
    default: return jsonString(stmt.columnText(col));
  }
}

// The values go in as they are, so each must be valid JSON already; only the keys are escaped
// here.
std::string jsonObject(const std::vector<std::pair<const char*, std::string>>& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ", ";
    out += jsonString(key) + ": " + value;
  }
  return out + "}";
}

std::string jsonArray(const std::vector<std::string>& values) {
  if (values.empty()) return "[]";
  std::string out = "[\n";
  // Two values a and b give an opening bracket, "  a," and "  b" on lines of their own, and a
  // closing bracket; the last value has no comma, which JSON would refuse.
  for (std::size_t i = 0; i < values.size(); ++i) {
    out += "  " + values[i] + (i + 1 < values.size() ? ",\n" : "\n");
  }
  return out + "]";
}

std::string csvCell(const Statement& stmt, int col) {
  if (stmt.columnType(col) == SQLITE_NULL) return "";
  const std::string text = stmt.columnText(col);
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (const char c : text) {
    // A double quote inside a quoted field is doubled: a"b is written as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

DbResult<Listing> readListing(Statement& stmt, std::size_t fields) {
  Listing listing;
  for (;;) {
    auto row = stmt.step();
    // Rows read before the failure are dropped with the listing, so a caller never shows part of a
    // table as if it were whole.
    if (!row) return std::unexpected(row.error());
    if (!*row) return listing;
    auto& text = listing.text.emplace_back();
    auto& json = listing.json.emplace_back();
    for (std::size_t i = 0; i < fields; ++i) {
      text.push_back(cellText(stmt, static_cast<int>(i)));
      json.push_back(jsonCell(stmt, static_cast<int>(i)));
    }
  }
}

// Each row must have at least as many cells as there are fields, because the JSON branch indexes
// the row by field.
void printListing(const std::vector<Field>& fields, const Listing& listing, bool json) {
  if (json) {
    std::vector<std::string> objects;
    for (const auto& row : listing.json) {
      std::vector<std::pair<const char*, std::string>> members;
      for (std::size_t i = 0; i < fields.size(); ++i) members.emplace_back(fields[i].key, row[i]);
      objects.push_back(jsonObject(members));
    }
    print(jsonArray(objects));
    return;
  }
  std::vector<Column> columns;
  for (const auto& field : fields) columns.push_back({field.title, field.alignRight});
  printTable(columns, listing.text);
}

}  // namespace tally::admin
