/*
 * Routes publishes to one writer per topic and consumers to one session per subscription, and
 * keeps both in maps behind one shared mutex, with the token table and the retirement marks. A
 * publish finds or starts the writer, and what that writer stores is offered straight to the
 * topic's sessions. An attach joins a live session or builds one from the stored record, taking
 * over its fence first. The mutex is never held across a co_await: methods look up, await
 * unlocked, then check again under an exclusive lock before they insert.
 */
#include "broker/broker.hpp"

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "broker/logic.hpp"
#include "broker/writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>

namespace ravo::broker {

namespace {

// Writers, known topics and retirements share this key. With "/" and a subscription name added it
// is the session key, so the sessions of "v/orders" sit side by side in the ordered map, as
// "v/orders/a", "v/orders/b".
std::string topicKey(std::string_view vhost, std::string_view topic) {
  return std::string(vhost) + "/" + std::string(topic);
}

// Input of nothing but blanks gives an empty string. The result is a copy, so it may outlive s.
std::string trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A duration as an operator reads it: "10s", "1.5s", "250ms".
std::string durationText(Clock::duration d) {
  // The cast drops what is below a millisecond: 999.9 ms reads "999ms".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  std::string frac = std::to_string(ms % 1000);
  // The padding keeps the place value: 1050 ms leaves 50, padded to "050", stripped to "05",
  // printed as "1.05s". Whole seconds returned above, so the stripping always stops at a non-zero
  // digit.
  frac.insert(0, 3 - frac.size(), '0');
  while (frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

}  // namespace

// This ID is compared with a subscription's Owner to tell this process from another, so it has to
// differ between runs. The random part does that when a restart gets the same host name and pid.
std::string MakeInstanceID() {
  char host[HOST_NAME_MAX + 1] = {};
  std::string hostName;
  // The buffer starts zeroed and its last byte is never offered, so the name is terminated even if
  // it was cut short.
  if (gethostname(host, sizeof host - 1) == 0) hostName = host;
  const auto pid = static_cast<std::int64_t>(getpid());
  auto rnd = base::RandomBytes(8);
  // Without random bytes the ID falls back to host and pid alone rather than failing the start.
  if (!rnd) return base::Sprintf("%s-%d", hostName, pid);
  return base::Sprintf("%s-%d-%s", hostName, pid, base::HexEncode(*rnd));
}

Broker::Broker(std::shared_ptr<store::Store> st, std::shared_ptr<base::Logger> log, asio::any_io_executor ex,
               Options opts)
    : st_(std::move(st)),
      log_(std::move(log)),
      ex_(std::move(ex)),
      opts_(std::move(opts)),
      counters_(std::make_shared<Counters>()),
      instanceID_(MakeInstanceID()) {}

// Sessions are built with shared_from_this and writers' callbacks with weak_from_this, so a broker
// has to be owned by a shared_ptr from the start. A null log is replaced by the default one.
std::shared_ptr<Broker> Broker::New(std::shared_ptr<store::Store> st, std::shared_ptr<base::Logger> log,
                                    asio::any_io_executor ex, Options opts) {
  if (!log) log = base::DefaultLogger();
  return std::shared_ptr<Broker>(new Broker(std::move(st), std::move(log), std::move(ex), std::move(opts)));
}

Broker::~Broker() {
  // Writers and sessions hold the broker only weakly; stop them so their tasks wind down.
  std::map<std::string, std::shared_ptr<topicWriter>> writers;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  {
    // The maps are emptied under the mutex but the sessions closed after it is free, since detach
    // takes the same mutex.
    std::unique_lock lk(mu_);
    writers.swap(writers_);
    sessions.swap(sessions_);
  }
  for (auto& [k, w] : writers) w->stop();
  for (auto& [k, s] : sessions) s->Close();
}

// ---------------------------------------------------------------------------------------
// tokens

asio::awaitable<base::Result<void>> Broker::ReloadTokens(base::Ctx ctx) {
  // The store is read before the mutex is taken. If the read fails, the method returns here and
  // the old table stays in use.
  RAVO_CO_TRY_ASSIGN(auto toks, co_await st_->TokenDigests(ctx));
  decltype(tokens_) fresh;
  for (auto& [digest, tok] : toks) fresh.emplace_hint(fresh.end(), digest, std::move(tok));
  std::unique_lock lk(mu_);
  // The table is replaced whole, so a token gone from the store stops being accepted with this
  // assignment.
  tokens_ = std::move(fresh);
  co_return base::Ok();
}

// Looks the digest up, and on a miss reloads the table at most once per throttle interval and
// looks again. A known token that does not cover the vhost is refused without a reload. Each
// refusal returns the same empty token and false, so the caller cannot tell the cases apart.
asio::awaitable<std::pair<store::Token, bool>> Broker::Authorize(std::string bearer, std::string vhost) {
  const std::string digest = store::DigestOf(trimSpace(bearer));
  // Returns a copy, as the table may be replaced while this coroutine is suspended in the reload.
  auto lookup = [&]() -> std::optional<store::Token> {
    std::shared_lock lk(mu_);
    auto it = tokens_.find(digest);
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
  };
  auto tok = lookup();
  if (!tok) {
    bool reload = false;
    {
      std::unique_lock lk(mu_);
      auto now = Clock::now();
      // The time is stamped under the exclusive lock before the reload runs, so of several misses
      // at once only one reloads, and a failing store is throttled too. With a throttle of 5 s, a
      // miss at 0 s reloads, and later misses up to and including 5 s are refused from the table
      // as it stands.
      if (!lastReload_ || now - *lastReload_ > opts_.reloadThrottle) {
        lastReload_ = now;
        reload = true;
      }
    }
    if (!reload) co_return std::pair{store::Token{}, false};
    (void)co_await ReloadTokens(base::Ctx::Background().WithTimeout(opts_.reloadTimeout));
    // The reload's own result is not looked at: after a failure the old table is still there, and
    // this look-up decides.
    tok = lookup();
    if (!tok) co_return std::pair{store::Token{}, false};
  }
  if (tok->All || std::find(tok->Vhosts.begin(), tok->Vhosts.end(), vhost) != tok->Vhosts.end()) {
    co_return std::pair{*tok, true};
  }
  co_return std::pair{store::Token{}, false};
}

// Has three answers: nullopt for a digest the table does not hold, false for a known token without
// this vhost, true when allowed. It never reloads or suspends, so nullopt is not yet a refusal;
// Authorize can still find the token in the store.
std::optional<bool> Broker::AuthorizeCached(std::string_view digest, std::string_view vhost) const {
  std::shared_lock lk(mu_);
  auto it = tokens_.find(digest);
  if (it == tokens_.end()) return std::nullopt;
  const auto& tok = it->second;
  return tok.All || std::find(tok.Vhosts.begin(), tok.Vhosts.end(), vhost) != tok.Vhosts.end();
}

// Remembers the last bearer, so a repeated one costs a comparison instead of a hash. The raw text
// is compared and only the hashed text is trimmed. known_ covers the first call, when nothing has
// been digested yet. The returned view points into this object and holds until a call with a
// different bearer.
std::string_view BearerDigest::Of(std::string_view bearer) {
  if (!known_ || bearer != bearer_) {
    digest_ = store::DigestOf(trimSpace(bearer));
    bearer_.assign(bearer);
    known_ = true;
  }
  return digest_;
}

// ---------------------------------------------------------------------------------------
// topics and writers

void Broker::RetireTopic(const std::string& vhost, const std::string& topic) {
  const auto key = topicKey(vhost, topic);
  std::unique_lock lk(mu_);
  // The mark, the writer's stop and the removals share one lock hold. startWriter checks the mark
  // under the same mutex before it inserts, so no writer can appear between these steps.
  retiring_[key] = true;
  if (auto it = writers_.find(key); it != writers_.end()) {
    it->second->stop();
    writers_.erase(it);
  }
  // With the cached entry gone, the first use after ReleaseTopic has to ask the registry again.
  topics_.erase(key);
}

// Only lifts the mark; until then ensureTopic refuses the topic. Nothing is put back into topics_,
// so whether the topic still exists is read from the store.
void Broker::ReleaseTopic(const std::string& vhost, const std::string& topic) {
  std::unique_lock lk(mu_);
  retiring_.erase(topicKey(vhost, topic));
}

// Only topics that were found are cached. A missing one is looked up each time, so a topic created
// later is usable at once, and repeated misses each cost the registry reads.
asio::awaitable<base::Result<void>> Broker::ensureTopic(const base::Ctx& ctx, const std::string& vhost,
                                                        const std::string& topic) {
  const auto key = topicKey(vhost, topic);
  {
    std::shared_lock lk(mu_);
    if (retiring_.contains(key)) co_return base::Errorf("topic %q in vhost %q is being deleted", topic, vhost);
    if (topics_.contains(key)) co_return base::Ok();
  }
  RAVO_CO_TRY_ASSIGN(auto list, co_await st_->ListTopics(ctx, vhost));
  bool found = std::any_of(list.begin(), list.end(), [&](const store::Topic& t) { return t.Name == topic; });
  if (!found) {
    // Only a miss pays for this look-up: a caller that named a vhost that does not exist is
    // told so, in the registry's words.
    RAVO_CO_TRY_ASSIGN(auto vhosts, co_await st_->ListVhosts(ctx));
    if (std::none_of(vhosts.begin(), vhosts.end(), [&](const store::Vhost& v) { return v.Name == vhost; })) {
      co_return base::Errorf("no vhost named %q", vhost);
    }
    co_return base::Errorf("no topic %q in vhost %q", topic, vhost);
  }
  std::unique_lock lk(mu_);
  // A retirement that began while the registry was read must not be undone by this entry.
  if (retiring_.contains(key)) co_return base::Errorf("topic %q in vhost %q is being deleted", topic, vhost);
  topics_[key] = true;
  co_return base::Ok();
}

asio::awaitable<base::Result<std::shared_ptr<topicWriter>>> Broker::startWriter(const base::Ctx& ctx,
                                                                                const std::string& vhost,
                                                                                const std::string& topic,
                                                                                const std::string& key,
                                                                                bool byName) {
  RAVO_CO_TRY(co_await ensureTopic(ctx, vhost, topic));
  RAVO_CO_TRY_ASSIGN(auto cfg, co_await st_->VhostClientConfig(ctx, vhost));
  // By name, the home follows from the key, whoever asks first. Otherwise the writer lives on the
  // shard of the coroutine that asked for it.
  const auto home = byName ? base::ShardFor(ex_, key) : base::ShardOf(co_await asio::this_coro::executor, ex_);
  std::unique_lock lk(mu_);
  // Both checks repeat what the caller or ensureTopic already looked at, because the awaits above
  // let a retirement begin or another caller start the writer. The late caller gets the writer
  // already in the map.
  if (retiring_.contains(key)) co_return base::Errorf("topic %q is being deleted", topic);
  if (auto it = writers_.find(key); it != writers_.end()) co_return it->second;
  // The callbacks hold the broker weakly: the broker's map owns the writer, so a strong reference
  // would keep both alive for good. With the broker gone the answer is true, as there is no entry
  // left to remove.
  auto reap = [wb = weak_from_this(), key](const topicWriter* w) {
    auto b = wb.lock();
    return !b || b->tryReapWriter(key, w);
  };
  // Each stored batch goes straight to the topic's sessions here, which then need not read
  // it back from the engine. The list is the writer task's own and keeps its room.
  auto landed = [wb = weak_from_this(), key, live = std::vector<std::shared_ptr<Session>>()](
                    const topicWriter::landing& l) mutable {
    auto b = wb.lock();
    if (!b) return;
    b->liveSessionsOf(key, live);
    for (const auto& s : live) s->takeLanded(l);
    // Drops the references after each batch, so an idle writer does not keep ended sessions alive.
    live.clear();
  };
  auto w = std::make_shared<topicWriter>(vhost, topic, std::move(cfg), counters_, std::move(reap), std::move(landed),
                                         opts_);
  // Entered and started under one lock hold, so whoever finds the writer in the map finds it
  // started, and its reap callback cannot get the mutex before the entry exists.
  writers_[key] = w;
  w->start(home);
  co_return w;
}

// True means the entry was removed and no new publish will find this writer. The pointer is
// compared as well as the key, so a late call from an old writer cannot remove its successor.
bool Broker::tryReapWriter(const std::string& key, const topicWriter* w) {
  std::unique_lock lk(mu_);
  auto it = writers_.find(key);
  if (it == writers_.end() || it->second.get() != w) return false;
  writers_.erase(it);
  return true;
}

std::shared_ptr<topicWriter> Broker::writerOf(std::string_view vhost, std::string_view topic) const {
  const auto key = topicKey(vhost, topic);
  std::shared_lock lk(mu_);
  auto it = writers_.find(key);
  return it == writers_.end() ? nullptr : it->second;
}

// Appends to out without clearing it. The closing "/" in the prefix matters: "v/a/" matches
// "v/a/s1" but not "v/ab/s1". The references are copied so that the caller can use the sessions
// after the mutex is free.
void Broker::liveSessionsOf(const std::string& topicK, std::vector<std::shared_ptr<Session>>& out) const {
  const auto prefix = topicK + "/";
  std::shared_lock lk(mu_);
  for (auto it = sessions_.lower_bound(prefix); it != sessions_.end() && it->first.starts_with(prefix); ++it) {
    out.push_back(it->second);
  }
}

asio::awaitable<base::Result<PubResult>> Broker::Publish(base::Ctx ctx, std::string vhost, std::string topic,
                                                         Msg m) {
  if (m.Body.size() > MaxBody) co_return base::Errorf("body exceeds the %d KiB cap", 64);
  // Refused here, with a message that names the field, rather than by the engine for the
  // whole batch the message would land in.
  RAVO_CO_TRY(checkMsgText(m));
  const auto key = topicKey(vhost, topic);
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<topicWriter> w;
    {
      std::shared_lock lk(mu_);
      if (auto it = writers_.find(key); it != writers_.end()) w = it->second;
    }
    if (!w) {
      RAVO_CO_TRY_ASSIGN(w, co_await startWriter(ctx, vhost, topic, key, true));
    }
    // m is passed without a move, because a second attempt needs it intact.
    auto r = co_await w->publish(ctx, m);
    // Retried once, and only when the writer retired between the look-up and the publish. The next
    // round looks the key up again and finds or starts another writer; a second retirement goes
    // back to the caller as an error.
    if (r || attempt >= 1 || !r.error().Is(ErrWriterRetired)) co_return r;
  }
}

// For three messages of which the second is refused, res has three entries, at is {0, 2} and got
// has two, so got[1] ends up in res[2].
struct PendingBatch::state {
  std::vector<base::Result<PubResult>> res;  // one per message of the batch
  std::vector<std::size_t> at;               // where in res each message that passed its checks goes
  std::vector<base::Result<PubResult>> got;  // one per message that passed
  struct part {
    std::shared_ptr<topicWriter> w;
    topicWriter::handed h;
    std::size_t from = 0;  // its first message in got
  };
  std::vector<part> parts;  // one writer, or two when the first retired while taking the batch
};

// Defaulted here rather than in the class, since the unique_ptr member needs the complete state
// type to destroy it.
PendingBatch::PendingBatch() = default;
PendingBatch::PendingBatch(PendingBatch&&) noexcept = default;
PendingBatch& PendingBatch::operator=(PendingBatch&&) noexcept = default;
PendingBatch::~PendingBatch() = default;

asio::awaitable<std::vector<base::Result<PubResult>>> Broker::PublishBatch(base::Ctx ctx, std::string vhost,
                                                                           std::string topic, std::vector<Msg> ms) {
  auto p = co_await HandBatch(ctx, std::move(vhost), std::move(topic), std::move(ms));
  co_return co_await WaitBatch(ctx, std::move(p));
}

// Checks the messages and hands them to the writer without waiting for their answers. Failures are
// not returned here either: they are kept in the batch, and WaitBatch reports them in the order of
// ms.
asio::awaitable<PendingBatch> Broker::HandBatch(base::Ctx ctx, std::string vhost, std::string topic,
                                                std::vector<Msg> ms) {
  PendingBatch p;
  p.s_ = std::make_unique<PendingBatch::state>();
  auto& s = *p.s_;
  s.res.assign(ms.size(), PubResult{});
  // Refused messages are answered here and leave the batch; the rest keep their order.
  std::vector<Msg> ok;
  ok.reserve(ms.size());
  s.at.reserve(ms.size());
  for (std::size_t i = 0; i < ms.size(); ++i) {
    if (ms[i].Body.size() > MaxBody) {
      s.res[i] = base::Errorf("body exceeds the %d KiB cap", 64);
      continue;
    }
    if (auto c = checkMsgText(ms[i]); !c) {
      s.res[i] = c.error();
      continue;
    }
    ok.push_back(std::move(ms[i]));
    s.at.push_back(i);
  }
  // With nothing left to publish no writer is looked up or started; parts and at stay empty and
  // WaitBatch returns the refusals as they are.
  if (ok.empty()) co_return p;
  s.got.assign(ok.size(), PubResult{});
  const auto key = topicKey(vhost, topic);
  std::shared_ptr<topicWriter> w;
  {
    std::shared_lock lk(mu_);
    if (auto it = writers_.find(key); it != writers_.end()) w = it->second;
  }
  if (!w) {
    auto started = co_await startWriter(ctx, vhost, topic, key);
    if (!started) {
      // The failed start becomes the answer of each accepted message. As parts is empty, WaitBatch
      // overwrites none of them.
      for (auto& g : s.got) g = started.error();
      co_return p;
    }
    w = *started;
  }
  auto& first = s.parts.emplace_back();
  first.w = w;
  first.h = co_await w->hand(ctx, ok, 0);
  // A writer retired meanwhile (idle reap) took nothing, or only the first part: a fresh one
  // takes the rest, which is still in ok.
  const auto handed = first.h.n;
  // stopped is read only when the writer took fewer messages than it was offered. Any reason other
  // than retirement is left for WaitBatch to report.
  if (handed < ok.size() && first.h.stopped->Is(ErrWriterRetired)) {
    if (auto again = co_await startWriter(ctx, vhost, topic, key)) {
      // If the first writer took 6 of 10, the second is offered ok from index 6 and its answers
      // begin at got[6]. If no second writer can be started, the first one's answers stand for the
      // rest.
      auto second = PendingBatch::state::part{*again, {}, handed};
      second.h = co_await (*again)->hand(ctx, ok, handed);
      // This may move the elements of parts, so the reference first must not be used after it.
      s.parts.push_back(std::move(second));
    }
  }
  co_return p;
}

asio::awaitable<std::vector<base::Result<PubResult>>> Broker::WaitBatch(base::Ctx ctx, PendingBatch p) {
  // p has to come from HandBatch, as a default-constructed batch has no state. Taken by value, it
  // keeps the writers alive until their answers are in.
  auto& s = *p.s_;
  // The first writer answers for all it was given, including what it never took; a second
  // writer's answers for that rest come after and replace those.
  for (auto& part : s.parts) co_await part.w->wait(ctx, part.h, s.got, part.from);
  for (std::size_t j = 0; j < s.at.size(); ++j) s.res[s.at[j]] = std::move(s.got[j]);
  co_return std::move(s.res);
}

// ---------------------------------------------------------------------------------------
// sessions

asio::awaitable<base::Result<std::shared_ptr<Session>>> Broker::Attach(base::Ctx ctx, std::string vhost,
                                                                       std::string topic, std::string name,
                                                                       bool create, std::string start,
                                                                       std::string filter, std::string workerID,
                                                                       SendFunc send, CloseFunc close) {
  RAVO_CO_TRY(co_await ensureTopic(ctx, vhost, topic));
  const auto key = vhost + "/" + topic + "/" + name;
  // A round joins a live session, creates one, or finds that another attach got in between (raced)
  // and starts over. send and close are passed on unmoved because a later round may need them.
  for (;;) {
    RAVO_CO_TRY_ASSIGN(auto live, co_await joinLive(ctx, key, workerID, send, close));
    if (live) co_return live;
    RAVO_CO_TRY_ASSIGN(auto c, co_await createSession(ctx, vhost, topic, name, create, start, filter, workerID, send,
                                                      close, key));
    if (!c.raced) co_return c.s;
  }
}

// Success with a null pointer means that no session is live and the caller should create one. A
// closing session is waited for and the key looked up again, since another attach may have put a
// new session there meanwhile.
asio::awaitable<base::Result<std::shared_ptr<Session>>> Broker::joinLive(const base::Ctx& ctx, const std::string& key,
                                                                         const std::string& workerID,
                                                                         const SendFunc& send, const CloseFunc& close) {
  for (;;) {
    std::shared_ptr<Session> s;
    {
      std::shared_lock lk(mu_);
      if (auto it = sessions_.find(key); it != sessions_.end()) s = it->second;
    }
    if (!s) co_return std::shared_ptr<Session>{};
    auto r = s->AddWorker(workerID, send, close);
    if (r) co_return s;
    if (!r.error().Is(ErrSessionClosing)) co_return r.error();
    auto waited = co_await s->WaitDone(ctx.WithTimeout(opts_.joinTimeout));
    if (waited) continue;
    // The wait ends at the join timeout or with the caller's own context. The context's error
    // comes first, so a cancelled caller is not told that the old session was slow.
    if (auto e = ctx.Err()) co_return *e;
    co_return base::Errorf("subscription %s: previous session still closing after %s", key,
                           durationText(opts_.joinTimeout));
  }
}

// The order is record, fence, worker, map entry, start. A session that fails before its entry is
// made is discarded without having been started.
asio::awaitable<base::Result<Broker::created>> Broker::createSession(
    const base::Ctx& ctx, const std::string& vhost, const std::string& topic, const std::string& name, bool create,
    const std::string& start, const std::string& filter, const std::string& workerID, const SendFunc& send,
    const CloseFunc& close, const std::string& key) {
  RAVO_CO_TRY_ASSIGN(auto found, co_await st_->GetSub(ctx, vhost, topic, name));
  RAVO_CO_TRY_ASSIGN(auto cfg, co_await st_->VhostClientConfig(ctx, vhost));
  const std::string table = "q_" + topic;
  store::Sub sub;
  if (found) {
    sub = std::move(*found);
  } else {
    if (!create) co_return base::Errorf("no subscription %q on %s/%s (pass create=1)", name, vhost, topic);
    // start and filter count only for a subscription created here; an existing record keeps its
    // own position and filter.
    RAVO_CO_TRY_ASSIGN(auto pos, co_await startPosition(ctx, cfg, table, start));
    auto made = co_await st_->CreateSub(ctx, vhost, topic, name, pos.first, pos.second, filter);
    if (made) {
      sub = std::move(*made);
    } else if (made.error().message().find("already exists") != std::string::npos) {
      // Another attach created the record first, so its version is used, position and filter
      // included. The case is recognised by the words "already exists" in the store's error, so
      // this branch depends on that wording.
      auto again = co_await st_->GetSub(ctx, vhost, topic, name);
      if (again && *again) {
        sub = std::move(**again);
      } else {
        std::string why = again ? std::string("<nil>") : again.error().message();
        co_return base::Errorf("subscription create race lost and re-read failed: %v", why);
      }
    } else {
      co_return made.error();
    }
  }
  // Read from the record as it was before the take-over. A record with no owner, or owned by this
  // instance, is not foreign.
  const bool foreign = !sub.Owner.empty() && sub.Owner != instanceID_;
  auto taken = co_await st_->TakeOverSub(ctx, instanceID_, sub);
  if (!taken) {
    // Two attaches of this process that both created the record race on its revision; the
    // loser finds this very process as the owner and joins (or re-takes) on the next round
    // instead of failing its client.
    if (taken.error().Is(store::ErrFenceLost)) {
      auto now = co_await st_->GetSub(ctx, vhost, topic, name);
      if (now && *now && (*now)->Owner == instanceID_) co_return created{nullptr, true};
    }
    co_return base::Errorf("fence take-over: %w", taken.error());
  }

  auto s = makeSession(*taken, table, std::move(cfg), base::ShardOf(co_await asio::this_coro::executor, ex_));
  s->initLease(foreign);
  if (auto r = s->AddWorker(workerID, send, close); !r) {
    s->discard();
    co_return r.error();
  }
  {
    std::unique_lock lk(mu_);
    // The awaits above ran unlocked, so another attach may have entered its session by now. That
    // one stays; this one is discarded after the mutex is freed, and the caller goes back to join
    // the other.
    if (sessions_.contains(key)) {
      lk.unlock();
      s->discard();
      co_return created{nullptr, true};
    }
    sessions_[key] = s;
  }
  // Started only once it is in the map, so a session that ends at once has its entry there for
  // detach to remove.
  s->start();
  co_return created{s, false};
}

// Kept out of the coroutine above: g++ 12 mistakes a new-expression inside a coroutine frame
// for a mismatched allocation.
std::shared_ptr<Session> Broker::makeSession(const store::Sub& sub, const std::string& table, ravodb::Config cfg,
                                             asio::any_io_executor home) {
  return std::shared_ptr<Session>(new Session(shared_from_this(), sub, table, std::move(cfg), log_, std::move(home)));
}

asio::awaitable<base::Result<std::pair<std::int64_t, std::int64_t>>> Broker::startPosition(const base::Ctx& ctx,
                                                                                           const ravodb::Config& cfg,
                                                                                           const std::string& table,
                                                                                           const std::string& start) {
  RAVO_CO_TRY_ASSIGN(auto conn, co_await ravodb::Connect(ctx, cfg));
  auto st = co_await conn->Sync(ctx, table);
  // Closed before the result is checked, so the connection is released on failure too.
  conn->Close();
  if (!st) co_return st.error();
  // Any start other than "earliest" means from now on. At epoch 3 and sequence 120, "earliest"
  // gives {3, 0} and anything else {3, 120}.
  co_return std::pair{st->Epoch, start == "earliest" ? std::int64_t{0} : st->Seq};
}

// Does nothing if the key already belongs to a newer session, hence the pointer comparison.
void Broker::detach(const Session* s) {
  std::unique_lock lk(mu_);
  auto it = sessions_.find(s->Vhost() + "/" + s->Topic() + "/" + s->Name());
  if (it != sessions_.end() && it->second.get() == s) sessions_.erase(it);
}

// ---------------------------------------------------------------------------------------
// statistics

QueueStats Broker::Queue() const {
  // Each session is asked with the mutex held, here and in Sessions, so neither Session::Queue nor
  // Session::Info may call a broker method that locks it.
  QueueStats q;
  std::shared_lock lk(mu_);
  for (const auto& [k, s] : sessions_) {
    auto one = s->Queue();
    q.Ready += one.Ready;
    q.InFlight += one.InFlight;
  }
  return q;
}

std::vector<SessionInfo> Broker::Sessions() const {
  std::vector<SessionInfo> out;
  std::shared_lock lk(mu_);
  out.reserve(sessions_.size());
  for (const auto& [k, s] : sessions_) out.push_back(s->Info());
  return out;
}

bool Broker::Attached(const std::string& vhost, const std::string& topic, const std::string& name) const {
  std::shared_lock lk(mu_);
  return sessions_.contains(vhost + "/" + topic + "/" + name);
}

// Returns an empty executor when the topic has no writer at the moment; callers have to check for
// it.
asio::any_io_executor Broker::WriterHome(std::string_view vhost, std::string_view topic) const {
  auto w = writerOf(vhost, topic);
  return w ? w->home() : asio::any_io_executor();
}

// Says where a session should live; Attach does not consult it but places a new session on the
// shard of its calling coroutine, so a caller has to run there for the answer to count. A live
// session's own home comes first. Otherwise the topic's first session goes beside the writer, and
// once the writer's io_context already holds one, a further session is placed by its own key.
asio::any_io_executor Broker::SessionHome(const std::string& vhost, const std::string& topic,
                                          const std::string& name) const {
  const auto topicK = topicKey(vhost, topic);
  const auto prefix = topicK + "/";
  std::shared_lock lk(mu_);
  if (auto it = sessions_.find(prefix + name); it != sessions_.end()) return it->second->Home();
  auto w = writers_.find(topicK);
  // With no writer running, this is the place startWriter would choose for one started by name.
  const auto writer = w != writers_.end() ? w->second->home() : base::ShardFor(ex_, topicK);
  const auto* writerIo = base::IoContextOf(writer);
  for (auto it = sessions_.lower_bound(prefix); it != sessions_.end() && it->first.starts_with(prefix); ++it) {
    if (base::IoContextOf(it->second->Home()) == writerIo) return base::ShardFor(ex_, prefix + name, writer);
  }
  return writer;
}

// The session may already be closing when it is returned, a case joinLive handles through
// AddWorker's error.
std::shared_ptr<Session> Broker::LiveSession(const std::string& vhost, const std::string& topic,
                                             const std::string& name) const {
  std::shared_lock lk(mu_);
  auto it = sessions_.find(vhost + "/" + topic + "/" + name);
  return it == sessions_.end() ? nullptr : it->second;
}

}  // namespace ravo::broker
