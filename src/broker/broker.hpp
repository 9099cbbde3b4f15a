// The broker core: topic writers that batch publishes into the engine, subscription sessions
// that turn a topic's change feed into credit-based, at-least-once deliveries, and the
// statistics the console reads.
//
// Every client-facing module (HTTP publish, WebSocket subscribe, the AMQP gateway, the
// console) reaches topics and subscriptions only through a Broker:
//
//   auto br = broker::Broker::New(store, log, runtime.Executor());
//   RAVO_TRY(co_await br->ReloadTokens(ctx));                   // once, before serving
//   auto [tok, ok] = co_await br->Authorize(bearer, vhost);
//   auto r = co_await br->Publish(ctx, vhost, topic, msg);      // r->Seq, r->Epoch
//   auto s = co_await br->Attach(ctx, vhost, topic, sub, create, start, filter, wid, send, close);
//   (*s)->Credit(wid, 100);  (*s)->Ack(wid, seq, attempt);  (*s)->RemoveWorker(wid);
//
// Contexts are taken by value by the public coroutines, so a caller may pass a temporary even
// when it spawns the call rather than awaiting it in place.
//
// Threads and locks: any thread may call any operation. Publish, Attach, Authorize and
// ReloadTokens are coroutines (they reach the registry or the engine); everything on Session
// is plain synchronous code that only takes the session's mutex and never waits on I/O.
// Callbacks given to Attach are never called with a broker or session lock held.
#pragma once

#include "broker/types.hpp"
#include "broker/writer.hpp"
#include "ravodb/conn.hpp"
#include "store/store.hpp"

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <functional>
#include <utility>
#include <vector>

namespace ravo::broker {

class Broker;
class sessionCore;
class topicWriter;

// A batch handed to its topic's writer by Broker::HandBatch, for Broker::WaitBatch.
class PendingBatch {
 public:
  PendingBatch();
  PendingBatch(PendingBatch&&) noexcept;
  PendingBatch& operator=(PendingBatch&&) noexcept;
  ~PendingBatch();

 private:
  friend class Broker;
  struct state;
  std::unique_ptr<state> s_;
};

// ---------------------------------------------------------------------------------------
// Session: the one live consumer of a subscription in this process.

class Session : public std::enable_shared_from_this<Session> {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Attaches another worker with no credit. Fails with ErrSessionClosing on a closing
  // session and with "worker id %q already attached" for a duplicate id.
  base::Result<void> AddWorker(const std::string& id, SendFunc send, CloseFunc close);
  // Lets the worker's sender hand over everything queued for it (up to 64 deliveries or
  // 256 KiB of bodies) in one call instead of one message at a time. Set once per worker;
  // an unknown id is ignored.
  void SetSendMany(const std::string& id, SendManyFunc sendMany);
  // Detaches a worker: its unsettled deliveries go back for redelivery with the same attempt
  // number (within one timer tick). Removing the last worker closes the session.
  void RemoveWorker(const std::string& id);
  // Grants n more deliveries to the worker (n ≤ 0 is ignored; the total is cut to 1024).
  void Credit(const std::string& wid, std::int64_t n);
  // Settlements. An empty wid means any worker, attempt 0 any attempt; a settlement that
  // matches no current delivery is ignored. Ack and Nack return one credit to the worker.
  void Ack(const std::string& wid, std::int64_t seq, int attempt);
  void Nack(const std::string& wid, std::int64_t seq, int attempt);  // redeliver after back-off
  void Extend(const std::string& wid, std::int64_t seq, int attempt);  // deadline = now + 30 s
  // Stops the session: drops every worker (calling their close callbacks), makes a final
  // checkpoint and unregisters. Idempotent. Called by the broker core itself only.
  void Close();

  // The subscription record as last read from or written to the registry: its cursor and
  // epoch are those of the last successful checkpoint.
  store::Sub Snapshot() const;
  // Diagnostics: "cursor" is the live cursor, "lag" watermark − cursor (≥ 0), counts and
  // byte sums of flights, back-off and pending, "state_bytes" the estimated stored state,
  // "lease_margin_ms" time left on the lease (negative once lapsed), "last_flush_ms" the last
  // checkpoint write, "since_cas_ms" time since the last lease renewal, "stall_lease" how
  // often dispatch waited for a lease.
  SessionInfo Info() const;
  // Ready (above the cursor, not in flight; an estimate) and in-flight counts.
  QueueStats Queue() const;
  bool IsClosed() const;
  // True once the session has fully stopped (final checkpoint made, unregistered).
  bool IsDone() const;
  // Waits until IsDone, or the context ends (its error).
  asio::awaitable<base::Result<void>> WaitDone(base::Ctx ctx);

  const std::string& Vhost() const { return vhost_; }
  const std::string& Topic() const { return topic_; }
  const std::string& Name() const { return name_; }
  // The executor whose thread runs the session's tasks (its dispatcher and its workers'
  // senders): a worker's connection served on that thread hands deliveries and settlements
  // over without waking another.
  asio::any_io_executor Home() const;

  struct impl;  // the session's state and tasks (session.cpp)

