#pragma once
// Running the real tally-admin binary in a temporary working directory, with
// standard input from a file (never a terminal), and reading the database
// file it leaves behind.

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern char** environ;

namespace tally::admin {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Rows of `sql` on the database file, every cell as text ("NULL" for NULL),
// with `texts` bound to its parameters in order.
inline Rows query(const fs::path& db, const std::string& sql,
                  const std::vector<std::string>& texts = {}) {
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(conn);
    throw std::runtime_error("cannot open " + db.string());
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(conn);
    sqlite3_close_v2(conn);
    throw std::runtime_error(sql + ": " + message);
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    sqlite3_bind_text(stmt, static_cast<int>(i + 1), texts[i].data(),
                      static_cast<int>(texts[i].size()), SQLITE_TRANSIENT);
  }
  Rows rows;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    auto& row = rows.emplace_back();
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      row.emplace_back(text ? std::string(text, sqlite3_column_bytes(stmt, i)) : "NULL");
    }
  }
  const std::string message = sqlite3_errmsg(conn);
  sqlite3_finalize(stmt);
  sqlite3_close_v2(conn);
  if (rc != SQLITE_DONE) throw std::runtime_error(sql + ": " + message);
  return rows;
}

// The rows of `sql` in one line: cells joined by "|", rows by "; ".
inline std::string flat(const fs::path& db, const std::string& sql) {
  std::string out;
  for (const auto& row : query(db, sql)) {
    if (!out.empty()) out += "; ";
    for (std::size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row[i];
  }
  return out;
}

// Runs `binary` in `dir` with `args` and `input` on standard input (a file,
// so it is never a terminal).
inline Result runTool(const std::string& binary, const fs::path& dir,
                      const std::vector<std::string>& args, const std::string& input = "") {
  const fs::path in = dir / ".stdin", out = dir / ".stdout", err = dir / ".stderr";
  std::ofstream(in, std::ios::binary) << input;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<std::string> words{binary};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + binary);
  int st = 0;
  ::waitpid(pid, &st, 0);
  Result run;
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  run.out = slurp(out);
  run.err = slurp(err);
  fs::remove(in);
  fs::remove(out);
  fs::remove(err);
  return run;
}

// The members whose points differ from the sum of their history rows'
// points gained, as "name points sum"; empty when the invariant holds.
inline Rows pointsOffHistory(const fs::path& db) {
  return query(db,
               "SELECT u.name, u.points, (SELECT coalesce(sum(h.pointsGained), 0) FROM history AS h"
               " WHERE h.uid=u.uid) AS s FROM users AS u WHERE u.points IS NOT s");
}

// A fresh temporary working directory for the tool, removed at the end.
class AdminTest : public ::testing::Test {
 protected:
  AdminTest() {
    std::string pattern = (fs::temp_directory_path() / "tally-admin-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  ~AdminTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Result admin(const std::vector<std::string>& args, const std::string& input = "") {
    return runTool(TALLY_ADMIN_BINARY, dir_, args, input);
  }

  // A database made by init in the working directory.
  void init() { ASSERT_EQ(admin({"init"}).status, 0); }

  fs::path db() const { return dir_ / "database" / "data.db"; }

  // Entries of the working directory, the tool's own capture files aside.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (!e.path().filename().string().starts_with(".std")) {
        names.push_back(fs::relative(e.path(), dir_).string());
      }
    }
    return names;
  }

  fs::path dir_;
};

// One case of a command's table: the arguments, the exit status, a text the
// output (standard output, or standard error on failure) must hold, and what
// a query of the table's own gives afterwards.
struct CommandCase {
  std::vector<std::string> args;
  int status;
  std::string message;
  std::string after;
};

// A database made by init and filled without the tool, so that each case of
// a table starts from the same file: members alice (user, 15 points, two
// history rows), bob (admin, 0) and " carol " (a name from before the rules,
// user, 7 points, one row); activities Dishes (10), Rubbish (5) and Windows
// (8, no history).
class SeededAdminTest : public AdminTest {
 protected:
  static constexpr const char* kSeed =
      "INSERT INTO users VALUES (1, 'alice', 'x', 'user', 15), (2, 'bob', 'x', 'admin', 0),"
      " (3, ' carol ', 'x', 'user', 7);"
      "INSERT INTO activities VALUES (1, 'Dishes', 10), (2, 'Rubbish', 5), (3, 'Windows', 8);"
      "INSERT INTO history (rowid, uid, taskid, time, pointsGained) VALUES"
      " (1, 1, 1, '2024-05-01T10:00:00Z', 10), (2, 1, 2, '2024-05-02T10:00:00Z', 5),"
      " (3, 3, 2, '2024-05-03T10:00:00+02:00', 7);";

  void SetUp() override {
    init();
    ASSERT_EQ(execute(kSeed), "");
    fs::copy_file(db(), seed_);
  }

  // Puts the seeded file back in place of whatever the last case left.
  void reseed() {
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(db().string() + suffix);
    fs::copy_file(seed_, db(), fs::copy_options::overwrite_existing);
  }

  std::string execute(const std::string& sql) {
    sqlite3* conn = nullptr;
    std::string err;
    if (sqlite3_open_v2(db().c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      err = sqlite3_errmsg(conn);
    } else {
      char* msg = nullptr;
      if (sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) err = msg;
      sqlite3_free(msg);
    }
    sqlite3_close_v2(conn);
    return err;
  }

  std::string state(const std::string& sql) { return flat(db(), sql); }

  // Runs each case on a freshly seeded file; `sql` gives the state that each
  // case's `after` describes. Every case must keep the points invariant.
  void runTable(const std::vector<CommandCase>& cases, const std::string& sql,
                const std::string& input = "") {
    for (const auto& c : cases) {
      std::string line;
      for (const auto& arg : c.args) line += "[" + arg + "] ";
      SCOPED_TRACE(line);
      reseed();
      const Result run = admin(c.args, input);
      EXPECT_EQ(run.status, c.status) << run.out << run.err;
      EXPECT_THAT(c.status == 0 ? run.out : run.err, ::testing::HasSubstr(c.message));
      EXPECT_EQ(state(sql), c.after);
      EXPECT_THAT(pointsOffHistory(db()), ::testing::IsEmpty());
    }
  }

  fs::path seed_ = dir_ / "seed.db";
};

}  // namespace tally::admin
