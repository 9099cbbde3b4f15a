/*
 * Maps database names to shared SqliteDb handles, opening a file on first use and keeping it open
 * for later callers. OpenSqliteStorage locks the directory, scans it once for names and hands both
 * the lock descriptor and the names to SqliteStorage. From there Open, Drop, SetDurability and
 * Sweep all reach a database through Get, while Create adds new ones itself. One mutex guards the
 * maps. A handle's reference count tells whether a database is in use, so callers must hold their
 * shared_ptr for as long as they work with it.
 */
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

// A new or removed file name survives a power loss only once its directory is synced too. This is
// best effort: a failed open or fsync is not reported.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

class SqliteStorage final : public Storage {
 public:
  SqliteStorage(SqliteStorageOptions opts, int lockFd, std::set<std::string> names)
      : opts_(std::move(opts)), lockFd_(lockFd), names_(std::move(names)) {}
  // Databases are let go before the descriptor, because closing it gives up the directory lock and
  // lets another engine in.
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
    // The converted pointer shares ownership with the one in open_, so a session's hold counts in
    // use_count and keeps the database from being closed as idle.
    return std::shared_ptr<Database>(std::get<std::shared_ptr<SqliteDb>>(db));
  }

  std::optional<SqlError> Create(std::string_view name) override {
    if (!sql::ValidName(name)) return SqlError{"42602", "invalid database name \"" + std::string(name) + "\""};
    // Declared before the lock: databases closed to make room close after it is let go.
    std::vector<std::shared_ptr<SqliteDb>> closing;
    std::lock_guard lk(mu_);
    std::string path = PathOf(name);
    std::error_code ec;
    if (dropping_.count(std::string(name))) {
      return SqlError{"55006", "database \"" + std::string(name) + "\" is being dropped"};
    }
    // The names were read only once, so the disk is checked as well: a file that has appeared
    // since is refused, not initialised over.
    if (names_.count(std::string(name)) || fs::exists(path, ec)) {
      return SqlError{"42P04", "database \"" + std::string(name) + "\" already exists"};
    }
    // Leftovers of a database dropped during a crash must not be read as part of this one.
    fs::remove(path + "-wal", ec);
    fs::remove(path + "-shm", ec);
    auto db = std::make_shared<SqliteDb>(std::string(name), path, opts_.readConnsPerDatabase);
    if (auto e = db->Init(true)) {
      // The handle must go first, so that the files are no longer open when they are removed.
      db.reset();
      fs::remove(path, ec);
      fs::remove(path + "-wal", ec);
      fs::remove(path + "-shm", ec);
      return e;
    }
    SyncDir(opts_.dataDir);
    names_.insert(std::string(name));
    open_.emplace(std::string(name), Entry{std::move(db), ++clock_});
    closing = CloseIdleLocked();
    return std::nullopt;
  }

  std::optional<SqlError> Drop(std::string_view name) override {
    auto got = Get(name);
    if (auto* e = std::get_if<SqlError>(&got)) return *e;
    auto db = std::get<std::shared_ptr<SqliteDb>>(got);
    {
      std::lock_guard lk(mu_);
      auto it = open_.find(std::string(name));
      // The mutex was free since Get, so another Drop may have won, and a Create may even have put
      // a new database under this name. Comparing the pointers keeps this call from removing that
      // one.
      if (it == open_.end() || it->second.db != db) return NoSuchDatabase(name);
      open_.erase(it);
      names_.erase(std::string(name));
      // Until the files are gone, Get no longer finds the name and Create refuses it; otherwise a
      // new database could lose its files to the removal below.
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
    // A file that is already missing makes remove return false with ec clear, which counts as
    // success.
    if (!fs::remove(db->path(), ec) && ec) {
      return SqlError{"58030", "could not remove database file: " + ec.message()};
    }
    SyncDir(opts_.dataDir);
    return std::nullopt;
  }

  std::variant<std::vector<std::string>, SqlError> List() override {
    std::lock_guard lk(mu_);
    return std::vector<std::string>(names_.begin(), names_.end());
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
    // The list is a copy, so the mutex is free during the sweeps; a name dropped meanwhile makes
    // Get fail and is skipped.
    for (const auto& n : std::get<std::vector<std::string>>(list)) {
      auto got = Get(n);
      if (auto* db = std::get_if<std::shared_ptr<SqliteDb>>(&got)) {
        (*db)->SweepRetention(now, static_cast<std::int64_t>(opts_.tombstonesKeptFor.count()));
      }
    }
  }

 private:
  std::string PathOf(std::string_view name) const { return opts_.dataDir + "/" + std::string(name) + ".db"; }

  // Takes mu_ itself, and the mutex is not recursive, so it must not be called with mu_ held.
  std::variant<std::shared_ptr<SqliteDb>, SqlError> Get(std::string_view name) {
    if (!sql::ValidName(name)) return NoSuchDatabase(name);
    std::vector<std::shared_ptr<SqliteDb>> closing;  // closed after the lock is let go
    std::lock_guard lk(mu_);
    auto it = open_.find(std::string(name));
    if (it != open_.end()) {
      it->second.used = ++clock_;
      return it->second.db;
    }
    if (!names_.count(std::string(name))) return NoSuchDatabase(name);
    auto db = std::make_shared<SqliteDb>(std::string(name), PathOf(name), opts_.readConnsPerDatabase);
    if (auto e = db->Init(false)) return *e;
    open_.emplace(std::string(name), Entry{db, ++clock_});
    // The local db is a second reference, so the database just opened is not counted as idle here.
    closing = CloseIdleLocked();
    return db;
  }

  // Takes the least recently used idle databases out of open_ until at most maxIdleOpen
  // idle ones are left. Idle: held by nothing but open_ (no session, request or paused
  // answer), and nobody can take a new hold without mu_. The caller lets them go, and so
  // closes them, outside mu_.
  std::vector<std::shared_ptr<SqliteDb>> CloseIdleLocked() {
    std::vector<std::shared_ptr<SqliteDb>> out;
    std::vector<std::pair<std::uint64_t, std::string>> idle;
    for (const auto& [n, e] : open_) {
      if (e.db.use_count() == 1) idle.emplace_back(e.used, n);
    }
    // Also keeps the unsigned subtraction below from wrapping. With idle databases last used at 3,
    // 5 and 9 and maxIdleOpen 2, one is taken out: the one used at 3.
    if (idle.size() <= opts_.maxIdleOpen) return out;
    std::sort(idle.begin(), idle.end());
    for (std::size_t i = 0; i < idle.size() - opts_.maxIdleOpen; ++i) {
      auto it = open_.find(idle[i].second);
      out.push_back(std::move(it->second.db));
      open_.erase(it);
    }
    return out;
  }

  struct Entry {
    std::shared_ptr<SqliteDb> db;
    std::uint64_t used = 0;  // clock_ at the last Get
  };

  SqliteStorageOptions opts_;
  int lockFd_;
  std::mutex mu_;
  // Every name in open_ is also in names_, and none of them is in dropping_.
  std::map<std::string, Entry> open_;
  std::set<std::string> names_;  // every database of the directory (the catalog)
  std::set<std::string> dropping_;
  // Goes up before each use under mu_, so no two entries share a value and the least recently used
  // order has no ties.
  std::uint64_t clock_ = 0;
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
  // The lock belongs to the open descriptor, not to the file's existence: the kernel drops it when
  // the process dies, so a leftover lock file blocks nobody. Failures after this point must close
  // fd, until SqliteStorage takes it over.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return SqlError{"55006", "data directory " + options.dataDir + " is in use by another ravo-db"};
  }
  SqliteStorageOptions o = options;
  if (o.readConnsPerDatabase < 1) o.readConnsPerDatabase = 1;
  std::set<std::string> names;
  for (fs::directory_iterator it(o.dataDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string f = it->path().filename().string();
    // "shop.db" yields "shop" if ValidName accepts it; "shop.db-wal" fails the suffix test and a
    // bare ".db" the length test.
    if (f.size() > 3 && f.ends_with(".db") && sql::ValidName(std::string_view(f).substr(0, f.size() - 3))) {
      names.insert(f.substr(0, f.size() - 3));
    }
  }
  if (ec) {
    ::close(fd);
    return SqlError{"58030", "could not list the data directory: " + ec.message()};
  }
  return std::unique_ptr<Storage>(std::make_unique<SqliteStorage>(std::move(o), fd, std::move(names)));
}

}  // namespace ravo::engine::storage::sqlite
