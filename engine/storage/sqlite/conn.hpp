// One SQLite connection and its cache of prepared statements.
//
// The cache's rule: a statement handed out by Prepare stays valid for as long as the Stmt
// that holds it lives, whatever else is prepared meanwhile. The cache is bounded by
// finalizing only statements nobody holds (at the next Prepare that finds it full); a
// statement asked for again while its cached copy is held is prepared afresh and
// finalized when released, so two holders never share one.
#pragma once

#include "engine/core/engine.hpp"
#include "engine/sql/ast.hpp"
#include "engine/storage/values.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace ravo::engine::storage::sqlite {

// A double-quoted name; names are checked identifiers before they get here.
std::string Q(std::string_view name);
SqlError FromSqlite(sqlite3* db, int rc);
const char* SqliteType(sql::ColType t);

// A statement kept in a connection's cache; held while a Stmt borrows it.
struct CachedStmt {
  sqlite3_stmt* stmt = nullptr;
  bool held = false;
};

// A prepared statement borrowed from a connection, valid until it is released (and never
// after its connection is gone). Releasing resets the statement and clears its bindings.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept : s_(o.s_), entry_(o.entry_) { o.s_ = nullptr; o.entry_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept {
    if (this != &o) {
      Release();
      s_ = o.s_;
      entry_ = o.entry_;
      o.s_ = nullptr;
      o.entry_ = nullptr;
    }
    return *this;
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { Release(); }

  explicit operator bool() const { return s_ != nullptr; }
  // So that a Stmt goes straight into the sqlite3_* calls.
  operator sqlite3_stmt*() const { return s_; }  // NOLINT(google-explicit-constructor)

 private:
  friend class Conn;
  Stmt(sqlite3_stmt* s, CachedStmt* entry) : s_(s), entry_(entry) {}
  void Release();

  sqlite3_stmt* s_ = nullptr;
  CachedStmt* entry_ = nullptr;  // null: prepared for this holder only, finalized on release
};

class Conn {
 public:
  // How many statements the cache keeps; held ones may take it past this for a while.
  static constexpr std::size_t kCacheSize = 256;

  explicit Conn(sqlite3* db) : db_(db) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* raw() { return db_; }

  // A prepared statement for text, reset and with its bindings cleared; empty with err set
  // when SQLite refuses the text.
  Stmt Prepare(const std::string& text, std::optional<SqlError>& err);

  std::optional<SqlError> Exec(const char* text);
  // Runs one statement that returns no rows through the cache: for the transaction
  // statements every request runs (BEGIN, SAVEPOINT, COMMIT...), which Exec would compile
  // anew each time.
  std::optional<SqlError> ExecCached(const std::string& text);
  // Steps a statement that returns no rows to its end and resets it.
  std::optional<SqlError> Step(sqlite3_stmt* s);

  std::size_t cached() const { return cache_.size(); }

 private:
  // Finalizes the statements nobody holds.
  void Trim();

  sqlite3* db_;
  // Node-based, so a CachedStmt stays where it is while others come and go.
  std::unordered_map<std::string, CachedStmt> cache_;
};

void Bind(sqlite3_stmt* s, int idx, const Bound& b);

std::variant<std::unique_ptr<Conn>, SqlError> OpenConn(const std::string& path, bool create, bool reader, bool strict);

}  // namespace ravo::engine::storage::sqlite
