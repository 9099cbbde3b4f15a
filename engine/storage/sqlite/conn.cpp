/*
 * Opens SQLite connections, runs statements on them and turns SQLite result codes into errors with
 * SQLSTATE codes. Prepare lends statements from a per-connection cache keyed by SQL text, and
 * Release hands them back; the held flag keeps one cached statement from serving two users at
 * once. Connections are opened without SQLite's mutex, so a connection and its statements must not
 * be used by two threads at the same time.
 */
#include "engine/storage/sqlite/conn.hpp"

#include "engine/storage/sqlite/walvfs.hpp"

namespace ravo::engine::storage::sqlite {

std::string Q(std::string_view name) { return "\"" + std::string(name) + "\""; }

SqlError FromSqlite(sqlite3* db, int rc) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The low byte is the primary code, so extended codes fall into the same cases: 1034 (a failed
  // fsync) & 0xff is 10, SQLITE_IOERR.
  switch (rc & 0xff) {
    case SQLITE_FULL: return {"53100", "storage full: " + msg};
    case SQLITE_IOERR: return {"58030", "storage I/O error: " + msg};
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return {"XX001", "storage corrupt: " + msg};
    case SQLITE_NOMEM: return {"53200", "out of memory"};
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return {"55P03", "storage busy: " + msg};
    case SQLITE_TOOBIG: return {"54000", "value too big"};
    default: return {"XX000", "storage: " + msg};
  }
}

const char* SqliteType(sql::ColType t) {
  switch (t) {
    case sql::ColType::Int:
    case sql::ColType::Bool: return "INTEGER";
    case sql::ColType::Bytes: return "BLOB";
    case sql::ColType::Text: return "TEXT";
  }
  return "TEXT";
}

// A cached statement stays compiled for its next user; one without an entry is finalized. Clearing
// the bindings drops pointers to the caller's bytes, and nulling s_ makes a second call harmless.
void Stmt::Release() {
  if (!s_) return;
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  if (entry_) {
    entry_->held = false;
  } else {
    sqlite3_finalize(s_);
  }
  s_ = nullptr;
  entry_ = nullptr;
}

Conn::~Conn() {
  // This finalizes held statements too, so a cached Stmt must be released before its Conn is
  // destroyed.
  for (auto& [k, e] : cache_) sqlite3_finalize(e.stmt);
  sqlite3_close_v2(db_);
}

Stmt Conn::Prepare(const std::string& text, std::optional<SqlError>& err) {
  auto it = cache_.find(text);
  if (it != cache_.end() && !it->second.held) {
    it->second.held = true;
    return Stmt(it->second.stmt, &it->second);
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    err = FromSqlite(db_, rc);
    sqlite3_finalize(s);
    return Stmt();
  }
  if (it != cache_.end()) return Stmt(s, nullptr);  // the cached copy is in use
  if (cache_.size() >= kCacheSize) Trim();
  auto [pos, added] = cache_.emplace(text, CachedStmt{s, true});
  return Stmt(s, &pos->second);
}

// Drops every idle statement. Held ones stay because their Stmt points at the entry, so the cache
// can exceed kCacheSize.
void Conn::Trim() {
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->second.held) {
      ++it;
      continue;
    }
    sqlite3_finalize(it->second.stmt);
    it = cache_.erase(it);
  }
}

std::optional<SqlError> Conn::Exec(const char* text) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text, nullptr, nullptr, &msg);
  sqlite3_free(msg);
  if (rc != SQLITE_OK) return FromSqlite(db_, rc);
  return std::nullopt;
}

std::optional<SqlError> Conn::ExecCached(const std::string& text) {
  std::optional<SqlError> err;
  Stmt s = Prepare(text, err);
  if (!s) return err;
  return Step(s);
}

std::optional<SqlError> Conn::Step(sqlite3_stmt* s) {
  int rc = sqlite3_step(s);
  while (rc == SQLITE_ROW) rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) {
    SqlError e = FromSqlite(db_, rc);
    sqlite3_reset(s);
    return e;
  }
  sqlite3_reset(s);
  return std::nullopt;
}

// SQLITE_STATIC makes SQLite keep the pointer without copying, so b's bytes must stay unchanged
// until the statement has run or is rebound. Indexes start at 1.
void Bind(sqlite3_stmt* s, int idx, const Bound& b) {
  switch (b.k) {
    case Bound::K::Null: sqlite3_bind_null(s, idx); break;
    case Bound::K::Int: sqlite3_bind_int64(s, idx, b.i); break;
    case Bound::K::Text: sqlite3_bind_text64(s, idx, b.bytes().data(), b.bytes().size(), SQLITE_STATIC, SQLITE_UTF8); break;
    case Bound::K::Blob: sqlite3_bind_blob64(s, idx, b.bytes().data(), b.bytes().size(), SQLITE_STATIC); break;
  }
}

std::variant<std::unique_ptr<Conn>, SqlError> OpenConn(const std::string& path, bool create, bool reader, bool strict) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, WalVfsName());
  if (rc != SQLITE_OK) {
    SqlError e = FromSqlite(db, rc);
    // A failed open can still leave a handle that needs closing.
    sqlite3_close_v2(db);
    return e;
  }
  auto c = std::make_unique<Conn>(db);
  sqlite3_busy_timeout(db, 10000);
  sqlite3_extended_result_codes(db, 1);
  if (auto e = c->Exec("PRAGMA journal_mode=WAL")) return *e;
  // FULL syncs the WAL at each commit; NORMAL can lose the latest commits on power loss.
  if (auto e = c->Exec(strict ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL")) return *e;
  if (reader) {
    if (auto e = c->Exec("PRAGMA query_only=1")) return *e;
  } else {
    if (auto e = c->Exec("PRAGMA journal_size_limit=67108864")) return *e;
  }
  return c;
}

}  // namespace ravo::engine::storage::sqlite