 private:
  friend class Broker;
  Session(const std::shared_ptr<Broker>& br, const store::Sub& sub, std::string table, ravodb::Config cfg,
          std::shared_ptr<base::Logger> log, asio::any_io_executor home);
  void initLease(bool foreign);
  // Starts the session's tasks (registered sessions only).
  void start();
  // Drops a session that lost the registration race: never started, workers retired
  // without their close callbacks (their clients join the winner instead).
  void discard();
  // Offers a batch this process's writer has just stored when it follows on from what the
  // feed has read; otherwise leaves it to the feed. Any thread.
  void takeLanded(const topicWriter::landing& l);

  std::string vhost_, topic_, name_;
  std::unique_ptr<impl> p_;
};

// ---------------------------------------------------------------------------------------
// Broker: the process-wide owner of writers, sessions and the token cache.

class Broker : public std::enable_shared_from_this<Broker> {
 public:
  // Builds a broker with a fresh instance identity ("host-pid-16hex"). Touches nothing
  // outside the process; call ReloadTokens before serving. Tasks run on ex.
  static std::shared_ptr<Broker> New(std::shared_ptr<store::Store> st, std::shared_ptr<base::Logger> log,
                                     asio::any_io_executor ex, Options opts = {});
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Replaces the token cache with the registry's token digests; on failure the cache stays
  // and the registry's error is returned unchanged.
  asio::awaitable<base::Result<void>> ReloadTokens(base::Ctx ctx);
  // Whether the bearer token (blanks trimmed) may use vhost. A cache miss reloads the cache,
  // at most once per second process-wide. Never fails; a refusal is {Token{}, false}.
  asio::awaitable<std::pair<store::Token, bool>> Authorize(std::string bearer, std::string vhost);
  // Authorize for a token's digest (BearerDigest), answered from the token cache alone: no
  // wait and no allocation. nullopt when the cache has no such digest; the caller then awaits
  // Authorize, which may reload the cache.
  std::optional<bool> AuthorizeCached(std::string_view digest, std::string_view vhost) const;

  // Bracket a topic's deletion: while retiring, publishing and attaching to it fail, and its
  // writer is stopped. ReleaseTopic forgets that the topic was known to exist.
  void RetireTopic(const std::string& vhost, const std::string& topic);
  void ReleaseTopic(const std::string& vhost, const std::string& topic);

  // Stores one message durably and answers its seq and epoch. Errors: "body exceeds the 64
  // KiB cap", "no topic %q in vhost %q", "topic %q in vhost %q is being deleted", "topic %q
  // is being deleted", the registry's errors, "engine: ..." when the engine is unreachable,
  // the engine client's error when the insert fails, the context's error.
  asio::awaitable<base::Result<PubResult>> Publish(base::Ctx ctx, std::string vhost, std::string topic,
                                                   Msg m);

  // Publish for several messages of one topic at once: they reach the topic's writer together
  // (one landing when they fit one batch) and are answered in one wait. One result per
  // message, in order; each message is checked as Publish checks it.
  asio::awaitable<std::vector<base::Result<PubResult>>> PublishBatch(base::Ctx ctx, std::string vhost,
                                                                     std::string topic, std::vector<Msg> ms);
  // PublishBatch in two steps, so that a caller can hand over the next batch while this one
  // lands: HandBatch checks the messages and queues them at the topic's writer (waiting only
  // for room in its queue); WaitBatch waits for their landing and answers as PublishBatch.
  // Batches handed to one topic land in the order they were handed.
  asio::awaitable<PendingBatch> HandBatch(base::Ctx ctx, std::string vhost, std::string topic,
                                          std::vector<Msg> ms);
  asio::awaitable<std::vector<base::Result<PubResult>>> WaitBatch(base::Ctx ctx, PendingBatch p);

  // Attaches a worker to a subscription, creating the subscription when create is set
  // (start "earliest" begins with the oldest stored message, anything else after the newest;
  // filter "" matches all, "a.*" one level below "a.", anything else one exact subject).
  // The worker starts with no credit. Errors: the topic check's, "no subscription %q on
  // %s/%s (pass create=1)", the registry's name error, "subscription create race lost and
  // re-read failed: %v", "fence take-over: %w", "worker id %q already attached",
  // "subscription %s: previous session still closing after %s", the context's error.
  asio::awaitable<base::Result<std::shared_ptr<Session>>> Attach(base::Ctx ctx, std::string vhost,
                                                                 std::string topic, std::string name, bool create,
                                                                 std::string start, std::string filter,
                                                                 std::string workerID, SendFunc send,
                                                                 CloseFunc close);

