#include "engine/storage/sqlite/database.hpp"

#include "engine/sql/parser.hpp"
#include "engine/storage/sqlite/catalog.hpp"
#include "engine/storage/sqlite/executor.hpp"

namespace ravo::engine::storage::sqlite {
namespace {

// The most write requests one commit takes.
constexpr std::size_t kMaxGroupJobs = 64;

// Whether a request goes to the writer: any statement of it writes.
bool Writes(const std::vector<sql::Statement>& stmts) {
  for (const auto& s : stmts) {
    if (sql::IsWrite(s)) return true;
  }
  return false;
}

}  // namespace

std::optional<SqlError> SqliteDb::Init(bool create) {
  auto w = OpenConn(path_, create, false, true);
  if (auto* e = std::get_if<SqlError>(&w)) return *e;
  writer_ = std::move(std::get<std::unique_ptr<Conn>>(w));
  if (auto e = writer_->Exec(kSchema)) return e;
  auto d = Catalog(*writer_).Durability();
  if (auto* e = std::get_if<SqlError>(&d)) return *e;
  strict_ = std::get<std::string>(d) != "relaxed";
  if (!strict_) {
    if (auto e = writer_->Exec("PRAGMA synchronous=NORMAL")) return e;
  }
  return std::nullopt;
}

ExecOutcome SqliteDb::Run(const std::vector<sql::Statement>& stmts, RunInfo& info) {
  ExecOutcome out;
  if (dropped_.load()) {
    out.error = NoSuchDatabase(name_);
    return out;
  }
  if (!Writes(stmts)) {
    std::shared_lock life(lifeMu_);
    if (dropped_.load()) {
      out.error = NoSuchDatabase(name_);
      return out;
    }
    return RunRead(stmts, info);
  }
  Job job;
  job.stmts = &stmts;
  RunJob(job);
  info = job.info;
  return std::move(job.out);
}

void SqliteDb::Submit(std::shared_ptr<const std::vector<sql::Statement>> stmts, RunDone done) {
  if (!Writes(*stmts) || dropped_.load()) {
    RunInfo info;
    ExecOutcome out = Run(*stmts, info);
    done(std::move(out), info);
    return;
  }
  auto job = std::make_unique<Job>();
  job->heap = true;
  job->owned = std::move(stmts);
  job->stmts = job->owned.get();
  job->finish = [done = std::move(done)](Job& j) { done(std::move(j.out), j.info); };
  Enqueue(job.release());
}

bool SqliteDb::TryJoin(std::shared_ptr<const std::vector<sql::Statement>>& stmts, RunDone& done) {
  if (!leading_.load(std::memory_order_relaxed) || dropped_.load()) return false;
  if (!Writes(*stmts)) return false;
  auto job = std::make_unique<Job>();
  job->heap = true;
  {
    std::lock_guard lk(qMu_);
    // The leader takes the queue before it lets go of leading, under this lock: a job queued
    // here is run by it.
    if (!leading_.load(std::memory_order_relaxed)) return false;
    job->owned = std::move(stmts);
    job->stmts = job->owned.get();
    job->finish = [done = std::move(done)](Job& j) { done(std::move(j.out), j.info); };
    queue_.push_back(job.get());
    job.release();  // the leader deletes it once it has finished it
  }
  return true;
}

std::optional<SqlError> SqliteDb::SetDurability(bool strict) {
  if (dropped_.load()) return NoSuchDatabase(name_);
  Job job;
  job.fn = [strict](Conn& c) -> std::optional<SqlError> {
    return Catalog(c).SetMeta("durability", Bound::Text(strict ? "strict" : "relaxed"));
  };
  job.setStrict = strict;
  RunJob(job);
  return job.out.error;
}

void SqliteDb::Retire() {
  dropped_.store(true);
  std::unique_lock life(lifeMu_);
  CloseAll();
}

SqliteDb::Lease::Lease(SqliteDb& db) : db(db) {
  std::unique_lock lk(db.poolMu_);
  for (;;) {
    if (!db.free_.empty()) {
      conn = std::move(db.free_.back());
      db.free_.pop_back();
      return;
    }
    if (db.opened_ < db.maxReaders_) {
      ++db.opened_;
      lk.unlock();
      auto c = OpenConn(db.path_, false, true, true);
      if (auto* e = std::get_if<SqlError>(&c)) {
        err = *e;
        lk.lock();
        --db.opened_;
        db.poolCv_.notify_one();
        return;
      }
      conn = std::move(std::get<std::unique_ptr<Conn>>(c));
      return;
    }
    db.poolCv_.wait(lk);
  }
}

void SqliteDb::Lease::Detach() {
  if (detached || !conn) return;
  detached = true;
  std::lock_guard lk(db.poolMu_);
  --db.opened_;
  db.poolCv_.notify_one();
}

SqliteDb::Lease::~Lease() {
  if (!conn) return;
  // Never hand a connection back inside a transaction (an exception may have left one).
  if (!sqlite3_get_autocommit(conn->raw())) conn->Exec("ROLLBACK");
  std::unique_lock lk(db.poolMu_);
  if (detached) {
    if (db.dropped_.load() || db.opened_ >= db.maxReaders_) {
      lk.unlock();
      conn.reset();
      return;
    }
    ++db.opened_;
  }
  db.free_.push_back(std::move(conn));
  db.poolCv_.notify_one();
}

// A read request answered into a sink, statement by statement, in one read transaction. It
// is destroyed on the thread that last ran it or on whichever drops the paused answer.
class SqliteDb::ReadCursor final : public Continuation {
 public:
  ReadCursor(std::shared_ptr<SqliteDb> db, std::shared_ptr<const std::vector<sql::Statement>> stmts)
      : db_(std::move(db)), stmts_(std::move(stmts)), lease_(*db_) {}
  ~ReadCursor() override {
    // The held SELECT goes before its connection.
    ex_.reset();
  }

