#include "base/format.hpp"
#include "broker/broker.hpp"
#include "broker/core.hpp"
#include "broker/logic.hpp"

#include <mutex>
#include <optional>
#include <utility>

namespace ravo::broker {

namespace {
const std::vector<std::string> kFeedColumns = {"subject", "headers", "body", "idem_key"};
// Rows read from the feed at a time.
constexpr int kFeedBatch = 500;

std::string textCell(const ravodb::Cell& c) {
  if (auto s = std::get_if<std::string>(&c)) return *s;
  return {};
}

// entity, ts, subject, headers, body, idem_key, r_seq
Msg msgFromFeedRow(const ravodb::Cells& row) {
  Msg m;
  if (row.size() < 7) return m;
  m.TS = ravodb::AsInt64(row[1]);
  m.Subject = textCell(row[2]);
  m.Headers = textCell(row[3]);
  if (auto b = ravodb::DecodeBytes(row[4])) m.Body = std::move(*b);
  m.IdemKey = textCell(row[5]);
  m.Seq = ravodb::AsInt64(row[6]);
  return m;
}

void callAll(const std::vector<CloseFunc>& fns) {
  for (const auto& f : fns) f();
}
}  // namespace

struct Session::impl {
  impl(const std::shared_ptr<Broker>& b, const store::Sub& s, std::string tbl, ravodb::Config c,
       std::shared_ptr<base::Logger> l, asio::any_io_executor home)
      : br(b),
        st(b->store()),
        counters(b->counters_),
        opts(b->options()),
        ex(std::move(home)),
        log(std::move(l)),
        table(std::move(tbl)),
        cfg(std::move(c)),
        myOwner(s.Owner),
        filter(s.Filter),
        ctx(base::Ctx::Background()),
        stopCtx(base::Ctx::Background()),
        core(b->options(), log, s.Name, s.Filter),
        sub(s) {
    auto [c2, cancelFn] = base::Ctx::Background().WithCancel();
    ctx = c2;
    cancel = std::move(cancelFn);
    auto [s2, stopFn] = base::Ctx::Background().WithCancel();
    stopCtx = s2;
    stopTasks = std::move(stopFn);
    core.cursor = s.Cursor;
    core.feedSeen = s.Cursor;
    core.epoch = s.Epoch;
    core.loadState(s.State);
  }

  Clock::time_point now() const { return opts.now ? opts.now() : Clock::now(); }
  static void detach(Broker& b, const Session* s) { b.detach(s); }
  static std::shared_ptr<topicWriter> writerOf(const Broker& b, const Session& s) {
    return b.writerOf(s.Vhost(), s.Topic());
  }

  // Fixed at creation.
  std::weak_ptr<Broker> br;
  std::shared_ptr<store::Store> st;
  std::shared_ptr<Counters> counters;
  Options opts;
  asio::any_io_executor ex;
  std::shared_ptr<base::Logger> log;
  std::string table;
  ravodb::Config cfg;
  std::string myOwner;
  std::string filter;
  base::Ctx ctx;  // the session's own; cancelled by Close
  base::Ctx::CancelFunc cancel;
  base::Ctx stopCtx;  // stops the timer and checkpoint tasks
  base::Ctx::CancelFunc stopTasks;

  // Hands every ready message to a worker; true when any was handed out. Settlements and
  // credit dispatch right here, under the lock they already hold, rather than waking the
  // dispatcher task for every returned credit: with a client that acks at once that halves
  // the wake-ups per message. The dispatcher task covers what arrives from elsewhere (the
  // feed, the timer, a starting lease).
  bool dispatchReadyLocked() {
    bool gave = false;
    const auto t = now();
    while (Worker* w = core.dispatchOneLocked(t)) {
      w->wake->NotifyOne();
      gave = true;
    }
    return gave;
  }

