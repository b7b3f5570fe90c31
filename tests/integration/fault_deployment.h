#pragma once
// For the fault tests of the real binary: a deployment directory (the
// repository's front end, a large file, a database made from schema.sql with
// three members and two activities), direct SQLite access to its database,
// and what /proc tells about the running service.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/raw_client.h"
#include "support/sqlite_file.h"
#include "support/tally_process.h"

namespace tally::testing {

// Bytes of the large front-end file, so that a reply outlasts socket buffers.
inline constexpr std::size_t kBigFileBytes = 4 << 20;
inline constexpr int kMembers = 3;

inline std::string slurpFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FaultDeployment {
 public:
  FaultDeployment() {
    const std::filesystem::path source = std::filesystem::path(TALLY_SOURCE_DIR);
    std::filesystem::copy(source / "frontend", dir_.path() / "frontend",
                          std::filesystem::copy_options::recursive);
    dir_.write("frontend/big.txt", std::string(kBigFileBytes, 'z'));
    std::filesystem::create_directories(dir_.path() / "database");
    std::string sql = slurpFile(source / "schema.sql");
    for (int m = 1; m <= kMembers; ++m)
      sql += "INSERT INTO users VALUES (" + std::to_string(m) + ", 'member" + std::to_string(m) +
             "', 'pw" + std::to_string(m) + "', 'user', 0);";
    sql += "INSERT INTO activities VALUES (1, 'run', 3), (2, 'swim', 5);";
    const std::string err = execSql(database(), sql);
    if (!err.empty()) throw std::runtime_error(err);
  }

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path database() const { return dir_.path() / "database" / "data.db"; }

 private:
  TempDir dir_;
};

// A completion body for member `uid` whose time text `stamp` tells it apart.
inline std::string completionBody(int uid, int tid, const std::string& stamp, int points) {
  return R"({"uid":)" + std::to_string(uid) + R"(,"tid":)" + std::to_string(tid) + R"(,"time":")" +
         stamp + R"(","pointsGained":)" + std::to_string(points) + "}";
}

inline std::string post(const std::string& path, const std::string& body,
                        const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\n" + extra +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

inline std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// One request on a connection of its own. Every caller expects a reply: no
// reply at all (a refused or closed connection, a time-out) fails the
// calling test, and the status is 0 then, so that a check that the status is
// not some value cannot pass on silence.
inline Reply roundTrip(const std::string& request, bool head = false) {
  try {
    RawClient client(kServicePort);
    client.setReceiveTimeout(30000);
    client.send(request);
    return client.readReply(head);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "no reply to " << request.substr(0, request.find("\r\n")) << ": " << e.what();
    return {};
  }
}

// Raises the limit of open files to its hard limit; children inherit it.
inline rlim_t raiseOpenFileLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

// Open descriptors of process `pid`.
inline int openFiles(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

// A line of /proc/PID/status ("VmRSS", "Threads") as its number.
inline long procStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// How many sockets on the service's port process `pid` holds: the listening
// one, or the connections it has accepted.
inline int servicePortSockets(pid_t pid, bool listening) {
  char port[8];
  std::snprintf(port, sizeof port, ":%04X ", kServicePort);
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream tcp(table);
    for (std::string line; std::getline(tcp, line);) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if ((state == "0A") == listening && (local + " ").ends_with(port))
        inodes.insert("socket:[" + inode + "]");
    }
  }
  int n = 0;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    if (inodes.contains(std::filesystem::read_symlink(e.path(), ec).string())) ++n;
  return n;
}

// Whether process `pid` holds the socket listening on the service's port:
// another service on that port (a test run elsewhere) would answer too.
inline bool listensOnServicePort(pid_t pid) { return servicePortSockets(pid, true) > 0; }

// The connections process `pid` has accepted and not yet closed.
inline int openConnections(pid_t pid) { return servicePortSockets(pid, false); }

// A connection of the test's own, holding the lock that `begin` takes, as
// the sqlite3 shell or a backup job does.
class ForeignLock {
 public:
  ForeignLock(const std::filesystem::path& file, const char* begin) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK ||
        sqlite3_exec(db_, begin, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
  }
  ~ForeignLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  ForeignLock(const ForeignLock&) = delete;
  ForeignLock& operator=(const ForeignLock&) = delete;

 private:
  sqlite3* db_ = nullptr;
};

// Waits until `tally` serves; fails when it does not, or when the port
// belongs to another process.
inline ::testing::AssertionResult serving(TallyProcess& tally) {
  if (!tally.waitUntilServing()) return ::testing::AssertionFailure() << tally.err();
  if (!listensOnServicePort(tally.pid()))
    return ::testing::AssertionFailure()
           << "port " << kServicePort << " is held by another process";
  return ::testing::AssertionSuccess();
}

// Polls `done` every millisecond for up to `limit`; whether it came true.
template <class F>
bool waitFor(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tally::testing
