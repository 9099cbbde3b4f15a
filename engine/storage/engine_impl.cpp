#include "engine/storage/engine_impl.hpp"

#include "engine/sql/parser.hpp"

#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ravo::engine::storage {
namespace {

constexpr const char* kDataChannel = "r_data";

// One session's notification target. The session clears `alive` under `mu` when it is
// destroyed; the hub calls fn only under `mu` with `alive` set, so no call can start or still
// be running once the session's destructor has returned.
struct Listener {
  std::recursive_mutex mu;
  NotifyFn fn;
  bool alive = true;
};

// Wakes r_data listeners after commits, on the committing thread: a listener's callback only
// queues the notification for its connection, so a commit does not wait for listeners, and
// no thread of its own stands between a commit and its readers (a hand-over to one cost a
// context switch per commit). Called after the commit, so every commit is followed by a
// notification; listeners that queue them may coalesce those not yet sent.
class Hub {
 public:
  void Add(const std::string& db, const std::shared_ptr<Listener>& l) {
    std::lock_guard lk(mu_);
    auto& v = listeners_[db];
    // Drop the dead entries now and then so the list tracks live sessions.
    if (v.size() >= 64 && v.size() % 64 == 0) std::erase_if(v, [](const auto& w) { return w.expired(); });
    v.push_back(l);
  }

  void MarkDirty(const std::string& db) {
    // The targets are copied out so that no call runs under the hub's lock.
    std::vector<std::shared_ptr<Listener>> targets;
    {
      std::lock_guard lk(mu_);
      auto it = listeners_.find(db);
      if (it == listeners_.end()) return;
      auto& v = it->second;
      std::erase_if(v, [&](const std::weak_ptr<Listener>& w) {
        auto l = w.lock();
        if (!l) return true;
        targets.push_back(std::move(l));
        return false;
      });
      if (v.empty()) listeners_.erase(it);
    }
    for (auto& l : targets) {
      std::lock_guard g(l->mu);
      if (l->alive && l->fn) l->fn(kDataChannel, "");
    }
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::weak_ptr<Listener>>> listeners_;
};

// What sessions share with the engine. Sessions hold it by shared_ptr, so one that outlives
// the Engine object still finds its storage and notification hub.
struct Core {
  Core(std::unique_ptr<Storage> s, const EngineOptions& o) : storage(std::move(s)), opts(o) {
    backendWakes = storage->DeliverWakeups([this](const std::string& db) { hub.MarkDirty(db); });
  }
  // The backend goes first: its wake-up thread calls into the hub.
  ~Core() { storage.reset(); }
  Storage& Store() { return *storage; }
  std::unique_ptr<Storage> storage;
  EngineOptions opts;
  Hub hub;
  bool backendWakes = false;
};

class SessionImpl final : public Session {
 public:
  SessionImpl(std::shared_ptr<Core> eng, std::shared_ptr<Database> db, NotifyFn fn)
      : eng_(eng), db_(std::move(db)), listener_(std::make_shared<Listener>()) {
    listener_->fn = std::move(fn);
  }
  ~SessionImpl() override {
    std::lock_guard g(listener_->mu);
    listener_->alive = false;
    listener_->fn = nullptr;
  }

  ExecOutcome Execute(std::string_view query) override;
  void Submit(std::string_view query, std::function<void(ExecOutcome)> done) override;
  void Stream(std::string_view query, AnswerSink& sink, StreamDone done) override;
  bool TryJoin(std::string_view query, const std::function<void(ExecOutcome)>& done) override;

 private:
  static std::shared_ptr<std::vector<sql::Statement>> ParseShared(std::string_view query);
  void SubmitParsed(std::string_view query, std::shared_ptr<std::vector<sql::Statement>> stmts,
                    std::function<void(ExecOutcome)> done);
  // The completion of a queued write: listeners of a synced table are woken after its commit,
  // then done has the answer. Holds neither this session nor the query text.
  Database::RunDone Answering(std::function<void(ExecOutcome)> done) const;
  ExecOutcome ExecuteOrThrow(std::string_view query);
  bool RunChunk(std::vector<sql::Statement>& chunk, ExecOutcome& out);
  std::optional<SqlError> RunEngineLevel(const sql::Statement& st, ExecOutcome& out);

  std::shared_ptr<Core> eng_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<Listener> listener_;
  bool listening_ = false;
};

class EngineImpl final : public Engine {
 public:
  EngineImpl(std::unique_ptr<Storage> storage, const EngineOptions& opts)
      : core_(std::make_shared<Core>(std::move(storage), opts)), sweeper_([this] { SweepLoop(); }) {}
  ~EngineImpl() override {
    {
      std::lock_guard lk(sweepMu_);
      stop_ = true;
    }
    sweepCv_.notify_all();
    sweeper_.join();
  }

