// The service's password workers under faults, through the real binary with
// argon2id passwords stored: with every worker stopped, logins are still
// answered right, each within the reply wait and a hash; with every worker
// killed, the service has as many workers again within two seconds, the dead
// ones reaped (no zombie left), and logins are answered right again.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fault_deployment.h"
#include "util/hash_workers.h"
#include "util/password.h"

namespace tally::testing {
namespace {

using Clock = std::chrono::steady_clock;

// What a login may take beyond the reply wait: the hashes made after it, on
// a host busy with a whole test run.
constexpr auto kLoginSlack = std::chrono::seconds(8);

// The processes any thread of `pid` started and has not reaped.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream list(task.path() / "children");
    for (pid_t child; list >> child;) pids.push_back(child);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// A deployment whose members' passwords are stored as argon2id hashes of
// "pw1", "pw2", "pw3", with the service running on it.
class PasswordWorkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int m = 1; m <= kMembers; ++m) {
      const auto hash = util::hashPassword("pw" + std::to_string(m));
      ASSERT_TRUE(hash) << hash.error().text;
      ASSERT_EQ(queryText(deployment_.database(),
                          "UPDATE users SET password = ? WHERE uid = " + std::to_string(m), &*hash),
                "<no row>");
    }
    tally_.emplace(deployment_.dir(), "release");
    ASSERT_TRUE(serving(*tally_));
    workers_ = childrenOf(tally_->pid());
    ASSERT_FALSE(workers_.empty());
  }

  // Twice as many logins at once as there are workers, right and wrong
  // passwords in turn, each on a connection of its own that waits at most
  // `limit` for its reply; how many were not answered right.
  int wrongLogins(Clock::duration limit) const {
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (std::size_t c = 0; c < 2 * workers_.size(); ++c) {
      clients.emplace_back([&wrong, c, limit] {
        const int member = static_cast<int>(c % kMembers) + 1;
        const bool right = c % 2 == 0;
        const std::string body = R"({"name":"member)" + std::to_string(member) +
                                 R"(","password":"pw)" + std::to_string(member) +
                                 (right ? "" : "x") + R"("})";
        try {
          RawClient client(kServicePort);
          client.setReceiveTimeout(static_cast<int>(
              std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
          client.send(post("/login", body));
          if (client.readReply().status != (right ? 200 : 404)) ++wrong;
        } catch (const std::exception& e) {
          ADD_FAILURE() << "login " << c << ": " << e.what();
          ++wrong;
        }
      });
    }
    for (std::thread& t : clients) t.join();
    return wrong.load();
  }

  // Whether the service has as many workers as at the start within `limit`,
  // none of `gone` among them nor left as a zombie.
  bool replacedWithin(const std::vector<pid_t>& gone, Clock::duration limit) const {
    return waitFor(
        [&] {
          return std::none_of(gone.begin(), gone.end(), exists) &&
                 childrenOf(tally_->pid()).size() == workers_.size();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  }

  FaultDeployment deployment_;
  std::optional<TallyProcess> tally_;
  std::vector<pid_t> workers_;
};

TEST_F(PasswordWorkersTest, StoppedWorkersCostALoginNoMoreThanTheReplyWait) {
  for (const pid_t pid : workers_) ::kill(pid, SIGSTOP);
  EXPECT_EQ(wrongLogins(util::kMinWorkerWait + kLoginSlack), 0);
  // The checks that met them ended them; their places are filled.
  EXPECT_TRUE(replacedWithin(workers_, util::kRespawnPause + kLoginSlack));
  EXPECT_EQ(wrongLogins(kLoginSlack), 0);
  EXPECT_TRUE(serving(*tally_));
}

TEST_F(PasswordWorkersTest, KilledWorkersAreReapedAndReplacedWithinTwoSeconds) {
  EXPECT_EQ(wrongLogins(kLoginSlack), 0);
  for (const pid_t pid : workers_) ::kill(pid, SIGKILL);
  // Nothing asks for a worker meanwhile: the service notices by itself.
  EXPECT_TRUE(replacedWithin(workers_, std::chrono::seconds(2)))
      << "workers now: " << childrenOf(tally_->pid()).size() << " of " << workers_.size();
  EXPECT_EQ(wrongLogins(kLoginSlack), 0);
}

}  // namespace
}  // namespace tally::testing
