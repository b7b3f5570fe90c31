// tally-admin beside the running service: every command that writes runs
// while the service takes completions on loopback, and afterwards every
// answered completion and every change of the command is in the file (or,
// for new-season and restore, in the file the command wrote beside it).

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fault_deployment.h"
#include "support/sqlite_rows.h"
#include "support/tool_run.h"

namespace tally::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kRunnerUid = 1;
constexpr int kDishesTid = 1;
constexpr int kDishesPoints = 10;

// A deployment made by tally-admin: the repository's front end, members
// runner (uid 1) and other (uid 2), activities Dishes (10) and Spare (3).
class AdminDeployment {
 public:
  AdminDeployment() {
    fs::copy(fs::path(TALLY_SOURCE_DIR) / "frontend", dir_.path() / "frontend",
             fs::copy_options::recursive);
    expectDone({"init", dir_.path().string()});
    expectDone({"--db", database().string(), "add-member", "runner"}, "pw\n");
    expectDone({"--db", database().string(), "add-member", "other"}, "pw\n");
    expectDone({"--db", database().string(), "add-activity", "Dishes", "10"});
    expectDone({"--db", database().string(), "add-activity", "Spare", "3"});
  }

  // tally-admin on the deployment's database, run from a directory of its
  // own so that its captured output never meets the service's.
  Result admin(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--db", database().string()});
    return runTool(TALLY_ADMIN_BINARY, tools_.path(), args, input);
  }

  void expectDone(const std::vector<std::string>& args, const std::string& input = "") {
    const Result run = runTool(TALLY_ADMIN_BINARY, tools_.path(), args, input);
    ASSERT_EQ(run.status, 0) << args[0] << ": " << run.err;
  }

  const fs::path& dir() const { return dir_.path(); }
  fs::path database() const { return dir_.path() / "database" / "data.db"; }
  fs::path scratch() const { return tools_.path(); }

 private:
  TempDir dir_;
  TempDir tools_;
};

// The runner's completion times: this, a fraction of five digits and "Z".
constexpr const char* kStampPrefix = "2025-03-14T09:30:00.";

// Posts completions of Dishes for the runner, each with a time text of its
// own, from the moment it starts until stopped (or a bound is reached), and
// keeps the time texts of those answered 200.
class CompletionLoad {
 public:
  static constexpr int kMaxCompletions = 20000;

  CompletionLoad() : thread_([this] { run(); }) {}
  ~CompletionLoad() { stop(); }

  // Waits until `more` further completions have been answered; false when
  // the load ended first.
  bool waitForMore(int more) {
    std::unique_lock lock(mu_);
    const std::size_t target = answered_.size() + static_cast<std::size_t>(more);
    changed_.wait_for(lock, std::chrono::seconds(60),
                      [&] { return answered_.size() >= target || ended_; });
    return answered_.size() >= target;
  }