  // Begins the transaction; false (with out.error set) when the request cannot run.
  bool Begin(ExecOutcome& out) {
    if (!lease_.conn) {
      out.error = lease_.err.value_or(SqlError{"XX000", "storage: no read connection"});
      return false;
    }
    if (auto e = lease_.conn->ExecCached("BEGIN")) {
      out.error = e;
      return false;
    }
    ex_ = std::make_unique<Executor>(*lease_.conn, info_);
    return true;
  }

  bool Resume(AnswerSink& sink, ExecOutcome& out) override {
    std::shared_lock life(db_->lifeMu_);
    if (db_->dropped_.load()) {
      out.error = NoSuchDatabase(db_->name_);
      return false;
    }
    if (!Produce(sink, out)) return true;
    Finish();
    return false;
  }

  void Pause() { lease_.Detach(); }

  // Produces until the sink is full (false: more to come) or the request has ended (true;
  // out.error set when it failed).
  bool Produce(AnswerSink& sink, ExecOutcome& out) {
    for (;;) {
      if (ex_->Open()) {
        if (auto e = ex_->Pump(sink)) {
          out.error = e;
          return true;
        }
        if (ex_->Open()) return false;
      }
      if (next_ == stmts_->size()) return true;
      if (sink.Full()) return false;
      const auto& st = (*stmts_)[next_++];
      if (const auto* sel = std::get_if<sql::Select>(&st)) {
        if (auto e = ex_->Start(*sel, sink)) {
          out.error = e;
          return true;
        }
        continue;
      }
      StatementResult r;
      if (auto e = ex_->Run(st, r)) {
        out.error = e;
        return true;
      }
      sink.Result(r);
    }
  }

  void Finish() {
    ex_.reset();
    Conn& c = *lease_.conn;
    c.ExecCached("COMMIT");
    if (!sqlite3_get_autocommit(c.raw())) c.Exec("ROLLBACK");
  }

 private:
  std::shared_ptr<SqliteDb> db_;
  std::shared_ptr<const std::vector<sql::Statement>> stmts_;
  Lease lease_;
  RunInfo info_;
  std::unique_ptr<Executor> ex_;
  std::size_t next_ = 0;
};

StreamStep SqliteDb::Stream(std::shared_ptr<const std::vector<sql::Statement>> stmts, AnswerSink& sink) {
  StreamStep step;
  if (dropped_.load()) {
    step.out.error = NoSuchDatabase(name_);
    return step;
  }
  std::unique_ptr<ReadCursor> cur;
  {
    std::shared_lock life(lifeMu_);
    if (dropped_.load()) {
      step.out.error = NoSuchDatabase(name_);
      return step;
    }
    cur = std::make_unique<ReadCursor>(shared_from_this(), std::move(stmts));
    if (!cur->Begin(step.out)) return step;
    if (cur->Produce(sink, step.out)) {
      cur->Finish();
      return step;
    }
  }
  // Paused: the lock on the database's life is not held across the wait for the client
  // (a drop may run meanwhile; Resume then answers "no such database").
  cur->Pause();
  step.more = std::move(cur);
  return step;
}

ExecOutcome SqliteDb::RunRead(const std::vector<sql::Statement>& stmts, RunInfo& info) {
  ExecOutcome out;
  Lease lease(*this);
  if (!lease.conn) {
    out.error = lease.err.value_or(SqlError{"XX000", "storage: no read connection"});
    return out;
  }
  Conn& c = *lease.conn;
  if (auto e = c.ExecCached("BEGIN")) {
    out.error = e;
    return out;
  }
  Executor ex(c, info);
  for (const auto& st : stmts) {
    StatementResult r;
    if (auto e = ex.Run(st, r)) {
      out.error = e;
      break;
    }
    out.results.push_back(std::move(r));
  }
  c.ExecCached("COMMIT");
  if (!sqlite3_get_autocommit(c.raw())) c.Exec("ROLLBACK");
  return out;
}

void SqliteDb::RunJob(Job& job) {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  job.finish = [&](Job&) {
    std::lock_guard lk(mu);
    finished = true;
    cv.notify_all();
  };
  Enqueue(&job);
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return finished; });
}

