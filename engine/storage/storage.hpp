// The storage interface behind the engine's sessions. The protocol server sees only
// engine::Engine; the generic engine (engine_impl.hpp) parses requests, keeps sessions,
// LISTEN registrations and notifications, and hands the table-level statements of a request
// to a Database of some backend. A backend (SQLite today, a PostgreSQL server later) only
// implements the two classes below.
#pragma once

#include "engine/core/engine.hpp"
#include "engine/sql/ast.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ravo::engine::storage {

// What a run did that the generic engine must act on after it.
struct RunInfo {
  bool wroteSynced = false;  // a committed write touched a synced table: wake r_data listeners
};

class Database {
 public:
  virtual ~Database() = default;
  virtual const std::string& name() const = 0;
  // Runs the statements as one transaction: all of them take effect, or (on the first error)
  // none. Statements are table-level ones (no CREATE/DROP/ALTER DATABASE, SHOW DATABASES,
  // LISTEN). Write requests return only after the commit is as durable as the database's mode
  // asks. Thread-safe; blocking.
  virtual ExecOutcome Run(const std::vector<sql::Statement>& stmts, RunInfo& info) = 0;
  // Run without waiting for the database's writer: a write is queued and done is called, once,
  // by the thread that commits it (this one or another); a read runs now. A backend without a
  // writer queue may keep this default.
  using RunDone = std::function<void(ExecOutcome, RunInfo)>;
  virtual void Submit(std::shared_ptr<const std::vector<sql::Statement>> stmts, RunDone done) {
    RunInfo info;
    ExecOutcome out = Run(*stmts, info);
    done(std::move(out), info);
  }
  // Whether the database's writer is running a commit now (a hint: it may end at any moment).
  virtual bool WriterBusy() const { return false; }
  // Queues a write behind the commit that the database's writer is running, if one is, and
  // returns true; done is then called as for Submit. Returns false (nothing queued, stmts
  // and done untouched) when no commit is under way or the request is not a write. Never
  // blocks on storage.
  virtual bool TryJoin(std::shared_ptr<const std::vector<sql::Statement>>& stmts, RunDone& done) {
    (void)stmts;
    (void)done;
    return false;
  }
  // Runs a read-only request (no statement writes) with its answer streamed to sink, pausing
  // when sink is full. A backend that cannot stream may keep this default, which answers in
  // StreamStep::out.
  virtual StreamStep Stream(std::shared_ptr<const std::vector<sql::Statement>> stmts, AnswerSink& sink) {
    (void)sink;
    RunInfo info;
    StreamStep step;
    step.out = Run(*stmts, info);
    return step;
  }
};

class Storage {
 public:
  virtual ~Storage() = default;
  // Opens a database for a session; 3D000 "no such database" when it does not exist.
  virtual std::variant<std::shared_ptr<Database>, SqlError> Open(std::string_view name) = 0;
  virtual std::optional<SqlError> Create(std::string_view name) = 0;
  // Drops a database: sessions still open on it get "no such database" from then on.
  virtual std::optional<SqlError> Drop(std::string_view name) = 0;
  virtual std::variant<std::vector<std::string>, SqlError> List() = 0;
  virtual std::optional<SqlError> SetDurability(std::string_view name, bool strict) = 0;
  // One pass of background upkeep (retention); called from the engine's sweep thread.
  virtual void Sweep() = 0;
  // A backend that several engine processes share learns of commits made through any of
  // them: it takes over waking r_data listeners by calling wake(database) from a thread of
  // its own (for every commit that wrote a synced table, this process's included) and answers
  // true. The default answers false: the engine wakes listeners after its own commits.
  virtual bool DeliverWakeups(std::function<void(const std::string& db)> wake) {
    (void)wake;
    return false;
  }
};

}  // namespace ravo::engine::storage
