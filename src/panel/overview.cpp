// The dashboard: the overview snapshot, its live event stream with rates, the version and
// the administrators' diagnostics.
#include "base/async.hpp"
#include "base/json.hpp"
#include "broker/broker.hpp"
#include "panel/internal.hpp"
#include "store/store.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ravo::panel {

namespace {

// Uptime counts from when the program started, not from when the first console request
// came.
const auto bootTime = std::chrono::steady_clock::now();

constexpr auto kEventEvery = std::chrono::seconds(2);
constexpr auto kPingEvery = std::chrono::seconds(25);
// One limit for a whole snapshot: the status, scope and listing calls share the context made from
// it.
constexpr auto kSnapshotLimit = std::chrono::seconds(5);

// Events per second. The zero defaults are what a snapshot reports when there is no earlier sample
// to compare with.
struct rates {
  double publish = 0, deliver = 0, ack = 0, redeliver = 0;
};

struct counts {
  std::int64_t vhosts = 0, topics = 0, subscriptions = 0, users = 0;
};

// Only formats what it is given, apart from the clock, memory, task and version figures it reads
// itself. Durability is left blank while the engine status is not OK.
json::object snapshotJSON(const Server& s, const store::Status& st, const counts& c, const broker::QueueStats& q,
                          const rates& rt) {
  // Whole seconds, rounded down: 59.9 s shows as 59. The steady clock keeps uptime unaffected by
  // changes to the system time.
  std::int64_t uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - bootTime).count();
  memFigures mem = readMemory();
  return json::object{
      {"now_ms", nowMillis()},
      {"version", s.Version},
      {"uptime_s", uptime},
      {"engine",
       json::object{{"addr", st.EngineAddr},
                    {"anchor", st.Anchor},
                    {"ok", st.OK},
                    {"durability", st.OK ? st.Durability : std::string()},
                    {"version", s.Store->EngineVersion()}}},
      {"counts", json::object{{"vhosts", c.vhosts},
                              {"topics", c.topics},
                              {"subscriptions", c.subscriptions},
                              {"users", c.users}}},
      {"runtime", json::object{{"goroutines", liveTasks()}, {"mem_sys", mem.sys}, {"mem_heap", mem.heap}}},
      {"rates", json::object{{"publish_s", rt.publish},
                             {"deliver_s", rt.deliver},
                             {"ack_s", rt.ack},
                             {"redeliver_s", rt.redeliver}}},
      {"queued", json::object{{"ready", q.Ready}, {"in_flight", q.InFlight}, {"total", q.Ready + q.InFlight}}},
  };
}

// Without a broker the sessions array is still present but empty, while the stats and queue keys
// are absent, so readers must allow for that.
json::object diagJSON(const Server& s) {
  json::array sessions;
  if (s.Broker) {
    for (const auto& i : s.Broker->Sessions()) sessions.push_back(broker::ToJSON(i));
  }
  json::object o{{"sessions", std::move(sessions)},
                 {"goroutines", liveTasks()},
                 {"heap_bytes", readMemory().heap},
                 {"now_ms", nowMillis()}};
  if (s.Broker) {
    o["stats"] = broker::ToJSON(s.Broker->Stats());
    o["queue"] = broker::ToJSON(s.Broker->Queue());
  }
  return o;
}

http::Headers streamHeaders() { return {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}}; }

// Shared by the single overview request and the live stream. The vhost, topic and subscription
// counts follow the caller's scope; if the scope can't be read, all four counts stay zero and the
// snapshot is still returned.
asio::awaitable<json::object> snapshot(const Server& s, const http::Request& r, const rates& rt) {
  auto ctx = callCtx(r, kSnapshotLimit);
  store::Status st = co_await s.Store->Status(ctx);
  std::int64_t vhosts = 0, topics = 0, subs = 0, users = 0;
  auto scope = co_await scopeOf(s, r, ctx);
  // A caller with full scope gets the totals the status call already brought, which saves the
  // three listings below.
  if (scope && scope->all) {
    vhosts = st.VHosts;
    topics = st.Topics;
    subs = st.Subscriptions;
    users = st.Users;
  } else if (scope) {
    // For a limited scope the rows are listed and counted one by one. A listing that fails leaves
    // its own count at zero without stopping the others, and the user count stays zero.
    if (auto vs = co_await s.Store->ListVhosts(ctx)) {
      for (const auto& v : *vs) vhosts += scope->can(v.Name) ? 1 : 0;
    }
    if (auto ts = co_await s.Store->ListTopics(ctx, "")) {
      for (const auto& t : *ts) topics += scope->can(t.Vhost) ? 1 : 0;
    }
    if (auto ss = co_await s.Store->ListSubs(ctx, "")) {
      for (const auto& x : *ss) subs += scope->can(x.Vhost) ? 1 : 0;
    }
  }
  broker::QueueStats q;
  if (s.Broker) q = s.Broker->Queue();
  co_return snapshotJSON(s, st, counts{vhosts, topics, subs, users}, q, rt);
}

asio::awaitable<void> overview(Shared s, http::Request& r) {
  // A single request has no earlier sample, so its rates are all zero; only the stream reports
  // real ones.
  json::object snap = co_await snapshot(*s, r, rates{});
  co_await writeJSON(r, snap);
}

