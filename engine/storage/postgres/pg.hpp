// libpq connections for the PostgreSQL backend: a small pool of blocking connections, a
// per-connection prepared-statement cache, and parameters that carry every value out of
// band (text for text, binary for bytes and integers), so no value ever becomes SQL text.
#pragma once

#include "engine/core/engine.hpp"
#include "engine/sql/ast.hpp"
#include "engine/storage/values.hpp"

#include <libpq-fe.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace ravo::engine::storage::postgres {

// A double-quoted identifier. Only names the backend derives itself (schema and table ids)
// and names that passed the engine's name rule ever reach it.
std::string Q(std::string_view name);

// Parameters of one statement; values are referenced, not copied, where the caller keeps
// them alive until the statement ran.
class Params {
 public:
  void Clear();
  void Null(Oid type);
  void Int8(std::int64_t v);
  void Bool(bool v);
  void Text(std::string_view v);   // must outlive the statement
  void Bytes(std::string_view v);  // must outlive the statement
  void OwnedText(std::string v);
  // Text PostgreSQL reads by the type the statement casts it to (an array literal, say).
  void Untyped(std::string v);
  // A bound value of the engine's model for a column of type t.
  void Add(const Bound& b, sql::ColType t);
  int size() const { return static_cast<int>(types_.size()); }

  std::vector<Oid> types_;
  std::vector<const char*> vals_;
  std::vector<int> lens_, fmts_;

 private:
  std::deque<std::string> own_;
  std::deque<std::array<char, 8>> nums_;
};

struct PgResult {
  PGresult* r = nullptr;
  PgResult() = default;
  explicit PgResult(PGresult* p) : r(p) {}
  PgResult(PgResult&& o) noexcept : r(o.r) { o.r = nullptr; }
  PgResult& operator=(PgResult&& o) noexcept {
    if (this != &o) {
      if (r) PQclear(r);
      r = o.r;
      o.r = nullptr;
    }
    return *this;
  }
  ~PgResult() {
    if (r) PQclear(r);
  }
  int rows() const { return PQntuples(r); }
  bool null(int row, int col) const { return PQgetisnull(r, row, col) != 0; }
  std::string_view get(int row, int col) const {
    return std::string_view(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
  }
  std::int64_t i64(int row, int col) const;
  std::int64_t affected() const;
};

class Conn {
 public:
  explicit Conn(PGconn* c) : c_(c) {}
  ~Conn() { PQfinish(c_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement with parameters (prepared once per connection and text); the error
  // carries PostgreSQL's SQLSTATE and message.
  std::optional<SqlError> Exec(const std::string& text, const Params& p, PgResult& out);
  std::optional<SqlError> Exec(const std::string& text, PgResult& out) { return Exec(text, Params(), out); }
  // A command without parameters or cached plan (BEGIN, COMMIT, DDL).
  std::optional<SqlError> Simple(const char* text);
  // Several commands in one round trip, without parameters; out is the last one's result.
  std::optional<SqlError> Simple(const std::string& text, PgResult& out);
  // Statements sent in one pipeline and answered in one round trip; params null runs the
  // text without parameters or cached plan. out gets one result per step that ran. Answers
  // the first failure (with its step's index in failedAt); the steps after it were not run.
  struct Step {
    const std::string* text;
    const Params* params;
  };
  std::optional<SqlError> Pipeline(const std::vector<Step>& steps, std::vector<PgResult>& out, std::size_t& failedAt);
  bool Broken() const { return spoiled_ || PQstatus(c_) != CONNECTION_OK; }
  PGconn* raw() { return c_; }

 private:
  std::optional<SqlError> Prepare(const std::string& text, const Params& p, const std::string*& name);

  PGconn* c_;
  std::unordered_map<std::string, std::string> prepared_;
  bool spoiled_ = false;  // left in a state it cannot be used from again
};

// Opens a connection with the session settings the backend relies on.
std::variant<std::unique_ptr<Conn>, SqlError> Connect(const std::string& conninfo);

// Connections shared by every engine database (they all live in one PostgreSQL database).
class Pool {
 public:
  Pool(std::string conninfo, int max) : conninfo_(std::move(conninfo)), max_(max < 1 ? 1 : max) {}
  std::variant<std::unique_ptr<Conn>, SqlError> Take();
  // Returns a connection; a broken one is dropped.
  void Give(std::unique_ptr<Conn> c);
  const std::string& conninfo() const { return conninfo_; }

 private:
  std::string conninfo_;
  int max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int out_ = 0;
};

// A connection taken for the length of a scope.
class Lease {
 public:
  explicit Lease(Pool& p);
  ~Lease();
  Conn* conn = nullptr;
  std::optional<SqlError> err;

 private:
  Pool& pool_;
  std::unique_ptr<Conn> own_;
};

}  // namespace ravo::engine::storage::postgres