  std::variant<std::unique_ptr<Session>, SqlError> Connect(std::string_view db, NotifyFn onNotify) override {
    auto opened = core_->storage->Open(db);
    if (auto* e = std::get_if<SqlError>(&opened)) return *e;
    return std::unique_ptr<Session>(
        std::make_unique<SessionImpl>(core_, std::get<std::shared_ptr<Database>>(std::move(opened)), std::move(onNotify)));
  }

 private:
  void SweepLoop() {
    std::unique_lock lk(sweepMu_);
    for (;;) {
      sweepCv_.wait_for(lk, core_->opts.sweepEvery, [&] { return stop_; });
      if (stop_) return;
      lk.unlock();
      core_->storage->Sweep();
      lk.lock();
    }
  }

  std::shared_ptr<Core> core_;
  std::mutex sweepMu_;
  std::condition_variable sweepCv_;
  bool stop_ = false;
  std::thread sweeper_;
};

bool IsEngineLevel(const sql::Statement& st) {
  return std::holds_alternative<sql::CreateDatabase>(st) || std::holds_alternative<sql::DropDatabase>(st) ||
         std::holds_alternative<sql::AlterDatabaseDurability>(st) ||
         std::holds_alternative<sql::ShowDatabases>(st) || std::holds_alternative<sql::Listen>(st);
}

ExecOutcome SessionImpl::Execute(std::string_view query) {
  try {
    return ExecuteOrThrow(query);
  } catch (const std::bad_alloc&) {
    ExecOutcome out;
    out.error = SqlError{"53200", "out of memory"};
    return out;
  }
}

// The statements of a request that may be answered after its text is gone (a queued write, a
// paused read) carry a copy of the text, which their literals view: one copy of the request
// instead of one of each literal.
std::shared_ptr<std::vector<sql::Statement>> SessionImpl::ParseShared(std::string_view query) {
  struct Parsed {
    std::string text;
    std::vector<sql::Statement> stmts;
  };
  try {
    auto held = std::make_shared<Parsed>();
    held->text.assign(query);
    auto parsed = sql::Parse(held->text);
    if (auto* list = std::get_if<std::vector<sql::Statement>>(&parsed)) {
      held->stmts = std::move(*list);
      return std::shared_ptr<std::vector<sql::Statement>>(held, &held->stmts);
    }
  } catch (const std::bad_alloc&) {
  }
  return nullptr;
}

void SessionImpl::Submit(std::string_view query, std::function<void(ExecOutcome)> done) {
  SubmitParsed(query, ParseShared(query), std::move(done));
}

void SessionImpl::Stream(std::string_view query, AnswerSink& sink, StreamDone done) {
  auto stmts = ParseShared(query);
  bool streams = stmts && !stmts->empty();
  for (std::size_t i = 0; streams && i < stmts->size(); ++i) {
    streams = !IsEngineLevel((*stmts)[i]) && !sql::IsWrite((*stmts)[i]);
  }
  if (!streams) {
    SubmitParsed(query, std::move(stmts),
                 [done = std::move(done)](ExecOutcome o) { done(StreamStep{std::move(o), nullptr}); });
    return;
  }
  StreamStep step;
  try {
    step = db_->Stream(std::move(stmts), sink);
  } catch (const std::bad_alloc&) {
    step.more.reset();
    step.out.error = SqlError{"53200", "out of memory"};
  }
  done(std::move(step));
}

Database::RunDone SessionImpl::Answering(std::function<void(ExecOutcome)> done) const {
  return [eng = eng_, name = db_->name(), done = std::move(done)](ExecOutcome out, RunInfo info) {
    if (info.wroteSynced) eng->hub.MarkDirty(name);
    done(std::move(out));
  };
}

bool SessionImpl::TryJoin(std::string_view query, const std::function<void(ExecOutcome)>& done) {
  // Parsing runs on the caller's (network) thread: only requests small enough to parse in a
  // few microseconds, and only while a commit is under way for them to join.
  constexpr std::size_t kJoinMaxText = 16 * 1024;
  if (query.size() > kJoinMaxText || !db_->WriterBusy()) return false;
  auto stmts = ParseShared(query);
  if (!stmts || stmts->empty()) return false;
  for (const auto& st : *stmts) {
    if (IsEngineLevel(st)) return false;
  }
  std::shared_ptr<const std::vector<sql::Statement>> shared = std::move(stmts);
  Database::RunDone finish = Answering(done);
  try {
    return db_->TryJoin(shared, finish);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void SessionImpl::SubmitParsed(std::string_view query, std::shared_ptr<std::vector<sql::Statement>> stmts,
                               std::function<void(ExecOutcome)> done) {
  // Only a request of table-level statements goes to the database as a whole; errors, empty
  // requests and the engine-level statements (rare) take the plain path.
  bool plain = !stmts || stmts->empty();
  for (std::size_t i = 0; !plain && i < stmts->size(); ++i) plain = IsEngineLevel((*stmts)[i]);
  if (plain) {
    done(Execute(query));
    return;
  }
  // Neither this session nor the query text is needed once the statements are parsed: the
  // answer may come after the session is gone.
  auto db = db_;
  try {
    db->Submit(std::move(stmts), Answering(std::move(done)));
  } catch (const std::bad_alloc&) {
    // Nothing was queued: Submit throws only before it hands the work over.
    ExecOutcome out;
    out.error = SqlError{"53200", "out of memory"};
    done(std::move(out));
  }
}

ExecOutcome SessionImpl::ExecuteOrThrow(std::string_view query) {
  ExecOutcome out;
  auto parsed = sql::Parse(query);
  if (auto* e = std::get_if<SqlError>(&parsed)) {
    out.error = std::move(*e);
    return out;
  }
  auto& stmts = std::get<std::vector<sql::Statement>>(parsed);
  if (stmts.empty()) {
    out.emptyQuery = true;
    return out;
  }
  if (stmts.size() > 1) {
    for (const auto& st : stmts) {
      if (std::holds_alternative<sql::CreateDatabase>(st) || std::holds_alternative<sql::DropDatabase>(st)) {
        out.error = SqlError{"25001", sql::StatementName(st) + " cannot run inside a transaction block (send it alone)"};
        return out;
      }
    }
  }
  // Table-level statements run together as one transaction; the few engine-level ones
  // (database catalog, LISTEN) act where they stand.
  std::vector<sql::Statement> chunk;
  for (auto& st : stmts) {
    if (!IsEngineLevel(st)) {
      chunk.push_back(std::move(st));
      continue;
    }
    if (!RunChunk(chunk, out)) return out;
    if (auto err = RunEngineLevel(st, out)) {
      out.error = std::move(*err);
      return out;
    }
  }
  RunChunk(chunk, out);
  return out;
}

bool SessionImpl::RunChunk(std::vector<sql::Statement>& chunk, ExecOutcome& out) {
  if (chunk.empty()) return true;
  RunInfo info;
  ExecOutcome o = db_->Run(chunk, info);
  chunk.clear();
  for (auto& r : o.results) out.results.push_back(std::move(r));
  if (info.wroteSynced && !eng_->backendWakes) eng_->hub.MarkDirty(db_->name());
  if (o.error) {
    out.error = std::move(o.error);
    return false;
  }
  return true;
}

std::optional<SqlError> SessionImpl::RunEngineLevel(const sql::Statement& st, ExecOutcome& out) {
  Storage& s = eng_->Store();
  StatementResult r;
  if (const auto* c = std::get_if<sql::CreateDatabase>(&st)) {
    if (auto e = s.Create(c->name)) return e;
    r.tag = "CREATE DATABASE";
  } else if (const auto* d = std::get_if<sql::DropDatabase>(&st)) {
    if (d->name == db_->name()) return SqlError{"55006", "cannot drop the currently open database"};
    if (d->name == eng_->opts.maintenanceDb) {
      return SqlError{"55006", "cannot drop the maintenance database \"" + d->name + "\""};
    }
    if (auto e = s.Drop(d->name)) return e;
    r.tag = "DROP DATABASE";
  } else if (const auto* a = std::get_if<sql::AlterDatabaseDurability>(&st)) {
    if (auto e = s.SetDurability(a->name, a->strict)) return e;
    r.tag = "ALTER DATABASE";
  } else if (std::holds_alternative<sql::ShowDatabases>(st)) {
    auto list = s.List();
    if (auto* e = std::get_if<SqlError>(&list)) return *e;
    r.returnsRows = true;
    r.columns = {Column{"name", TypeOid::Text}};
    for (auto& n : std::get<std::vector<std::string>>(list)) r.rows.push_back(Row{Cell(std::move(n))});
    r.tag = "SHOW";
  } else if (const auto* l = std::get_if<sql::Listen>(&st)) {
    if (l->channel == kDataChannel && !listening_) {
      eng_->hub.Add(db_->name(), listener_);
      listening_ = true;
    }
    r.tag = "LISTEN";
  }
  out.results.push_back(std::move(r));
  return std::nullopt;
}

}  // namespace

std::unique_ptr<Engine> NewEngine(std::unique_ptr<Storage> storage, const EngineOptions& options) {
  return std::make_unique<EngineImpl>(std::move(storage), options);
}

}  // namespace ravo::engine::storage
