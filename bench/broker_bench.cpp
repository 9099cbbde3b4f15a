// Broker throughput against a real ravo-db, all in-process:
//   - the engine's own rate for 256-row synced batch inserts (the ceiling for publishing),
//   - publish msgs/s and latency with 1, 16 and 256 concurrent publishers (1 KiB bodies),
//     for both writer batching policies (linger up to 5 ms, group commit),
//   - consume msgs/s for one session with 1 and 4 workers granting 1024 credits and acking
//     each delivery at once, over a feed that is already stored.
//
//   broker_bench [--seconds 3] [--consume 50000]
//
// The engine binary is found through $RAVO_BUILD_DIR (default: this build's directory).
#include "base/async.hpp"
#include "base/format.hpp"
#include "broker/broker.hpp"
#include "config/config.hpp"
#include "ravodb/ravodb.hpp"
#include "store/store.hpp"
#include "tests/support/engine_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace ravo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Measures the engine directly and then the broker on top of it, so the broker's figures can be
// read against a ceiling. The main thread drives everything: it blocks on single operations
// through run, or spawns coroutines on the runtime and polls an atomic counter until they finish.
// The order matters: the store is installed before it is opened, topics are created before use,
// and the feed is filled completely before it is read, because its highest sequence number tells
// the readers where to stop. This pointer is set at the start of main, before the first run.
base::Runtime* rt;

template <typename T>
T run(asio::awaitable<T> op) {
  return asio::co_spawn(rt->Strand(), std::move(op), asio::use_future).get();
}

// Built anew for each call, so the 60 seconds limit one operation and not the whole benchmark.
base::Ctx ctx() { return base::Ctx::Background().WithTimeout(60s); }

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void die(const std::string& what, const base::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.message().c_str());
  std::exit(1);
}

const std::string kBody(1024, 'b');

// 256-row synced inserts on one connection, back to back: rows per second.
double engineBatchRate(const ravodb::Config& cfg, const std::string& table, Clock::duration dur) {
  auto conn = run(ravodb::Connect(ctx(), cfg));
  if (!conn) die("connect", conn.error());
  long rows = 0;
  const auto t0 = Clock::now();
  // Time is checked between batches, so the last one may run past dur; the rate divides by the
  // time really taken.
  while (Clock::now() - t0 < dur) {
    auto ins = ravodb::NewInsert(table, {"entity", "ts", "subject", "headers", "body", "idem_key"});
    for (int i = 0; i < 256; ++i) {
      (void)ins->Row({ravodb::Text("m"), std::int64_t{1}, std::string("s"), std::string(""), ravodb::Bytes{kBody},
                      std::string("")});
    }
    auto st = run((*conn)->InsertSynced(ctx(), *ins));
    if (!st) die("insert", st.error());
    rows += 256;
  }
  double rate = static_cast<double>(rows) / secs(Clock::now() - t0);
  (*conn)->Close();
  return rate;
}

// Reading a stored feed in pages of 500 on one connection: rows per second (the ceiling for
// consuming).
double engineFeedRate(const ravodb::Config& cfg, const std::string& table, std::int64_t lastSeq) {
  auto conn = run(ravodb::Connect(ctx(), cfg));
  if (!conn) die("connect", conn.error());
  const auto t0 = Clock::now();
  auto feed = run((*conn)->OpenFeed(ctx(), table, 0, 0, {"subject", "headers", "body", "idem_key"}));
  if (!feed) die("feed", feed.error());
  long rows = 0;
  while (feed->Cursor() < lastSeq) {
    auto r = run(feed->Next(ctx(), 500));
    if (!r) die("next", r.error());
    // An empty page ends the read even if the cursor is still short of lastSeq, so the loop can't
    // spin at the end of the feed.
    if (r->empty()) break;
    rows += static_cast<long>(r->size());
  }
  double rate = static_cast<double>(rows) / secs(Clock::now() - t0);
  (*conn)->Close();
  return rate;
}

struct pubFigures {
  double rate = 0;
  double p50ms = 0, p99ms = 0;
};