void SqliteDb::Enqueue(Job* job) {
  {
    std::lock_guard lk(qMu_);
    queue_.push_back(job);
    if (leading_) return;
    leading_ = true;
  }
  Lead();
}

void SqliteDb::Lead() {
  // Held while leading: a drop waits for the group that runs, and finds no writer in use.
  std::shared_lock life(lifeMu_);
  std::unique_lock lk(qMu_);
  while (!queue_.empty()) {
    std::vector<Job*> batch;
    while (!queue_.empty() && batch.size() < kMaxGroupJobs) {
      Job* j = queue_.front();
      // A durability change runs in a group of its own (its pragma follows the commit).
      if (j->setStrict && !batch.empty()) break;
      queue_.pop_front();
      batch.push_back(j);
      if (j->setStrict) break;
    }
    lk.unlock();
    if (dropped_.load() || !writer_) {
      for (Job* j : batch) j->out.error = NoSuchDatabase(name_);
    } else {
      try {
        RunGroup(batch);
      } catch (const std::exception& e) {
        // Out of memory in the middle of a group: nobody may be left waiting, and the
        // transaction must not stay open.
        if (!sqlite3_get_autocommit(writer_->raw())) writer_->Exec("ROLLBACK");
        for (Job* j : batch) {
          j->out.results.clear();
          j->out.error = SqlError{"53200", std::string("out of memory: ") + e.what()};
          j->info = {};
        }
      }
    }
    for (Job* j : batch) {
      bool heap = j->heap;
      try {
        j->finish(*j);
      } catch (...) {
        // A caller's completion must not stop the writer for everybody else.
      }
      if (heap) delete j;
    }
    lk.lock();
  }
  leading_ = false;
}

void SqliteDb::RunGroup(const std::vector<Job*>& batch) {
  Conn& w = *writer_;
  auto failAll = [&](const SqlError& e) {
    for (Job* j : batch) {
      if (!j->out.error) j->out.error = e;
      j->info = {};
    }
  };
  if (auto e = w.ExecCached("BEGIN IMMEDIATE")) {
    failAll(*e);
    return;
  }
  for (std::size_t k = 0; k < batch.size(); ++k) {
    Job* j = batch[k];
    if (auto e = w.ExecCached("SAVEPOINT job")) {
      failAll(*e);
      w.Exec("ROLLBACK");
      return;
    }
    Executor ex(w, j->info);
    if (j->stmts) {
      for (const auto& st : *j->stmts) {
        StatementResult r;
        if (auto e = ex.Run(st, r)) {
          j->out.error = e;
          break;
        }
        j->out.results.push_back(std::move(r));
      }
    }
    if (!j->out.error && j->fn) j->out.error = j->fn(w);
    if (sqlite3_get_autocommit(w.raw())) {
      // SQLite rolled the whole transaction back by itself (I/O error, disk full): every
      // job of the group is lost, not just this one.
      SqlError e = j->out.error.value_or(SqlError{"XX000", "storage: transaction rolled back"});
      failAll(SqlError{e.sqlstate, e.message});
      return;
    }
    if (j->out.error) {
      j->info = {};
      if (auto e = w.ExecCached("ROLLBACK TO job")) {
        failAll(*e);
        w.Exec("ROLLBACK");
        return;
      }
    }
    if (auto e = w.ExecCached("RELEASE job")) {
      failAll(*e);
      w.Exec("ROLLBACK");
      return;
    }
  }
  if (auto e = w.ExecCached("COMMIT")) {
    if (!sqlite3_get_autocommit(w.raw())) w.Exec("ROLLBACK");
    failAll(*e);
    return;
  }
  for (Job* j : batch) {
    if (j->setStrict && !j->out.error) {
      if (auto e = w.Exec(*j->setStrict ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL")) {
        j->out.error = e;
      } else {
        strict_ = *j->setStrict;
      }
    }
  }
}

void SqliteDb::CloseAll() {
  {
    std::lock_guard lk(poolMu_);
    free_.clear();
  }
  writer_.reset();
}

}  // namespace ravo::engine::storage::sqlite
