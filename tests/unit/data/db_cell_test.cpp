// Cells as SQLite stores them, read through the handle into integer and text
// members: storage class by the column's affinity, conversion by the
// declared type.

#include <gtest/gtest.h>

#include <string>

#include "data/db.h"
#include "db_temp_dir.h"

namespace tally::data {
namespace {

using testing::execSql;
using testing::TempDir;

// Selects which kind of member readBack hands to the row.
enum class Into { integer, text };

// The first two texts are pasted into the SQL as they stand, so a stored text brings its own
// quotes and an empty declared type leaves the column untyped.
struct CellCase {
  const char* declared;  // the column's declared type
  const char* stored;    // an SQL literal for the stored value
  Into into;
  const char* want;  // the member's value, or "error: <text>"
};

class DbCellTest : public ::testing::Test {
 protected:
  // Stores `c.stored` in a one-column table declared `c.declared` and reads it back.
  std::string readBack(const CellCase& c) {
    // All cases of a test share one file, so the table left by the previous case has to be dropped
    // first.
    const std::string setup = std::string("DROP TABLE IF EXISTS c; CREATE TABLE c (v ") +
                              c.declared + "); INSERT INTO c VALUES (" + c.stored + ");";
    // Failures before the conversion return texts of their own, so they show up as a mismatch that
    // names the step.
    if (auto err = execSql(file_, setup); !err.empty()) return "setup: " + err;
    auto rows = db_.query("SELECT v FROM c");
    if (!rows) return "query: " + rows.error().text;
    if (!rows->next()) return "no row";
    std::int64_t i = 0;
    std::string s;
    // The member points at i or s, so both are declared outside the choice and outlive the read.
    // Only the chosen one is filled.
    const Member m = c.into == Into::integer ? Member(&i) : Member(&s);
    if (auto r = rows->readMembers({&m, 1}); !r) return "error: " + r.error().text;
    return c.into == Into::integer ? std::to_string(i) : s;
  }