// publishers coroutines, each publishing one message after another for dur.
pubFigures publishRate(broker::Broker& br, const std::string& topic, int publishers, Clock::duration dur) {
  // Guards lat. The coroutines hold references to this function's locals, so it must not return
  // before left reaches 0.
  std::mutex mu;
  std::vector<double> lat;
  std::atomic<long> done{0};
  std::atomic<int> left{publishers};
  const auto t0 = Clock::now();
  for (int p = 0; p < publishers; ++p) {
    base::Spawn(
        rt->Strand(),
        [](broker::Broker& br, std::string topic, Clock::time_point t0, Clock::duration dur, std::mutex& mu,
           std::vector<double>& lat, std::atomic<long>& done, std::atomic<int>& left) -> asio::awaitable<void> {
          // Samples are collected per publisher and merged once at the end, so the lock isn't
          // taken for each message. It is never held across a co_await.
          std::vector<double> mine;
          while (Clock::now() - t0 < dur) {
            broker::Msg m;
            m.Body = kBody;
            auto s = Clock::now();
            auto r = co_await br.Publish(ctx(), "main", topic, m);
            if (!r) die("publish", r.error());
            mine.push_back(secs(Clock::now() - s) * 1000);
            done++;
          }
          {
            std::lock_guard lk(mu);
            lat.insert(lat.end(), mine.begin(), mine.end());
          }
          // The last use of the shared references; once the count is 0 the waiting function may
          // return and destroy them.
          left--;
        }(br, topic, t0, dur, mu, lat, done, left),
        "bench publisher");
  }
  while (left.load() > 0) std::this_thread::sleep_for(5ms);
  pubFigures f;
  f.rate = static_cast<double>(done.load()) / secs(Clock::now() - t0);
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    // With 200 samples this is index 100, and p99 below is index 198.
    f.p50ms = lat[lat.size() / 2];
    f.p99ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  }
  return f;
}

