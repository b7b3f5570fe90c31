#pragma once
// A cell of a result row and its conversion into an integer or text member
// of a record, with the error texts the console shows when a cell does not
// convert.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "data/cell_time.h"
#include "util/error.h"

struct sqlite3_stmt;

namespace tally::data {

struct NullCell {};
struct BytesCell {
  std::string bytes;
};

// A cell's value, taken by its storage class in the row and the column's
// declared type (lowercased, compared whole):
//   storage  | "date"/"datetime"/"timestamp" | "boolean"     | other
//   INTEGER  | TimeValue (timeFromEpoch)     | bool (v > 0)  | int64
//   FLOAT    | double                        | double        | double
//   TEXT     | TimeValue (parseStoredTime)   | text          | text
//   BLOB     | bytes                         | bytes         | bytes
//   NULL     | null                          | null          | null
using Cell = std::variant<NullCell, std::int64_t, double, std::string, BytesCell, bool, TimeValue>;

// The cell of column `col` of the current row of `stmt`. Copies the value out
// of SQLite.
Cell readCell(sqlite3_stmt* stmt, int col);

// Whether cells of a column with this declared type (as
// sqlite3_column_decltype gives it; null for none) read as they are stored:
// an INTEGER cell as its integer and a TEXT cell as its text.
bool readsAsStored(const char* declType);

// Converts `cell` into the member. Fails with "converting NULL to int is
// unsupported" / "... to string ...", or for an integer member whose cell
// text is no integer with "converting driver.Value type %T (%q) to a int: %v"
// (%v "invalid syntax" or "value out of range"). The member is unchanged on
// failure.
std::expected<void, util::Error> convertInto(Cell cell, std::int64_t& member);
std::expected<void, util::Error> convertInto(Cell cell, std::string& member);

// The fewest decimal digits that read back as `v`: plain decimal when the
// decimal exponent is in [-4, 21), else mantissa, "e", sign and at least two
// exponent digits ("1e+21", "1e-05"). "+Inf", "-Inf", "NaN" for the rest.
std::string shortestText(double v);

// A base-10 integer: an optional "+" or "-", one or more digits and nothing
// else, within the 64-bit signed range. Fails with "invalid syntax" or
// "value out of range".
std::expected<std::int64_t, const char*> parseInteger(std::string_view text);

}  // namespace tally::data