  // Statistics, read on demand: the counters (not one consistent cut), the ready and
  // in-flight sums over live sessions, one record per live session (any order), and whether
  // a subscription has a live session in this process.
  broker::Stats Stats() const { return counters_->Snapshot(); }
  broker::QueueStats Queue() const;
  std::vector<SessionInfo> Sessions() const;
  bool Attached(const std::string& vhost, const std::string& topic, const std::string& name) const;
  // The executor whose thread runs the topic's writer in this process; empty when none runs.
  asio::any_io_executor WriterHome(std::string_view vhost, std::string_view topic) const;
  // Where a worker of the subscription is best served: on its live session's thread; else,
  // for the topic's first live subscription, on the thread of the topic's writer (running, or
  // to be started there by a publisher over HTTP), so that a message goes from its publisher
  // through the writer to its consumer without waking another thread; else on the thread
  // the subscription's name maps to, never the writer's while there are others, so that the
  // deliveries of a topic's further subscriptions run beside it. A session started by that
  // worker runs there too.
  asio::any_io_executor SessionHome(const std::string& vhost, const std::string& topic,
                                    const std::string& name) const;
  // The live session of a subscription in this process, if any.
  std::shared_ptr<Session> LiveSession(const std::string& vhost, const std::string& topic,
                                       const std::string& name) const;

  const std::string& InstanceID() const { return instanceID_; }
  Counters& counters() { return *counters_; }
  const Options& options() const { return opts_; }
  std::shared_ptr<store::Store> store() const { return st_; }

 private:
  friend class Session;
  friend struct Session::impl;
  friend class topicWriter;
  Broker(std::shared_ptr<store::Store> st, std::shared_ptr<base::Logger> log, asio::any_io_executor ex, Options opts);

  Clock::time_point now() const { return opts_.now ? opts_.now() : Clock::now(); }
  asio::awaitable<base::Result<void>> ensureTopic(const base::Ctx& ctx, const std::string& vhost,
                                                  const std::string& topic);
  // byName: the writer runs on the shard its topic's name maps to (its publishers move
  // there); else beside the caller.
  asio::awaitable<base::Result<std::shared_ptr<topicWriter>>> startWriter(const base::Ctx& ctx,
                                                                          const std::string& vhost,
                                                                          const std::string& topic,
                                                                          const std::string& key,
                                                                          bool byName = false);
  bool tryReapWriter(const std::string& key, const topicWriter* w);
  // The topic's writer in this process, if one runs.
  std::shared_ptr<topicWriter> writerOf(std::string_view vhost, std::string_view topic) const;
  // The live sessions of a topic, into out.
  void liveSessionsOf(const std::string& topicK, std::vector<std::shared_ptr<Session>>& out) const;
  asio::awaitable<base::Result<std::shared_ptr<Session>>> joinLive(const base::Ctx& ctx, const std::string& key,
                                                                   const std::string& workerID, const SendFunc& send,
                                                                   const CloseFunc& close);
  struct created {
    std::shared_ptr<Session> s;
    bool raced = false;
  };
  asio::awaitable<base::Result<created>> createSession(const base::Ctx& ctx, const std::string& vhost,
                                                       const std::string& topic, const std::string& name, bool create,
                                                       const std::string& start, const std::string& filter,
                                                       const std::string& workerID, const SendFunc& send,
                                                       const CloseFunc& close, const std::string& key);
  asio::awaitable<base::Result<std::pair<std::int64_t, std::int64_t>>> startPosition(const base::Ctx& ctx,
                                                                                     const ravodb::Config& cfg,
                                                                                     const std::string& table,
                                                                                     const std::string& start);
  void detach(const Session* s);
  // home: the executor whose io_context runs the session's tasks.
  std::shared_ptr<Session> makeSession(const store::Sub& sub, const std::string& table, ravodb::Config cfg,
                                       asio::any_io_executor home);

  std::shared_ptr<store::Store> st_;
  std::shared_ptr<base::Logger> log_;
  asio::any_io_executor ex_;
  Options opts_;
  std::shared_ptr<Counters> counters_;  // shared with writers and sessions
  std::string instanceID_;

  mutable std::shared_mutex mu_;  // guards the maps and lastReload_; never held across I/O
  std::map<std::string, store::Token, std::less<>> tokens_;  // by digest
  std::map<std::string, std::shared_ptr<topicWriter>> writers_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::map<std::string, bool> topics_;
  std::map<std::string, bool> retiring_;
  std::optional<Clock::time_point> lastReload_;  // real time (the throttle is not test-driven)
};

// The registry digest of the bearer token a client sent last, kept by its connection: a
// keep-alive client sends the same token with every request, and hashing it each time is a
// good part of a publish's cost. Only the digest is kept, never whether the token was
// accepted, so every request is still checked against the current token cache and a revoked
// token stops working at once. The token text stays in this memory only (to recognise it);
// nothing here logs or shows it.
class BearerDigest {
 public:
  BearerDigest() = default;
  BearerDigest(const BearerDigest&) = delete;
  BearerDigest& operator=(const BearerDigest&) = delete;
  // store::DigestOf the bearer token with its blanks trimmed, as Authorize takes it. Valid
  // until the next call.
  std::string_view Of(std::string_view bearer);

 private:
  std::string bearer_;
  std::string digest_;
  bool known_ = false;
};

// The instance identity: "%s-%d-%s" of host name, pid and 16 random hex digits ("%s-%d"
// without the random part when the random source fails).
std::string MakeInstanceID();

}  // namespace ravo::broker
