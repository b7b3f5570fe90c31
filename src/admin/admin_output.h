#pragma once
// What tally-admin shows: lines on standard output, stored texts made safe to
// show, listings as aligned tables or JSON, JSON texts and CSV fields.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "admin_db.h"

namespace tally::admin {

// Writes `line` and a line feed to standard output.
void print(const std::string& line);

// A stored text as the listings and messages show it: as it is when it is
// non-empty, well-formed UTF-8 of printable characters without a blank at
// either end, else quoted with escapes, so that a stray line feed, terminal
// control byte or blank cannot disguise it.
std::string shown(std::string_view text);

// The cell at `col` of the current row for a table: "(null)" for NULL, else
// its text as `shown` gives it.
std::string cellText(const Statement& stmt, int col);

// A JSON string of `text`; bytes that are not well-formed UTF-8 become
// U+FFFD, so the output is always valid JSON.
std::string jsonString(std::string_view text);

// The cell at `col` of the current row as JSON: a number for an integer or a
// real, a string for a text or bytes, null for NULL.
std::string jsonCell(const Statement& stmt, int col);

// One JSON object from keys and JSON values written already.
std::string jsonObject(const std::vector<std::pair<const char*, std::string>>& members);

// A JSON array of JSON values written already, one per line.
std::string jsonArray(const std::vector<std::string>& values);

// The cell at `col` as a CSV field (RFC 4180): quoted when it holds a comma,
// a double quote or a line break; NULL as an empty field.
std::string csvCell(const Statement& stmt, int col);

// A listing: each row's cells as the table shows them and as JSON values.
struct Field {
  const char* title;  // the table's column title
  const char* key;    // the JSON key
  bool alignRight;
};
struct Listing {
  std::vector<std::vector<std::string>> text;
  std::vector<std::vector<std::string>> json;
};

// Every row `stmt` steps to, its first `fields` cells each; fails with the
// first step that fails.
DbResult<Listing> readListing(Statement& stmt, std::size_t fields);

// The listing as a table, each column as wide as its widest cell, or as a
// JSON array of objects with `fields`' keys.
void printListing(const std::vector<Field>& fields, const Listing& listing, bool json);

}  // namespace tally::admin