  mutable std::mutex mu;  // guards core, sub, tasksLeft and done; never held across a wait
  base::Notifier cond;    // the dispatcher's: pending, workers, credit or lease changed
  base::Notifier room;    // the feed reader's: pending or back-off shrank, or closing
  sessionCore core;
  store::Sub sub;
  int tasksLeft = 0;  // timer and checkpoint tasks still running
  bool fencedOut = false;  // another owner was found and the stand-down reported
  // A batch of this process's writer was not handed over (or may have been stored without
  // a word): the feed must read. Cleared as a read starts.
  bool missed = false;
  base::Notifier tasksDone;
  bool done = false;
  base::Notifier doneN;
};

Session::Session(const std::shared_ptr<Broker>& br, const store::Sub& sub, std::string table, ravodb::Config cfg,
                 std::shared_ptr<base::Logger> log, asio::any_io_executor home)
    : vhost_(sub.Vhost),
      topic_(sub.Topic),
      name_(sub.Name),
      p_(std::make_unique<impl>(br, sub, std::move(table), std::move(cfg), std::move(log), std::move(home))) {}

Session::~Session() = default;

void Session::initLease(bool foreign) {
  std::lock_guard lk(p_->mu);
  p_->core.initLease(p_->now(), foreign);
}

// ---------------------------------------------------------------------------------------
// workers, credit, settlement (callers' threads; the mutex only)

namespace {
asio::awaitable<void> workerSender(std::shared_ptr<Session> s, Session::impl* p, std::shared_ptr<Worker> w);
asio::awaitable<void> runSession(std::shared_ptr<Session> s, Session::impl* p);
}  // namespace

base::Result<void> Session::AddWorker(const std::string& id, SendFunc send, CloseFunc close) {
  std::shared_ptr<Worker> w;
  {
    std::lock_guard lk(p_->mu);
    RAVO_TRY_ASSIGN(w, p_->core.addWorkerLocked(id, std::move(send), std::move(close)));
  }
  p_->cond.NotifyAll();
  base::Spawn(base::MakeStrand(p_->ex), workerSender(shared_from_this(), p_.get(), w), "worker sender");
  return base::Ok();
}

asio::any_io_executor Session::Home() const { return p_->ex; }

void Session::SetSendMany(const std::string& id, SendManyFunc sendMany) {
  std::lock_guard lk(p_->mu);
  auto it = p_->core.workers.find(id);
  if (it != p_->core.workers.end() && !it->second->sendMany) it->second->sendMany = std::move(sendMany);
}

void Session::RemoveWorker(const std::string& id) {
  bool closing = false;
  {
    std::lock_guard lk(p_->mu);
    auto r = p_->core.removeWorkerLocked(id, p_->now());
    // Decided under the same lock as the removal: a worker joining in between would
    // otherwise be welcomed and then dropped by a close meant for an empty session.
    if (!r.anyLeft) {
      bool was = false;
      p_->core.closeLocked(&was);  // no workers: no close callbacks to call
      closing = !was;
    }
  }
  p_->cond.NotifyAll();
  if (closing) {
    p_->room.NotifyAll();
    p_->cancel();
  }
}

void Session::Credit(const std::string& wid, std::int64_t n) {
  bool gave;
  {
    std::lock_guard lk(p_->mu);
    p_->core.creditLocked(wid, n);
    gave = p_->dispatchReadyLocked();
  }
  if (gave) p_->room.NotifyAll();
}

void Session::Ack(const std::string& wid, std::int64_t seq, int attempt) {
  bool matched, gave = false;
  {
    std::lock_guard lk(p_->mu);
    matched = p_->core.ackLocked(wid, seq, attempt);
    if (matched) gave = p_->dispatchReadyLocked();
  }
  if (!matched) return;
  p_->counters->Acked++;
  if (gave) p_->room.NotifyAll();
}

void Session::Nack(const std::string& wid, std::int64_t seq, int attempt) {
  bool gave = false;
  {
    std::lock_guard lk(p_->mu);
    if (p_->core.nackLocked(wid, seq, attempt, p_->now())) gave = p_->dispatchReadyLocked();
  }
  if (gave) p_->room.NotifyAll();
}

void Session::Extend(const std::string& wid, std::int64_t seq, int attempt) {
  std::lock_guard lk(p_->mu);
  p_->core.extendLocked(wid, seq, attempt, p_->now());
}

void Session::Close() {
  std::vector<CloseFunc> closers;
  {
    std::lock_guard lk(p_->mu);
    bool was = false;
    closers = p_->core.closeLocked(&was);
    if (was) return;
  }
  p_->cond.NotifyAll();
  p_->room.NotifyAll();
  p_->cancel();
  callAll(closers);
}

void Session::discard() {
  {
    std::lock_guard lk(p_->mu);
    bool was = false;
    p_->core.closeLocked(&was);
    p_->done = true;
  }
  p_->cancel();
  p_->stopTasks();
  p_->doneN.NotifyAll();
}

void Session::takeLanded(const topicWriter::landing& l) {
  bool left = false;
  {
    std::lock_guard lk(p_->mu);
    auto& c = p_->core;
    // Only rows that follow on from the feed's, in its epoch: rows in between (another
    // process's, or a batch the feed has yet to read) must come first, and the feed reads
    // them with these. Past a full queue the feed reads them later, as it would have.
    if (c.closed) return;
    if (!l.stored || l.epoch != c.epoch || l.first != c.feedSeen + 1 || !c.feedHasCapacityLocked()) {
      p_->missed = true;
      return;
    }
    const auto n = static_cast<std::int64_t>(l.reqs.size());
    // A message that already has deliveries behind it (from before a restart) may be due for
    // dead-lettering, which is the feed's to start.
    if (!c.priorAtt.empty()) {
      for (std::int64_t i = 0; i < n; ++i) {
        if (c.priorAtt.contains(l.first + i)) {
          p_->missed = true;
          return;
        }
      }
    }
    for (std::int64_t i = 0; i < n; ++i) {
      Msg m = l.reqs[static_cast<std::size_t>(i)]->m;
      m.Seq = l.first + i;
      m.TS = l.ts;
      (void)c.offerLocked(std::move(m), nullptr);
    }
    p_->dispatchReadyLocked();
    left = !c.pending.empty();
  }
  if (left) p_->cond.NotifyAll();
}

// ---------------------------------------------------------------------------------------
// statistics

store::Sub Session::Snapshot() const {
  std::lock_guard lk(p_->mu);
  return p_->sub;
}

SessionInfo Session::Info() const {
  SessionInfo i;
  {
    std::lock_guard lk(p_->mu);
    i = p_->core.infoLocked(p_->now());
  }
  i.Vhost = vhost_;
  i.Topic = topic_;
  i.Name = name_;
  return i;
}

QueueStats Session::Queue() const {
  std::lock_guard lk(p_->mu);
  return p_->core.queueLocked();
}

bool Session::IsClosed() const {
  std::lock_guard lk(p_->mu);
  return p_->core.closed;
}

bool Session::IsDone() const {
  std::lock_guard lk(p_->mu);
  return p_->done;
}

asio::awaitable<base::Result<void>> Session::WaitDone(base::Ctx ctx) {
  for (;;) {
    auto seen = p_->doneN.Epoch();
    if (IsDone()) co_return base::Ok();
    RAVO_CO_TRY(co_await p_->doneN.WaitSince(ctx, seen));
  }
}

void Session::start() { base::Spawn(base::MakeStrand(p_->ex), runSession(shared_from_this(), p_.get()), "session"); }

// ---------------------------------------------------------------------------------------
// tasks

namespace {

bool isClosed(Session::impl* p) {
  std::lock_guard lk(p->mu);
  return p->core.closed;
}

asio::awaitable<void> park(Session::impl* p, const dlqItem& d) {
  std::lock_guard lk(p->mu);
  p->core.parkLocked(d, p->now());
  co_return;
}

// Copies a poison message into the subscription's dead-letter topic and settles it; on any
// failure the message is parked and tried again later.
asio::awaitable<void> toDLQ(std::shared_ptr<Session> s, Session::impl* p, dlqItem item) {
  const Msg& m = item.m;
  const int attempts = item.attempts;
  if (isDLQTopic(s->Topic())) {
    p->log->Warn("dlq-topic poison held (depth-1: no chained DLQ)", {{"sub", s->Name()}, {"seq", m.Seq}});
    co_await park(p, item);
    co_return;
  }
  std::string dlq;
  {
    std::lock_guard lk(p->mu);
    dlq = p->core.dlqName;
  }
  if (dlq.empty()) {
    // Bounded: a hung registry must not stop expiry and redelivery, which wait for this task.
    auto made = co_await p->st->EnsureDLQTopic(p->ctx.WithTimeout(p->opts.dlqTimeout), s->Vhost(), s->Topic(),
                                               s->Name());
    if (!made) {
      p->log->Warn("dlq topic ensure failed — parked", {{"sub", s->Name()}, {"seq", m.Seq}, {"err", made.error()}});
      co_await park(p, item);
      co_return;
    }
    dlq = *made;
    std::lock_guard lk(p->mu);
    p->core.dlqName = dlq;
  }
  Msg d;
  d.Subject = m.Subject;
  d.Headers = dlqEnvelope(m, attempts, s->Topic(), s->Name());
  d.Body = m.Body;
  d.IdemKey = dlqIdemKey(s->Topic(), s->Name(), m.Seq);
  base::Result<PubResult> r = base::Error("broker stopped");
  if (auto br = p->br.lock()) r = co_await br->Publish(p->ctx.WithTimeout(p->opts.dlqTimeout), s->Vhost(), dlq, std::move(d));
  if (!r) {
    if (r.error().message().find("no topic") != std::string::npos) {
      // The dead-letter topic was deleted: ensure it again on the next try.
      std::lock_guard lk(p->mu);
      if (p->core.dlqName == dlq) p->core.dlqName.clear();
    }
    p->log->Warn("dlq append failed — parked", {{"sub", s->Name()}, {"seq", m.Seq}, {"err", r.error()}});
    co_await park(p, item);
    co_return;
  }
  {
    std::lock_guard lk(p->mu);
    // A copy made for an earlier era settles nothing now: the seq names another message.
    if (!p->core.settleDeadLetteredLocked(item)) co_return;
  }
  p->cond.NotifyAll();
  p->log->Info("message dead-lettered",
               {{"sub", s->Name()}, {"seq", m.Seq}, {"dlq", dlq}, {"attempts", attempts}});
}

asio::awaitable<void> workerSender(std::shared_ptr<Session> s, Session::impl* p, std::shared_ptr<Worker> w) {
  // What one hand-over may take: bounded so that a slow client's write stays short and the
  // transport's buffer small. The vector is this task's own and keeps its capacity.
  constexpr std::size_t kBatchItems = 64;
  constexpr std::size_t kBatchBytes = 256 * 1024;
  std::vector<OutItem> batch;
  for (;;) {
    auto seen = w->wake->Epoch();
    bool wasFull = false;
    // Assigned once under the mutex and never again, so it may be called without it.
    const SendManyFunc* many = nullptr;
    batch.clear();
    {
      std::lock_guard lk(p->mu);
      if (w->retired) break;
      if (w->sendMany) many = &w->sendMany;
      std::size_t bytes = 0;
      while (batch.size() < (many ? kBatchItems : 1) && bytes < kBatchBytes) {
        auto item = p->core.popOutLocked(*w, batch.empty() ? &wasFull : nullptr);
        if (!item) break;
        bytes += item->m.Body.size();
        batch.push_back(std::move(*item));
      }
    }
    if (wasFull) p->cond.NotifyAll();  // the dispatcher may be waiting for room
    if (batch.empty()) {
      (void)co_await w->wake->WaitSince(base::Ctx::Background(), seen);
      continue;
    }
    base::Result<void> sent = base::Ok();
    try {
      if (batch.size() > 1) {
        sent = co_await (*many)(std::span<const OutItem>(batch), w->id);
      } else {
        sent = co_await w->send(batch[0].m, batch[0].attempt, w->id);
      }
    } catch (const std::exception& e) {
      sent = base::Error(e.what());
    }
    if (!sent) {
      s->RemoveWorker(w->id);
      break;
    }
    p->counters->Delivered += static_cast<std::int64_t>(batch.size());
    for (const auto& it : batch) {
      if (it.redelivery) p->counters->Redelivered++;
    }
  }
}

asio::awaitable<void> dispatcher(std::shared_ptr<Session> s, Session::impl* p) {
  for (;;) {
    auto seen = p->cond.Epoch();
    bool gave = false;
    {
      std::lock_guard lk(p->mu);
      if (p->core.closed) break;
      gave = p->dispatchReadyLocked();
      if (!gave && !p->core.pending.empty() && !p->core.leaseOKLocked(p->now())) p->core.stallLease++;
    }
    if (gave) {
      p->room.NotifyAll();  // pending shrank: the feed may read on
      continue;
    }
    (void)co_await p->cond.WaitSince(p->ctx, seen);
  }
  (void)s;
}

asio::awaitable<void> sweepAndRedeliver(std::shared_ptr<Session> s, Session::impl* p) {
  std::vector<dlqItem> dead;
  {
    std::lock_guard lk(p->mu);
    if (p->core.closed) co_return;
    dead = p->core.sweepLocked(p->now());
  }
  p->cond.NotifyAll();
  p->room.NotifyAll();
  for (auto& d : dead) co_await toDLQ(s, p, std::move(d));
}

asio::awaitable<void> timerLoop(std::shared_ptr<Session> s, Session::impl* p) {
  while (co_await base::Sleep(p->stopCtx, p->opts.timerTick)) co_await sweepAndRedeliver(s, p);
  {
    std::lock_guard lk(p->mu);
    p->tasksLeft--;
  }
  p->tasksDone.NotifyAll();
}

asio::awaitable<void> confirmOwnership(std::shared_ptr<Session> s, Session::impl* p) {
  // The lease counts from when the read started: the record may have been taken over at any
  // moment after that, and the newcomer waits one lease from its take-over.
  const auto started = p->now();
  auto got = co_await p->st->GetSub(p->ctx.WithTimeout(p->opts.registryTimeout), s->Vhost(), s->Topic(), s->Name());
  if (!got) co_return;  // the lease runs out; dispatch pauses until a later check succeeds
  if (!*got || (*got)->Owner != p->myOwner) {
    {
      std::lock_guard lk(p->mu);
      if (p->fencedOut) co_return;
      p->fencedOut = true;
    }
    p->log->Warn("ownership lost on lease renewal — standing down", {{"sub", s->Name()}});
    s->Close();
    co_return;
  }
  std::lock_guard lk(p->mu);
  p->core.renewLeaseLocked(started);
}

asio::awaitable<void> flushCursor(std::shared_ptr<Session> s, Session::impl* p) {
  store::Sub rec;
  {
    std::lock_guard lk(p->mu);
    if (!p->core.dirty) co_return;
    rec = p->sub;
    rec.Epoch = p->core.epoch;
    rec.Cursor = p->core.cursor;
    rec.State = p->core.encodeStateLocked();
    // Cleared before the write and set again on failure: a change made meanwhile is kept.
    p->core.dirty = false;
  }
  // A successful write proves ownership as of when it was sent, not when its answer came:
  // the lease is counted from here.
  const auto started = p->now();
  const auto t0 = Clock::now();
  // Not the session's context: the final checkpoint runs after Close cancelled it.
  auto saved = co_await p->st->SaveCursorCAS(base::Ctx::Background().WithTimeout(p->opts.registryTimeout), p->myOwner,
                                             rec);
  const auto took = Clock::now() - t0;
  if (!saved) {
    if (saved.error().Is(store::ErrFenceLost)) {
      auto again = co_await p->st->GetSub(base::Ctx::Background().WithTimeout(p->opts.registryTimeout), s->Vhost(),
                                          s->Topic(), s->Name());
      if (again && *again && (*again)->Owner == p->myOwner) {
        std::lock_guard lk(p->mu);
        p->sub = **again;
        p->core.dirty = true;
        p->core.renewLeaseLocked(started);
        co_return;
      }
      {
        std::lock_guard lk(p->mu);
        // Said once: the final checkpoint of the closing session finds the same fence.
        if (p->fencedOut) co_return;
        p->fencedOut = true;
      }
      p->log->Warn("fenced out — another broker owns this subscription; standing down", {{"sub", s->Name()}});
      s->Close();
      co_return;
    }
    p->log->Warn("checkpoint", {{"sub", s->Name()}, {"err", saved.error()}});
    std::lock_guard lk(p->mu);
    p->core.dirty = true;
    co_return;
  }
  std::lock_guard lk(p->mu);
  p->sub = std::move(*saved);
  p->sub.Owner = p->myOwner;
  p->core.lastFlushDur = took;
  p->core.renewLeaseLocked(started);
}

asio::awaitable<void> checkpointLoop(std::shared_ptr<Session> s, Session::impl* p) {
  while (co_await base::Sleep(p->stopCtx, p->opts.checkpointTick)) {
    bool dirty, confirm;
    {
      std::lock_guard lk(p->mu);
      dirty = p->core.dirty;
    }
    if (dirty) co_await flushCursor(s, p);
    {
      std::lock_guard lk(p->mu);
      confirm = !p->core.closed && p->now() > p->core.ownedUntil - p->opts.leaseConfirmMargin;
    }
    if (confirm) co_await confirmOwnership(s, p);
    p->cond.NotifyAll();  // the dispatcher re-checks a lease that started or lapsed
  }
  {
    std::lock_guard lk(p->mu);
    p->tasksLeft--;
  }
  p->tasksDone.NotifyAll();
}

asio::awaitable<std::int64_t> liveWatermark(Session::impl* p, ravodb::Conn& conn) {
  auto st = co_await conn.Sync(p->ctx, p->table);
  if (st) co_return st->Seq;
  std::lock_guard lk(p->mu);
  co_return p->core.watermark;
}

// The feed refused the cursor: jump to the live end, counting what was skipped.
void markGapped(Session& s, Session::impl* p, std::int64_t wm) {
  std::vector<CloseFunc> closers;
  std::int64_t old;
  {
    std::lock_guard lk(p->mu);
    old = p->core.cursor;
    closers = p->core.resetEraLocked(wm);
  }
  p->cond.NotifyAll();
  p->room.NotifyAll();
  const std::int64_t skipped = std::max<std::int64_t>(0, wm - old);
  p->counters->GapSkipped += skipped;
  callAll(closers);
  p->log->Warn("cursor below feed horizon — sub gapped, messages SKIPPED (at-most-once)",
               {{"sub", s.Name()}, {"watermark", wm}, {"skipped", skipped}});
}

asio::awaitable<bool> waitFeedCapacity(Session::impl* p) {
  for (;;) {
    auto seen = p->room.Epoch();
    {
      std::lock_guard lk(p->mu);
      if (p->core.closed) co_return false;
      if (p->core.feedHasCapacityLocked()) co_return true;
    }
    if (!co_await p->room.WaitSince(p->ctx, seen)) co_return false;
  }
}

asio::awaitable<void> offerRows(std::shared_ptr<Session> s, Session::impl* p, const std::vector<ravodb::Cells>& rows) {
  std::vector<dlqItem> dead;
  bool queued = false;
  {
    std::lock_guard lk(p->mu);
    for (const auto& row : rows) {
      Msg m = msgFromFeedRow(row);
      int prior = 0;
      // m stays as it is unless it was queued, and a message to dead-letter was not.
      switch (p->core.offerLocked(std::move(m), &prior)) {
        case sessionCore::offerResult::queued:
          queued = true;
          break;
        case sessionCore::offerResult::deadLetter:
          dead.push_back(dlqItem{std::move(m), prior, p->core.era});
          break;
        default:
          break;
      }
    }
  }
  if (queued) p->cond.NotifyAll();
  for (auto& d : dead) co_await toDLQ(s, p, std::move(d));
}

// The feed's next rows; with status set, the table's status too, in the same request.
asio::awaitable<base::Result<std::vector<ravodb::Cells>>> feedRead(ravodb::Feed& feed, const base::Ctx& ctx,
                                                                   ravodb::SyncStatus* status) {
  if (status != nullptr) co_return co_await feed.NextSynced(ctx, kFeedBatch, *status);
  co_return co_await feed.Next(ctx, kFeedBatch);
}

// After a notification. The commit is most often a batch of this process's writer for the
// topic, which hands its batches to the topic's sessions itself (takeLanded): while that
// writer is busy, its landings are followed one by one instead of read back. The feed reads
// again once the writer is idle (the notification may also have been another process's
// commit to the table, which only the feed sees), or as soon as a batch was not handed over
// (rows in between, or a full queue), and at the latest after the quiet-read interval, as
// when nothing is notified. Notifications that come meanwhile are taken, so that none pile
// up in the connection; each is another commit that one of these reads covers.
asio::awaitable<base::Result<void>> followWriter(Session& s, Session::impl* p, ravodb::Conn& conn) {
  std::shared_ptr<topicWriter> w;
  if (auto br = p->br.lock()) w = Session::impl::writerOf(*br, s);
  if (!w) co_return base::Ok();
  std::optional<base::Ctx> until;  // made on the first wait only: most calls find the writer idle
  for (;;) {
    auto seen = w->settled().Epoch();
    {
      std::lock_guard lk(p->mu);
      if (p->missed || p->core.closed) co_return base::Ok();
    }
    if (!w->busy()) co_return base::Ok();
    if (!until) until = p->ctx.WithTimeout(p->opts.notifyWait);
    if (auto r = co_await w->settled().WaitSince(*until, seen); !r) {
      if (p->ctx.Err()) co_return r.error();
      co_return base::Ok();  // the interval is up: read
    }
    RAVO_CO_TRY(conn.TakeNotifications());
  }
}

asio::awaitable<base::Result<void>> serveOnce(std::shared_ptr<Session> s, Session::impl* p) {
  const auto& ctx = p->ctx;
  RAVO_CO_TRY_ASSIGN(auto conn, co_await ravodb::Connect(ctx, p->cfg));
  struct closer {
    std::shared_ptr<ravodb::Conn> c;
    ~closer() { c->Close(); }
  } guard{conn};
  RAVO_CO_TRY(co_await conn->Listen(ctx, "r_data"));
  RAVO_CO_TRY_ASSIGN(auto status, co_await conn->Sync(ctx, p->table));
  std::int64_t epoch, cursor;
  std::vector<CloseFunc> closers;
  {
    std::lock_guard lk(p->mu);
    p->core.watermark = status.Seq;
    if (p->core.epoch != 0 && p->core.epoch != status.Epoch) {
      p->log->Warn("sync epoch changed — cursor void, resuming at watermark",
                   {{"sub", s->Name()}, {"old", p->core.epoch}, {"new", status.Epoch}});
      closers = p->core.resetEraLocked(status.Seq);
    }
    p->core.epoch = status.Epoch;
    epoch = p->core.epoch;
    cursor = p->core.cursor;
  }
  if (!closers.empty()) {
    p->cond.NotifyAll();
    p->room.NotifyAll();
  }
  callAll(closers);

  auto feed = co_await conn->OpenFeed(ctx, p->table, epoch, cursor, kFeedColumns);
  if (!feed) {
    if (!feed.error().Is(ravodb::ErrResyncInFull)) co_return feed.error();
    markGapped(*s, p, co_await liveWatermark(p, *conn));
    co_return base::Ok();
  }
  // After a notification (or a quiet wait) the table's status is read with the next rows,
  // in one request.
  bool withStatus = false;
  for (;;) {
    if (isClosed(p)) co_return base::Ok();
    if (!co_await waitFeedCapacity(p)) co_return base::Ok();
    {
      // What this process's writer handed over need not be read again.
      std::lock_guard lk(p->mu);
      feed->SkipTo(p->core.feedSeen);
      p->missed = false;
    }
    ravodb::SyncStatus st;
    const bool statusToo = std::exchange(withStatus, false);
    // (Not a conditional expression with co_await in each arm: g++ 12 miscompiles it.)
    auto rows = co_await feedRead(*feed, ctx, statusToo ? &st : nullptr);
    if (statusToo) {
      if (rows) {
        // A re-created table starts a new epoch, in which this feed finds nothing ever
        // again: begin a new round, which notices the change and resets the era.
        if (st.Epoch != feed->Epoch) co_return base::Ok();
        std::lock_guard lk(p->mu);
        p->core.watermark = st.Seq;
      } else if (!rows.error().Is(ravodb::ErrResyncInFull)) {
        // The status is a nicety: read the rows alone, whose failure is the feed's.
        rows = co_await feed->Next(ctx, kFeedBatch);
      }
    }
    if (!rows) {
      if (!rows.error().Is(ravodb::ErrResyncInFull)) co_return rows.error();
      markGapped(*s, p, co_await liveWatermark(p, *conn));
      co_return base::Ok();
    }
    if (!rows->empty()) {
      co_await offerRows(s, p, *rows);
      // A full batch may have more behind it. A short one held everything committed when it
      // was read, and whatever commits later notifies this connection (a notification that
      // came during the read is already counted): no read to find nothing.
      if (rows->size() == static_cast<std::size_t>(kFeedBatch)) continue;
    }
    bool missed;
    {
      std::lock_guard lk(p->mu);
      missed = p->missed;
    }
    // A batch that was not handed over during the read is read at once: its notification
    // may have been taken before the read began.
    if (!missed) {
      RAVO_CO_TRY_ASSIGN(const bool notified, co_await conn->WaitNotification(ctx, p->opts.notifyWait));
      if (notified) RAVO_CO_TRY(co_await followWriter(*s, p, *conn));
    }
    withStatus = true;
  }
}

asio::awaitable<void> runSession(std::shared_ptr<Session> s, Session::impl* p) {
  {
    std::lock_guard lk(p->mu);
    p->tasksLeft = 2;
  }
  base::Spawn(base::MakeStrand(p->ex), checkpointLoop(s, p), "session checkpoint");
  base::Spawn(base::MakeStrand(p->ex), timerLoop(s, p), "session timer");
  base::Spawn(base::MakeStrand(p->ex), dispatcher(s, p), "session dispatcher");

  while (!isClosed(p)) {
    auto r = co_await serveOnce(s, p);
    if (!r && !isClosed(p)) {
      p->log->Warn("session feed", {{"sub", s->Name()}, {"err", r.error()}});
      (void)co_await base::Sleep(p->ctx, p->opts.feedRetry);
    }
  }
  // Let the timer and checkpoint tasks finish before the final checkpoint, so no save of
  // theirs races it.
  p->stopTasks();
  for (;;) {
    auto seen = p->tasksDone.Epoch();
    {
      std::lock_guard lk(p->mu);
      if (p->tasksLeft == 0) break;
    }
    (void)co_await p->tasksDone.WaitSince(base::Ctx::Background(), seen);
  }
  co_await flushCursor(s, p);
  if (auto br = p->br.lock()) Session::impl::detach(*br, s.get());
  {
    std::lock_guard lk(p->mu);
    p->done = true;
  }
  p->doneN.NotifyAll();
}

}  // namespace
}  // namespace ravo::broker