// One session over n stored messages: workers grant 1024 and ack every delivery at once.
double consumeRate(broker::Broker& br, const std::string& topic, const std::string& sub, int workers,
                   std::int64_t lastSeq) {
  // The send callback has to be handed to Attach before Attach can answer with the session, so it
  // reaches the session through this holder, which is filled afterwards.
  struct holder {
    std::mutex mu;
    std::shared_ptr<broker::Session> s;
  };
  auto h = std::make_shared<holder>();
  auto send = [h](const broker::Msg& m, int attempt, const std::string& wid) -> asio::awaitable<base::Result<void>> {
    std::shared_ptr<broker::Session> s;
    {
      // Copies the pointer under the lock and acks outside it, so the lock is not held during a
      // call into the session.
      std::lock_guard lk(h->mu);
      s = h->s;
    }
    if (s) s->Ack(wid, m.Seq, attempt);
    co_return base::Ok();
  };
  const auto t0 = Clock::now();
  std::shared_ptr<broker::Session> s;
  for (int w = 0; w < workers; ++w) {
    auto r = run(br.Attach(ctx(), "main", topic, sub, true, "earliest", "", "w" + std::to_string(w), send, nullptr));
    if (!r) die("attach", r.error());
    // Each Attach names the same topic and subscription; the session from the last one is used for
    // all workers below.
    s = *r;
    {
      std::lock_guard lk(h->mu);
      h->s = s;
    }
  }
  // Credit is granted only after all workers are attached and the holder is set, so the callback
  // has a session to ack on. The names must match those given to Attach.
  for (int w = 0; w < workers; ++w) s->Credit("w" + std::to_string(w), 1024);
  while (s->Info().Cursor < lastSeq) std::this_thread::sleep_for(1ms);
  // Takes lastSeq as the number of messages, which relies on the topic's sequence numbers running
  // from 1 without gaps.
  double rate = static_cast<double>(lastSeq) / secs(Clock::now() - t0);
  for (int w = 0; w < workers; ++w) s->RemoveWorker("w" + std::to_string(w));
  (void)run(s->WaitDone(ctx()));
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  long consumeN = 50000;
  bool publish = true;
  // Looked for separately because this flag takes no value, unlike the pairs read below.
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--consume-only")) publish = false;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--consume")) consumeN = std::atol(argv[i + 1]);
  }
  // Set before the engine process starts, since the binary is found through this variable; a value
  // from the caller wins.
  if (!std::getenv("RAVO_BUILD_DIR")) setenv("RAVO_BUILD_DIR", RAVO_BUILD_DIR_DEFAULT, 1);
  base::SetDefaultLogger(std::make_shared<base::Logger>(static_cast<int>(base::Level::Error)));
  rt = new base::Runtime(2);
  rt->Start();
  const auto dur = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

  testsupport::EngineProcess db;
  if (auto r = db.Start(); !r) die("engine", r.error());
  config::Engine eng;
  eng.Addr = db.Addr();
  eng.User = db.user();
  eng.Pass = db.password();
  eng.DB = "main";
  if (auto r = run(store::Install(ctx(), "admin", "x", {}, eng)); !r) die("install", r.error());
  auto st = run(store::Open(ctx(), eng));
  if (!st) die("open", st.error());
  // Creates the topic and hands its name back, so a call can stand where the name is needed.
  auto topic = [&](const std::string& name) {
    if (auto r = run((*st)->CreateTopic(ctx(), "main", name, 0, "")); !r) die("topic", r.error());
    return name;
  };
  auto cfg = run((*st)->VhostClientConfig(ctx(), "main"));
  if (!cfg) die("config", cfg.error());

  auto raw = topic("rawinsert");
  // The raw inserts go straight to the table behind a topic of their own, so their rows don't mix
  // with the broker's. With --consume-only the step is skipped and 1 is a mere placeholder.
  const double engineRate = !publish ? 1 : engineBatchRate(*cfg, "q_" + raw, dur);
  if (publish) std::printf("engine 256-row synced batch insert, 1 KiB rows: %.0f rows/s\n", engineRate);

  if (publish) std::printf("%-13s %10s %12s %10s %10s %12s\n", "policy", "publishers", "msgs/s", "p50 ms", "p99 ms", "x engine");
  int n = 0;
  for (auto policy : {broker::BatchPolicy::Linger, broker::BatchPolicy::GroupCommit}) {
    if (!publish) break;
    broker::Options opts;
    opts.batchPolicy = policy;
    auto br = broker::Broker::New(*st, base::DefaultLogger(), rt->Executor(), opts);
    for (int pubs : {1, 16, 256}) {
      // Each combination gets a fresh topic, pub0 to pub5 for two policies and three publisher
      // counts, so no case starts on rows left by another.
      auto t = topic("pub" + std::to_string(n++));
      auto f = publishRate(*br, t, pubs, dur);
      // The last column is the share of the engine's rate: 50000 msgs/s against 100000 rows/s
      // prints 0.50.
      std::printf("%-13s %10d %12.0f %10.2f %10.2f %12.2f\n",
                  policy == broker::BatchPolicy::Linger ? "linger 5ms" : "group commit", pubs, f.rate, f.p50ms,
                  f.p99ms, f.rate / engineRate);
    }
  }

  // A stored feed of consumeN messages, landed by 256 publishers.
  broker::Options opts;
  auto br = broker::Broker::New(*st, base::DefaultLogger(), rt->Executor(), opts);
  auto feed = topic("feed");
  {
    std::atomic<long> next{0};
    std::atomic<int> left{256};
    std::atomic<std::int64_t> last{0};
    for (int p = 0; p < 256; ++p) {
      base::Spawn(
          rt->Strand(),
          [](broker::Broker& br, std::string t, long total, std::atomic<long>& next, std::atomic<int>& left,
             std::atomic<std::int64_t>& last) -> asio::awaitable<void> {
            // next hands out tickets, so exactly total messages are published however the work
            // spreads. With 50000, tickets 0 to 49999 publish, and each of the 256 coroutines
            // stops on a higher one.
            while (next++ < total) {
              broker::Msg m;
              m.Body = kBody;
              auto r = co_await br.Publish(ctx(), "main", t, m);
              if (!r) die("publish", r.error());
              // Keeps the highest sequence number seen, as publishes may finish in any order:
              // after 5, a late 3 changes nothing. A failed exchange reloads seen, so the
              // comparison is repeated against the current value.
              std::int64_t seen = last.load();
              while (r->Seq > seen && !last.compare_exchange_weak(seen, r->Seq)) {
              }
            }
            left--;
          }(*br, feed, consumeN, next, left, last),
          "bench filler");
    }
    while (left.load() > 0) std::this_thread::sleep_for(5ms);
    std::printf("engine feed read, pages of 500, 1 KiB rows: %.0f rows/s\n",
                engineFeedRate(*cfg, "q_" + feed, last.load()));
    for (int workers : {1, 4}) {
      // A subscription name per worker count, c1 and c4, so the second case reads the feed from
      // the start and not from where the first left off.
      double rate = consumeRate(*br, feed, "c" + std::to_string(workers), workers, last.load());
      std::printf("consume, one session, %d worker(s), 1024 credits, ack at once: %.0f msgs/s\n", workers, rate);
    }
  }
  // The broker is let go while the engine is still running.
  br.reset();
  // _Exit neither flushes stdio nor runs destructors, so output is flushed and the engine stopped
  // by hand.
  std::fflush(stdout);
  db.Stop();
  // Skips tearing down the runtime under tasks that may still be parked on timers.
  std::_Exit(0);
}