// One stream's previous sample of the broker's counters; rates cover the time since it.
struct sample {
  broker::Stats stats;
  std::chrono::steady_clock::time_point at;
};

// Sends one event and moves prev on to the counters just read. With 50 more messages published
// over 2.5 s, the publish rate is 20. The returned failure is how stream learns that the client
// has gone.
asio::awaitable<base::Result<void>> sendOverview(const Server& s, http::Request& r, std::optional<sample>& prev) {
  rates rt;
  if (s.Broker && prev) {
    sample cur{s.Broker->Stats(), std::chrono::steady_clock::now()};
    double dt = std::chrono::duration<double>(cur.at - prev->at).count();
    // Two readings at the same clock instant would divide by zero; the rates then stay at zero.
    if (dt > 0) {
      rt.publish = static_cast<double>(cur.stats.Published - prev->stats.Published) / dt;
      rt.deliver = static_cast<double>(cur.stats.Delivered - prev->stats.Delivered) / dt;
      rt.ack = static_cast<double>(cur.stats.Acked - prev->stats.Acked) / dt;
      rt.redeliver = static_cast<double>(cur.stats.Redelivered - prev->stats.Redelivered) / dt;
    }
    // Replaced before the snapshot is awaited, so the time spent building and sending this event
    // counts towards the next interval.
    prev = cur;
  }
  json::object snap = co_await snapshot(s, r, rt);
  // The empty line at the end is what completes an event in the event stream format.
  std::string ev = "event: overview\ndata: " + base::Marshal(snap) + "\n\n";
  co_return co_await r.WriteChunk(ev);
}

asio::awaitable<void> stream(Shared s, http::Request& r) {
  if (r.Method() == "HEAD") {
    // The router answers HEAD with GET routes; a stream's head carries no events.
    // Named, not a braced temporary inside co_await: g++ 12 destroys such a temporary twice.
    http::Response head{200, streamHeaders(), {}};
    co_await r.Respond(std::move(head));
    co_return;
  }
  auto started = co_await r.StartStream(200, streamHeaders());
  if (!started) co_return;
  auto hello = co_await r.WriteChunk(": connected\n\n");
  if (!hello) co_return;
  std::optional<sample> prev;
  // sendOverview refreshes prev only when it is already set, so without this first reading the
  // rates would stay zero for the whole stream.
  if (s->Broker) prev = sample{s->Broker->Stats(), std::chrono::steady_clock::now()};
  auto first = co_await sendOverview(*s, r, prev);
  if (!first) co_return;

  // One timer serves both periods: it always sleeps until the nearer of the next event and
  // the next keep-alive comment. A client that leaves is noticed by the next failed write
  // (or sooner, should the request's context end).
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto now = std::chrono::steady_clock::now();
  // Both periods start after the first event has gone out, so the second event follows about two
  // seconds later.
  auto nextEvent = now + kEventEvery, nextPing = now + kPingEvery;
  for (;;) {
    timer.expires_at(std::min(nextEvent, nextPing));
    // Ends early with a failure when the request's context ends, which closes the stream without
    // waiting for the next tick.
    auto waited = co_await base::Await(r.Context(), timer.async_wait(asio::use_awaitable));
    if (!waited) co_return;
    now = std::chrono::steady_clock::now();
    // The next ping moves on in whole periods until it lies in the future: if it was due at 25 s
    // and the loop wakes at 60 s, one ping is sent and the next is due at 75 s.
    if (now >= nextPing) {
      // A failure here is left for the next event to notice.
      co_await r.WriteChunk(": ping\n\n");
      while (nextPing <= now) nextPing += kPingEvery;
    }
    if (now >= nextEvent) {
      auto sent = co_await sendOverview(*s, r, prev);
      if (!sent) co_return;
      // A slow send skips the ticks it missed rather than bunching events together.
      while (nextEvent <= now) nextEvent += kEventEvery;
    }
  }
}

asio::awaitable<void> version(Shared s, http::Request& r) {
  json::object body = member("version", json::string(s->Version));
  body["engine_version"] = s->Store->EngineVersion();
  co_await writeJSON(r, body);
}

asio::awaitable<void> diag(Shared s, http::Request& r) { co_await writeJSON(r, diagJSON(*s)); }

}  // namespace

base::Result<void> mountOverview(const Shared& s, http::Router& mux) {
  using Route = asio::awaitable<void> (*)(Shared, http::Request&);
  // bind itself refers to the caller's s and is only used inside this function; the handler it
  // returns holds a copy, which it needs because it outlives the call.
  auto bind = [&s](Route f) -> http::Handler { return [s, f](http::Request& r) { return f(s, r); }; };
  // The version is answered without a sign-in; the overview and the stream need a signed-in user,
  // and the diagnostics an administrator.
  RAVO_TRY(mux.Handle("GET /api/version", bind(version)));
  RAVO_TRY(mux.Handle("GET /api/overview", requireAuth(s, bind(overview))));
  RAVO_TRY(mux.Handle("GET /api/stream", requireAuth(s, bind(stream))));
  RAVO_TRY(mux.Handle("GET /api/diag", requireAdmin(s, bind(diag))));
  return base::Ok();
}

}  // namespace ravo::panel