  // Stops the load and gives every answered time text.
  std::set<std::string> stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return {answered_.begin(), answered_.end()};
  }

  int refused() const { return refused_; }

 private:
  void run() {
    try {
      RawClient client(kServicePort);
      client.setReceiveTimeout(30000);
      for (int i = 0; i < kMaxCompletions && !stopping_; ++i) {
        std::string digits = std::to_string(i);
        const std::string stamp = kStampPrefix + std::string(5 - digits.size(), '0') + digits + "Z";
        client.send(
            post("/completeTask", completionBody(kRunnerUid, kDishesTid, stamp, kDishesPoints)));
        const int status = client.readReply().status;
        std::lock_guard lock(mu_);
        if (status == 200) {
          answered_.push_back(stamp);
        } else {
          ++refused_;
        }
        changed_.notify_all();
      }
    } catch (const std::runtime_error&) {
      // The connection broke: the load ends and the test sees too few.
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> answered_;
  bool ended_ = false;
  std::atomic<int> refused_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

// The runner's history time texts in `db`.
std::multiset<std::string> runnerStamps(const fs::path& db) {
  std::multiset<std::string> stamps;
  for (const auto& row : query(db, "SELECT time FROM history WHERE uid=1 AND time LIKE ?",
                               {std::string(kStampPrefix) + "%"})) {
    stamps.insert(row[0]);
  }
  return stamps;
}

std::string runnerPoints(const fs::path& db) {
  return query(db, "SELECT points FROM users WHERE uid=1")[0][0];
}

// Each command starts after some completions were answered and is followed
// by more, so every one runs while the service writes.
TEST(AdminServiceTest, EveryWriterKeepsTheServicesCompletionsAndItsOwnChanges) {
  AdminDeployment deployment;
  TallyProcess tally(deployment.dir(), "release");
  ASSERT_TRUE(serving(tally));
  CompletionLoad load;
  ASSERT_TRUE(load.waitForMore(20));

  std::string adjustmentRow;
  const std::vector<std::pair<std::vector<std::string>, std::string>> commands = {
      {{"add-member", "carol"}, "pw\n"},
      {{"set-password", "carol"}, "new pw\n"},
      {{"rename-member", "carol", "caroline"}, ""},
      {{"set-role", "caroline", "admin"}, ""},
      {{"add-activity", "Windows", "8"}, ""},
      {{"edit-activity", "3", "--points", "9", "--name", "Glass"}, ""},
      {{"add-activity", "Temporary", "1"}, ""},
      {{"remove-activity", "4"}, ""},
      {{"record-completion", "other", "2", "2024-05-01T10:00:00Z"}, ""},
      {{"adjust-points", "other", "4"}, ""},
      {{"adjust-points", "other", "-1"}, ""},
      {{"undo-completion", "ADJUSTMENT"}, ""},
      {{"add-member", "dave"}, "pw\n"},
      {{"remove-member", "dave"}, ""},
      {{"add-member", "erin"}, "pw\n"},
      {{"record-completion", "erin", "2"}, ""},
      {{"remove-member", "erin", "--with-history"}, ""},
  };
  for (auto [args, input] : commands) {
    if (args.back() == "ADJUSTMENT") args.back() = adjustmentRow;
    const Result run = deployment.admin(args, input);
    ASSERT_EQ(run.status, 0) << args[0] << ": " << run.err;
    std::smatch row;
    if (args[0] == "adjust-points" && adjustmentRow.empty() &&
        std::regex_search(run.out, row, std::regex("history row ([0-9]+)"))) {
      adjustmentRow = row[1];
    }
    ASSERT_TRUE(load.waitForMore(5)) << "the service stopped answering after " << args[0];
  }
  const std::set<std::string> answered = load.stop();
  EXPECT_EQ(load.refused(), 0);

  const fs::path db = deployment.database();
  const auto stamps = runnerStamps(db);
  EXPECT_EQ(std::set<std::string>(stamps.begin(), stamps.end()), answered);
  EXPECT_EQ(stamps.size(), answered.size());
  EXPECT_EQ(runnerPoints(db), std::to_string(kDishesPoints * answered.size()));
  EXPECT_EQ(query(db, "SELECT uid, name, role, points FROM users WHERE uid>1 ORDER BY uid"),
            (Rows{{"2", "other", "user", "2"}, {"3", "caroline", "admin", "0"}}));
  EXPECT_EQ(query(db, "SELECT taskId, name, points FROM activities ORDER BY taskId"),
            (Rows{{"1", "Dishes", "10"},
                  {"2", "Spare", "3"},
                  {"3", "Glass", "9"},
                  {"4", "Points adjustment", "0"}}));
  EXPECT_EQ(query(db, "SELECT taskid, pointsGained FROM history WHERE uid=2 ORDER BY rowid"),
            (Rows{{"2", "3"}, {"4", "-1"}}));
  const Result check = deployment.admin({"check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(tally.err(), "");
}

TEST(AdminServiceTest, NewSeasonPutsEachCompletionInTheExportOrInTheNewSeason) {
  AdminDeployment deployment;
  TallyProcess tally(deployment.dir(), "release");
  ASSERT_TRUE(serving(tally));
  CompletionLoad load;
  ASSERT_TRUE(load.waitForMore(30));
  const fs::path dest = deployment.scratch() / "season.json";
  const Result run = deployment.admin({"new-season", dest.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(load.waitForMore(30));
  const std::set<std::string> answered = load.stop();
  EXPECT_EQ(load.refused(), 0);

  const std::string exported = slurp(dest);
  const auto inSeason = runnerStamps(deployment.database());
  std::size_t inExport = 0;
  for (const auto& stamp : answered) {
    const bool exportedHere = exported.find("\"" + stamp + "\"") != std::string::npos;
    inExport += exportedHere;
    EXPECT_NE(exportedHere, inSeason.contains(stamp)) << stamp;
  }
  EXPECT_GE(inExport, 30u);
  EXPECT_EQ(inSeason.size() + inExport, answered.size());
  EXPECT_EQ(runnerPoints(deployment.database()), std::to_string(kDishesPoints * inSeason.size()));
  EXPECT_NE(exported.find("\"points\": " + std::to_string(kDishesPoints * inExport) + "}"),
            std::string::npos);
}

TEST(AdminServiceTest, RestoreLosesNoCompletionAndTheServiceServesTheRestoredFile) {
  AdminDeployment deployment;
  const fs::path from = deployment.scratch() / "from.db";
  ASSERT_EQ(deployment.admin({"adjust-points", "other", "2"}).status, 0);
  ASSERT_EQ(deployment.admin({"backup", from.string()}).status, 0);
  ASSERT_EQ(deployment.admin({"add-activity", "Gone after the restore", "5"}).status, 0);

  TallyProcess tally(deployment.dir(), "release");
  ASSERT_TRUE(serving(tally));
  CompletionLoad load;
  ASSERT_TRUE(load.waitForMore(30));
  const Result run = deployment.admin({"restore", from.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(load.waitForMore(30));
  const std::set<std::string> answered = load.stop();
  EXPECT_EQ(load.refused(), 0);

  std::vector<fs::path> safety;
  for (const auto& e : fs::directory_iterator(deployment.database().parent_path())) {
    if (e.path().filename().string().starts_with("data.db.before-restore-")) {
      safety.push_back(e.path());
    }
  }
  ASSERT_EQ(safety.size(), 1u);
  const auto before = runnerStamps(safety[0]);
  const auto after = runnerStamps(deployment.database());
  for (const auto& stamp : answered) {
    EXPECT_NE(before.contains(stamp), after.contains(stamp)) << stamp;
  }
  EXPECT_GE(before.size(), 30u);
  EXPECT_GE(after.size(), 30u);
  EXPECT_EQ(before.size() + after.size(), answered.size());
  EXPECT_EQ(runnerPoints(safety[0]), std::to_string(kDishesPoints * before.size()));
  EXPECT_EQ(runnerPoints(deployment.database()), std::to_string(kDishesPoints * after.size()));
  // The service answers from the restored file.
  const Reply tasks = roundTrip(get("/getTasks"));
  EXPECT_EQ(tasks.status, 200);
  EXPECT_EQ(tasks.body.find("Gone after the restore"), std::string::npos) << tasks.body;
  EXPECT_NE(tasks.body.find("Points adjustment"), std::string::npos) << tasks.body;
  EXPECT_EQ(deployment.admin({"check"}).status, 0);
}

// The pids of the processes `pid` started (its password workers).
std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> pids;
  for (pid_t child; list >> child;) pids.push_back(child);
  return pids;
}

// The passwords tally-admin stores are argon2id hashes, which the service
// checks in processes of its own: logins from many connections at once get
// the right answers, and still do once those processes are gone.
TEST(AdminServiceTest, MembersItMadeSignInWhileTheServiceChecksPasswordsElsewhere) {
  AdminDeployment deployment;
  TallyProcess tally(deployment.dir(), "release");
  ASSERT_TRUE(serving(tally));
  const auto logins = [] {
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 6; ++c) {
      clients.emplace_back([&wrong, c] {
        for (int i = 0; i < 3; ++i) {
          const bool right = (c + i) % 2 == 0;
          const Reply reply =
              roundTrip(post("/login", right ? R"({"name":"runner","password":"pw"})"
                                             : R"({"name":"runner","password":"pw "})"));
          if (reply.status != (right ? 200 : 404)) ++wrong;
        }
      });
    }
    for (std::thread& t : clients) t.join();
    return wrong.load();
  };
  const std::vector<pid_t> workers = childrenOf(tally.pid());
  EXPECT_FALSE(workers.empty());
  EXPECT_EQ(logins(), 0);
  for (const pid_t worker : workers) ::kill(worker, SIGKILL);
  EXPECT_EQ(logins(), 0);
  EXPECT_TRUE(serving(tally));
}

}  // namespace
}  // namespace tally::testing
