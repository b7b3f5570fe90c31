// export and new-season: everything but the passwords, as one JSON file or a
// directory of three CSV files, read in one transaction.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "admin_commands.h"
#include "admin_lookup.h"
#include "admin_output.h"

namespace tally::admin {
namespace {

namespace fs = std::filesystem;

struct Table {
  const char* name;  // the JSON key and the CSV file's name
  const char* sql;
  std::vector<const char*> keys;
};

const Table kTables[] = {
    {"members",
     "SELECT uid, name, role, points FROM users ORDER BY uid",
     {"uid", "name", "role", "points"}},
    {"activities",
     "SELECT taskId, name, points FROM activities ORDER BY taskId",
     {"tid", "name", "points"}},
    {"history",
     "SELECT h.rowid, h.time, h.uid, u.name, h.taskid, a.name, h.pointsGained FROM history AS h"
     " LEFT JOIN users AS u ON u.uid=h.uid LEFT JOIN activities AS a ON a.taskId=h.taskid"
     " ORDER BY h.rowid",
     {"id", "time", "uid", "member", "tid", "activity", "pointsGained"}},
};

// One file's name (below DEST for CSV) and its content.
struct ExportFile {
  std::string name;
  std::string content;
};

std::expected<std::vector<ExportFile>, Failure> readExport(Database& db, ExportFormat format) {
  std::vector<ExportFile> files;
  std::string json = "{\n";
  for (const auto& table : kTables) {
    auto stmt = db.prepare(table.sql);
    if (!stmt) return fail(stmt.error());
    std::string csv;
    for (std::size_t i = 0; i < table.keys.size(); ++i) {
      csv += std::string(i ? "," : "") + table.keys[i];
    }
    csv += "\r\n";
    std::vector<std::string> objects;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      std::vector<std::pair<const char*, std::string>> members;
      for (std::size_t i = 0; i < table.keys.size(); ++i) {
        const int col = static_cast<int>(i);
        members.emplace_back(table.keys[i], jsonCell(*stmt, col));
        csv += (i ? "," : "") + csvCell(*stmt, col);
      }
      csv += "\r\n";
      objects.push_back(jsonObject(members));
    }
    files.push_back({std::string(table.name) + ".csv", std::move(csv)});
    json += "  \"" + std::string(table.name) + "\": " + jsonArray(objects);
    json += &table == &kTables[std::size(kTables) - 1] ? "\n" : ",\n";
  }
  if (format == ExportFormat::json) return std::vector<ExportFile>{{"", json + "}\n"}};
  return files;
}

std::unexpected<Failure> notMade(const fs::path& path, int err) {
  if (err == EEXIST) return fail(path.string() + " already exists; leaving it alone");
  return fail("cannot create " + path.string() + ": " + std::strerror(err));
}

// A new file at `path`, never an existing one, open for writing.
std::expected<int, Failure> createFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return notMade(path, errno);
  return fd;
}

// Writes `content` to `fd`, flushes it to the disk and closes `fd`.
Outcome writeAll(int fd, const fs::path& path, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return fail("cannot write " + path.string() + ": " + std::strerror(err));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  const int synced = ::fsync(fd) == 0 ? 0 : errno;
  const int closed = ::close(fd) == 0 ? 0 : errno;
  if (synced != 0 || closed != 0) {
    return fail("cannot write " + path.string() + ": " + std::strerror(synced ? synced : closed));
  }
  return {};
}

// The export's files at `dest`, made new; removed again unless kept.
class ExportDest {
 public:
  ExportDest(fs::path dest, ExportFormat format) : dest_(std::move(dest)), format_(format) {}
  ExportDest(const ExportDest&) = delete;
  ExportDest& operator=(const ExportDest&) = delete;
  ~ExportDest() {
    if (made_ && !kept_) {
      std::error_code ec;
      fs::remove_all(dest_, ec);
    }
  }

  Outcome write(const std::vector<ExportFile>& files) {
    if (format_ == ExportFormat::json) {
      auto fd = createFile(dest_);
      if (!fd) return std::unexpected(fd.error());
      made_ = true;
      return writeAll(*fd, dest_, files.front().content);
    }
    if (::mkdir(dest_.c_str(), 0700) != 0) return notMade(dest_, errno);
    made_ = true;
    for (const auto& file : files) {
      auto fd = createFile(dest_ / file.name);
      if (!fd) return std::unexpected(fd.error());
      if (auto written = writeAll(*fd, dest_ / file.name, file.content); !written) return written;
    }
    return {};
  }

  void keep() { kept_ = true; }

 private:
  fs::path dest_;
  ExportFormat format_;
  bool made_ = false;
  bool kept_ = false;
};

std::string describe(const fs::path& dest, ExportFormat format) {
  return format == ExportFormat::json
             ? dest.string()
             : dest.string() + "/ (members.csv, activities.csv, history.csv)";
}

}  // namespace

Outcome exportData(const fs::path& dbPath, ExportFormat format, const fs::path& dest) {
  auto db = Database::openExisting(dbPath);
  if (!db) return fail(db.error());
  // One read transaction: the three tables come from one state of the file.
  if (auto began = db->exec("BEGIN"); !began) return fail(began.error());
  auto files = readExport(*db, format);
  if (!files) return std::unexpected(files.error());
  if (auto ended = db->exec("COMMIT"); !ended) return fail(ended.error());
  ExportDest out(dest, format);
  if (auto written = out.write(*files); !written) return written;
  out.keep();
  print("exported " + dbPath.string() + " to " + describe(dest, format));
  return {};
}

Outcome newSeason(const fs::path& dbPath, ExportFormat format, const fs::path& dest) {
  auto db = Database::openExisting(dbPath);
  if (!db) return fail(db.error());
  // The export is read and written while this transaction holds the write
  // lock, so a completion recorded meanwhile is either in it or in the new
  // season, never lost between the two.
  auto tx = Transaction::begin(*db);
  if (!tx) return fail(tx.error());
  auto files = readExport(*db, format);
  if (!files) return std::unexpected(files.error());
  ExportDest out(dest, format);
  if (auto written = out.write(*files); !written) return written;
  auto cleared = db->exec("UPDATE users SET points=0; DELETE FROM history;");
  if (!cleared) return fail(cleared.error());
  const std::int64_t rows = db->changes();
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  out.keep();
  print("exported " + dbPath.string() + " to " + describe(dest, format) +
        ", then set every member's points to 0 and cleared " + std::to_string(rows) +
        " history rows");
  return {};
}

}  // namespace tally::admin
