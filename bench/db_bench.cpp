// The handle's cost per request-sized operation: a single-row lookup and a
// 20-row listing, each as a handler runs it (prepare, run, release; or a
// direct query read to its end). With a warm pool (maxIdle 2) a connection is
// taken from the idle ones, checked for a moved or replaced file, and given
// back with its compiled statements; with a cold one (maxIdle 0) none is kept
// idle, so every step that needs a connection (the compile of prepare, then
// the run) opens its own and closes it again. Run by `make bench`
// (BENCH_ARGS="--only db").

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "data/db.h"
#include "data/records.h"
#include "data/statements.h"

namespace {

using namespace tally::data;

// A database file with the three tables, 20 activities and 20 members,
// removed at exit.
class BenchFile {
 public:
  BenchFile() {
    char tmpl[] = "/tmp/tally-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    path_ = dir_ + "/data.db";
    std::string sql =
        "CREATE TABLE users (uid INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,"
        " password TEXT NOT NULL, role TEXT NOT NULL, points INTEGER NOT NULL);"
        "CREATE TABLE activities (taskId INTEGER PRIMARY KEY, name TEXT NOT NULL,"
        " points INTEGER NOT NULL);"
        "CREATE TABLE history (uid INTEGER NOT NULL, taskid INTEGER NOT NULL,"
        " time TEXT NOT NULL, pointsGained INTEGER NOT NULL);";
    for (int i = 1; i <= 20; ++i) {
      const std::string n = std::to_string(i);
      sql += "INSERT INTO users VALUES (" + n + ", 'member" + n + "', 'pw', 'user', " + n + ");";
      sql += "INSERT INTO activities (name, points) VALUES ('activity" + n + "', " + n + ");";
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(path_.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "setup: %s\n", sqlite3_errmsg(db));
      std::abort();
    }
    sqlite3_close(db);
  }
  ~BenchFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

const std::string& benchPath() {
  static BenchFile file;
  return file.path();
}

// range(0): the idle limit of the pool.
void BM_Lookup(benchmark::State& state) {
  Db db(benchPath(), static_cast<std::size_t>(state.range(0)));
  std::int64_t uid = 0;
  for (auto _ : state) {
    auto stmt = db.prepare(sql::kUserById);
    userData u;
    if (!stmt || !stmt->lookup({uid % 20 + 1}, u)) {
      state.SkipWithError("lookup failed");
      break;
    }
    benchmark::DoNotOptimize(u);
    ++uid;
  }
}
BENCHMARK(BM_Lookup)->ArgName("maxIdle")->Arg(2)->Arg(0);

// The same lookup through one statement kept prepared: compiled once per
// pooled connection instead of once per request. In a cold pool each run
// still opens a connection and compiles on it.
void BM_LookupKeptPrepared(benchmark::State& state) {
  Db db(benchPath(), static_cast<std::size_t>(state.range(0)));
  auto stmt = db.prepare(sql::kUserById);
  std::int64_t uid = 0;
  for (auto _ : state) {
    userData u;
    if (!stmt || !stmt->lookup({uid % 20 + 1}, u)) {
      state.SkipWithError("lookup failed");
      break;
    }
    benchmark::DoNotOptimize(u);
    ++uid;
  }
}
BENCHMARK(BM_LookupKeptPrepared)->ArgName("maxIdle")->Arg(2)->Arg(0);

void BM_Listing20(benchmark::State& state) {
  Db db(benchPath(), static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto rows = db.query(sql::kAllActivities);
    if (!rows) {
      state.SkipWithError("query failed");
      break;
    }
    List<task> tasks;
    while (rows->next()) {
      task t;
      if (!rows->read(t)) {
        state.SkipWithError("read failed");
        return;
      }
      if (!tasks) tasks.emplace();
      tasks->push_back(std::move(t));
    }
    if (!tasks || tasks->size() != 20) {
      state.SkipWithError("not 20 rows");
      break;
    }
    benchmark::DoNotOptimize(tasks);
  }
}
BENCHMARK(BM_Listing20)->ArgName("maxIdle")->Arg(2)->Arg(0);

// A fresh handle for every operation: the first request after start-up.
void BM_LookupFreshHandle(benchmark::State& state) {
  for (auto _ : state) {
    Db db(benchPath());
    auto stmt = db.prepare(sql::kUserById);
    userData u;
    if (!stmt || !stmt->lookup({1}, u)) {
      state.SkipWithError("lookup failed");
      break;
    }
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_LookupFreshHandle);

}  // namespace

BENCHMARK_MAIN();
