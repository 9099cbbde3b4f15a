// One SQLite database: a file "<name>.db" with one writer connection and a small pool of
// read connections.
//
// Writes are serialised through the writer with group commit: write requests that queue up
// while a commit runs are run together in one SQLite transaction, each inside its own
// savepoint (its failure rolls back only itself), and all are answered after the one COMMIT.
// Whichever request thread finds no leader leads, and keeps leading until the queue is empty;
// the others hand their write over and return (Submit), so a busy writer holds one thread,
// not one per waiting request. Reads borrow a read connection; WAL keeps them from ever
// waiting for the writer.
#pragma once

#include "engine/storage/sqlite/conn.hpp"
#include "engine/storage/storage.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace ravo::engine::storage::sqlite {

class SqliteDb final : public Database, public std::enable_shared_from_this<SqliteDb> {
 public:
  SqliteDb(std::string name, std::string path, int readers)
      : name_(std::move(name)), path_(std::move(path)), maxReaders_(readers) {}
  ~SqliteDb() override { CloseAll(); }

  const std::string& name() const override { return name_; }
  const std::string& path() const { return path_; }

  // Opens the writer (creating the file and its catalog when create is set).
  std::optional<SqlError> Init(bool create);

  ExecOutcome Run(const std::vector<sql::Statement>& stmts, RunInfo& info) override;
  void Submit(std::shared_ptr<const std::vector<sql::Statement>> stmts, RunDone done) override;
  bool WriterBusy() const override { return leading_.load(std::memory_order_relaxed); }
  bool TryJoin(std::shared_ptr<const std::vector<sql::Statement>>& stmts, RunDone& done) override;
  // A read answer streams from one snapshot; while it waits for its client it holds a read
  // connection outside the pool's count, so paused answers never keep other readers out.
  StreamStep Stream(std::shared_ptr<const std::vector<sql::Statement>> stmts, AnswerSink& sink) override;

  // Applies a durability mode: stored in the database and used from the next commit on.
  std::optional<SqlError> SetDurability(bool strict);

  // Deletes expired rows of every table with a retention, a chunk per transaction so that
  // writers interleave with the sweep, and purges old tombstones of rows tables (sweep.cpp).
  void SweepRetention(std::int64_t nowMs, std::int64_t tombstoneMs);

  // Marks the database dropped, waits for running requests and closes every connection.
  void Retire();

 private:
  // A unit of work for the writer. finish is called once, after the group's commit (or its
  // failure), outside the queue lock; a heap job is deleted right after.
  struct Job {
    std::shared_ptr<const std::vector<sql::Statement>> owned;
    const std::vector<sql::Statement>* stmts = nullptr;
    std::function<std::optional<SqlError>(Conn&)> fn;
    std::optional<bool> setStrict;
    ExecOutcome out;
    RunInfo info;
    std::function<void(Job&)> finish;
    bool heap = false;
  };

  // A read connection borrowed from the pool for one request.
  struct Lease {
    explicit Lease(SqliteDb& db);
    ~Lease();
    SqliteDb& db;
    std::unique_ptr<Conn> conn;
    std::optional<SqlError> err;
    // Takes the connection out of the pool's count (a paused answer holds it); on release
    // it goes back only where the pool has room.
    void Detach();
    bool detached = false;
  };
  class ReadCursor;

  ExecOutcome RunRead(const std::vector<sql::Statement>& stmts, RunInfo& info);
  // Queues a job for the writer and returns once it has run (and, for writes, committed).
  void RunJob(Job& job);
  // Queues a job; the thread that finds no leader leads: it runs groups until the queue is
  // empty. Everyone else returns at once and is finished by the leader.
  void Enqueue(Job* job);
  void Lead();
  void RunGroup(const std::vector<Job*>& batch);
  void CloseAll();

  std::string name_;
  std::string path_;
  int maxReaders_;
  std::atomic<bool> dropped_{false};
  std::shared_mutex lifeMu_;

  std::unique_ptr<Conn> writer_;
  bool strict_ = true;

  std::mutex qMu_;
  std::deque<Job*> queue_;
  // Changed under qMu_; read without it only as a hint.
  std::atomic<bool> leading_{false};

  std::mutex poolMu_;
  std::condition_variable poolCv_;
  std::vector<std::unique_ptr<Conn>> free_;
  int opened_ = 0;
};

}  // namespace ravo::engine::storage::sqlite
