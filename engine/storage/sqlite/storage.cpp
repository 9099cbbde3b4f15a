#include "engine/storage/sqlite/storage.hpp"

#include "engine/sql/parser.hpp"
#include "engine/storage/sqlite/database.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

namespace ravo::engine::storage::sqlite {
namespace {

namespace fs = std::filesystem;

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

class SqliteStorage final : public Storage {
 public:
  SqliteStorage(SqliteStorageOptions opts, int lockFd) : opts_(std::move(opts)), lockFd_(lockFd) {}
  ~SqliteStorage() override {
    {
      std::lock_guard lk(mu_);
      open_.clear();
    }
    ::close(lockFd_);
  }

  std::variant<std::shared_ptr<Database>, SqlError> Open(std::string_view name) override {
    auto db = Get(name);
    if (auto* e = std::get_if<SqlError>(&db)) return *e;
    return std::shared_ptr<Database>(std::get<std::shared_ptr<SqliteDb>>(db));
  }

  std::optional<SqlError> Create(std::string_view name) override {
    if (!sql::ValidName(name)) return SqlError{"42602", "invalid database name \"" + std::string(name) + "\""};
    std::lock_guard lk(mu_);
    std::string path = PathOf(name);
    std::error_code ec;
    if (dropping_.count(std::string(name))) {
      return SqlError{"55006", "database \"" + std::string(name) + "\" is being dropped"};
    }
    if (open_.count(std::string(name)) || fs::exists(path, ec)) {
      return SqlError{"42P04", "database \"" + std::string(name) + "\" already exists"};
    }
    // Leftovers of a database dropped during a crash must not be read as part of this one.
    fs::remove(path + "-wal", ec);
    fs::remove(path + "-shm", ec);
    auto db = std::make_shared<SqliteDb>(std::string(name), path, opts_.readConnsPerDatabase);
    if (auto e = db->Init(true)) {
      db.reset();
      fs::remove(path, ec);
      fs::remove(path + "-wal", ec);
      fs::remove(path + "-shm", ec);
      return e;
    }
    SyncDir(opts_.dataDir);
    open_.emplace(std::string(name), std::move(db));
    return std::nullopt;
  }

  std::optional<SqlError> Drop(std::string_view name) override {
    auto got = Get(name);
    if (auto* e = std::get_if<SqlError>(&got)) return *e;
    auto db = std::get<std::shared_ptr<SqliteDb>>(got);
    {
      std::lock_guard lk(mu_);
      auto it = open_.find(std::string(name));
      if (it == open_.end() || it->second != db) return NoSuchDatabase(name);
      open_.erase(it);
      dropping_.insert(std::string(name));
    }
    // Waiting for the database's running requests happens outside the catalog lock, so that
    // sessions of other databases keep connecting meanwhile.
    db->Retire();
    std::lock_guard lk(mu_);
    dropping_.erase(std::string(name));
    std::error_code ec;
    fs::remove(db->path() + "-wal", ec);
    fs::remove(db->path() + "-shm", ec);
    if (!fs::remove(db->path(), ec) && ec) {
      return SqlError{"58030", "could not remove database file: " + ec.message()};
    }
    SyncDir(opts_.dataDir);
    return std::nullopt;
  }

  std::variant<std::vector<std::string>, SqlError> List() override {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(opts_.dataDir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string f = it->path().filename().string();
      if (f.size() > 3 && f.ends_with(".db") && sql::ValidName(std::string_view(f).substr(0, f.size() - 3)) &&
          !dropping_.count(f.substr(0, f.size() - 3))) {
        out.push_back(f.substr(0, f.size() - 3));
      }
    }
    if (ec) return SqlError{"58030", "could not list the data directory: " + ec.message()};
    std::sort(out.begin(), out.end());
    return out;
  }

  std::optional<SqlError> SetDurability(std::string_view name, bool strict) override {
    auto got = Get(name);
    if (auto* e = std::get_if<SqlError>(&got)) return *e;
    return std::get<std::shared_ptr<SqliteDb>>(got)->SetDurability(strict);
  }

  void Sweep() override {
    auto list = List();
    if (!std::holds_alternative<std::vector<std::string>>(list)) return;
    std::int64_t now = NowMs();
    for (const auto& n : std::get<std::vector<std::string>>(list)) {
      auto got = Get(n);
      if (auto* db = std::get_if<std::shared_ptr<SqliteDb>>(&got)) {
        (*db)->SweepRetention(now, static_cast<std::int64_t>(opts_.tombstonesKeptFor.count()));
      }
    }
  }

 private:
  std::string PathOf(std::string_view name) const { return opts_.dataDir + "/" + std::string(name) + ".db"; }

  std::variant<std::shared_ptr<SqliteDb>, SqlError> Get(std::string_view name) {
    if (!sql::ValidName(name)) return NoSuchDatabase(name);
    std::lock_guard lk(mu_);
    auto it = open_.find(std::string(name));
    if (it != open_.end()) return it->second;
    if (dropping_.count(std::string(name))) return NoSuchDatabase(name);
    std::string path = PathOf(name);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return NoSuchDatabase(name);
    auto db = std::make_shared<SqliteDb>(std::string(name), path, opts_.readConnsPerDatabase);
    if (auto e = db->Init(false)) return *e;
    open_.emplace(std::string(name), db);
    return db;
  }

  SqliteStorageOptions opts_;
  int lockFd_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<SqliteDb>> open_;
  std::set<std::string> dropping_;
};

}  // namespace

std::variant<std::unique_ptr<Storage>, SqlError> OpenSqliteStorage(const SqliteStorageOptions& options) {
  if (options.dataDir.empty()) return SqlError{"58030", "no data directory given"};
  std::error_code ec;
  fs::create_directories(options.dataDir, ec);
  if (ec) return SqlError{"58030", "data directory " + options.dataDir + ": " + ec.message()};
  std::string lockPath = options.dataDir + "/.ravo-db.lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return SqlError{"58030", "data directory " + options.dataDir + ": cannot open lock file: " + std::strerror(errno)};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return SqlError{"55006", "data directory " + options.dataDir + " is in use by another ravo-db"};
  }
  SqliteStorageOptions o = options;
  if (o.readConnsPerDatabase < 1) o.readConnsPerDatabase = 1;
  return std::unique_ptr<Storage>(std::make_unique<SqliteStorage>(std::move(o), fd));
}

}  // namespace ravo::engine::storage::sqlite