  // The order matters: file_ is built from dir_ and db_ from file_. Destruction runs in reverse,
  // so the handle goes before the directory.
  TempDir dir_;
  std::string file_ = dir_.path() + "/cells.db";
  Db db_{file_};
};

// The leading "error: " is added by readBack; the rest comes from readMembers, which names the
// column by its zero-based index and its name in the query.
constexpr const char* kScan = "error: sql: Scan error on column index 0, name \"v\": ";

// Two steps decide each result. On insert, the column's affinity picks the storage class: '42' in
// an INTEGER column becomes an integer, while 'ten' stays text. On reading, the declared type may
// give that value another meaning: in a DATETIME column texts and integers become times but the
// real 7.5 stays a number, and in a BOOLEAN column integers above zero are true and other integers
// false. Type names match in any case but only as a whole, so DATETIME(6) gets no time handling.
TEST_F(DbCellTest, ConvertsByStorageClassAndDeclaredType) {
  const CellCase cases[] = {
      // NULL into either kind of member.
      {"INTEGER", "NULL", Into::integer, "converting NULL to int is unsupported"},
      {"TEXT", "NULL", Into::text, "converting NULL to string is unsupported"},
      // Integers.
      {"INTEGER", "9223372036854775807", Into::integer, "9223372036854775807"},
      {"INTEGER", "-5", Into::text, "-5"},
      {"INTEGER", "'42'", Into::integer, "42"},  // stored as an integer by affinity
      // Texts.
      {"TEXT", "'42'", Into::integer, "42"},
      {"TEXT", "'-0042'", Into::integer, "-42"},
      {"TEXT", "'ten'", Into::integer,
       "converting driver.Value type string (\"ten\") to a int: invalid syntax"},
      {"INTEGER", "'ten'", Into::integer,
       "converting driver.Value type string (\"ten\") to a int: invalid syntax"},
      {"TEXT", "'9223372036854775808'", Into::integer,
       "converting driver.Value type string (\"9223372036854775808\") to a int: value out of "
       "range"},
      {"TEXT", "''", Into::text, ""},
      // Reals.
      {"REAL", "7.0", Into::integer, "7"},
      {"", "7.0", Into::text, "7"},
      {"REAL", "7.5", Into::integer,
       "converting driver.Value type float64 (\"7.5\") to a int: invalid syntax"},
      {"REAL", "1e20", Into::integer,
       "converting driver.Value type float64 (\"100000000000000000000\") to a int: value out of "
       "range"},
      {"REAL", "1e21", Into::text, "1e+21"},
      {"REAL", "0.00001", Into::text, "1e-05"},
      // Too large for INTEGER affinity: SQLite stores the real 2^63.
      {"INTEGER", "9223372036854775808", Into::integer,
       "converting driver.Value type float64 (\"9223372036854776000\") to a int: value out of "
       "range"},
      // Points in time.
      {"DATETIME", "'2024-03-05 13:04:05'", Into::text, "2024-03-05T13:04:05Z"},
      {"datetime", "'2024-03-05T13:04:05.5+01:00'", Into::text, "2024-03-05T13:04:05.5+01:00"},
      {"date", "'2024-03-05'", Into::text, "2024-03-05T00:00:00Z"},
      {"TIMESTAMP", "'2024-03-05 13:04'", Into::text, "2024-03-05T13:04:00Z"},
      {"DATETIME", "'last tuesday'", Into::text, "0001-01-01T00:00:00Z"},
      {"DATETIME", "'2024-03-05 13:04:05'", Into::integer,
       "converting driver.Value type time.Time (\"2024-03-05T13:04:05Z\") to a int: invalid "
       "syntax"},
      {"TIMESTAMP", "1700000000", Into::text, "2023-11-14T22:13:20Z"},
      {"DATETIME", "1700000000123", Into::text, "2023-11-14T22:13:20.123Z"},
      {"DATETIME", "7.5", Into::text, "7.5"},
      {"DATETIME", "NULL", Into::text, "converting NULL to string is unsupported"},
      // Declared types are compared whole.
      {"TEXT", "'2024-03-05 13:04:05'", Into::text, "2024-03-05 13:04:05"},
      {"DATETIME(6)", "'2024-03-05 13:04:05'", Into::text, "2024-03-05 13:04:05"},
      {"DATETIME(6)", "1700000000", Into::integer, "1700000000"},
      // Truth values.
      {"BOOLEAN", "1", Into::text, "true"},
      {"BoOlEaN", "2", Into::text, "true"},
      {"BOOLEAN", "0", Into::text, "false"},
      {"BOOLEAN", "-1", Into::text, "false"},
      {"BOOLEAN", "1", Into::integer,
       "converting driver.Value type bool (\"true\") to a int: invalid syntax"},
      {"BOOLEAN", "'yes'", Into::text, "yes"},
      {"BOOLEAN", "1.5", Into::text, "1.5"},
      // Bytes.
      {"BLOB", "x'3132'", Into::integer, "12"},
      {"BLOB", "x'3132'", Into::text, "12"},
      {"BLOB", "x''", Into::text, ""},
      {"BLOB", "x''", Into::integer,
       "converting driver.Value type []uint8 (\"\") to a int: invalid syntax"},
      {"BLOB", "x'00ff'", Into::integer,
       "converting driver.Value type []uint8 (\"\\x00\\xff\") to a int: invalid syntax"},
  };
  for (const CellCase& c : cases) {
    // Conversion errors are listed without their common prefix, which is added here; any other
    // expected text is compared as it stands. A plain value that began with "converting" would
    // wrongly get the prefix.
    const std::string want = std::string(c.want).starts_with("converting")
                                 ? kScan + std::string(c.want)
                                 : std::string(c.want);
    EXPECT_EQ(readBack(c), want) << c.declared << " " << c.stored;
  }
}

TEST_F(DbCellTest, TextWithZeroBytesIsReadWhole) {
  // char(0) puts the zero byte into the stored value without one in the SQL text, where it could
  // end the statement early.
  ASSERT_EQ(
      execSql(file_, "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('a' || char(0) || 'b');"), "");
  auto rows = db_.query("SELECT v FROM t");
  // The order of the operands matters: next() may be called only once the query is known to have
  // succeeded.
  ASSERT_TRUE(rows && rows->next());
  std::string s;
  const Member m = &s;
  ASSERT_TRUE(rows->readMembers({&m, 1}));
  // The explicit length of 3 is needed, because a string built from the literal alone would stop
  // at the zero byte and hold just "a".
  EXPECT_EQ(s, std::string("a\0b", 3));
}

}  // namespace
}  // namespace tally::data
