// Crash trials with a history checker: real ravo-db and ravo-murl processes on loopback, a
// Python load (HTTP and AMQP publishers, WebSocket and AMQP consumers, chaos.py load) that
// records every answered publish, delivery and settlement, a fault schedule drawn from the
// trial's seed, a sampler of the stored subscription cursors, and the checker (chaos.py
// check) over the history and what the engine holds at the end.
//
// Scenarios, by seed % 5:
//   0 broker-kill     one ravo-db (SQLite), one broker; kill -9 of the broker, restarted
//   1 engine-restart  one ravo-db (SQLite), one broker; kill -9 or SIGTERM of the engine under
//                     open sessions, restarted
//   2 pause           one ravo-db (SQLite), two brokers; SIGSTOP of broker 0 past its lease
//                     while consumers move to broker 1, then SIGCONT: broker 0 stands down
//   3 two-brokers     one ravo-db (SQLite), two brokers; kill -9 of either broker
//   4 postgres        two ravo-db in front of one PostgreSQL, a broker on each; kill -9 of
//                     either ravo-db, now and then of a broker
// A third of the seeds also publish poison messages, which every consumer refuses; their
// trials last about 40 s longer (five deliveries with back-off, then the 16 s hold).
//
// Seeds: RAVO_CHAOS_SEED=N replays one trial; RAVO_CHAOS_SEEDS=A-B runs a range; without
// either the short run (seeds 2, 4, 5). RAVO_KEEP_TEST_DIRS keeps every trial directory
// (they are kept anyway when a trial fails).
#include "base/async.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "config/config.hpp"
#include "engine/storage/postgres/test_server.hpp"
#include "store/password.hpp"
#include "ravodb/conn.hpp"
#include "store/store.hpp"
#include "tests/support/engine_process.hpp"
#include "tests/support/pg_client.hpp"
#include "tests/support/process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace ravo {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::EngineProcess;
using testsupport::PgConn;

// The position is the value of seed % 5, so reordering or inserting a name changes what every
// recorded seed replays: seed 7 gives index 2, "pause". setUp and drive compare these names as
// strings, and trial.json carries them to the Python side.
const char* const kScenarios[] = {"broker-kill", "engine-restart", "pause", "two-brokers", "postgres"};

// Seconds on the steady clock, which wall-clock changes do not move. Every time written to
// faults.jsonl, cursors.jsonl, resumed and stored.json comes from here, so they can be compared
// with one another.
double monoNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// True once every thread of pid is stopped (or, with stopped false, none is).
bool waitStopState(pid_t pid, bool stopped) {
  // 3000 rounds of 10 ms give a limit of about 30 s.
  for (int i = 0; i < 3000; ++i) {
    bool all = true;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
      std::string stat = testsupport::ReadFile(t.path() / "stat");
      // The command name in /proc stat stands in parentheses and may itself contain ')' or spaces,
      // so the search runs from the right. The state letter is two characters on: in "12 (a) b) S
      // 1" that is the S.
      auto p = stat.rfind(')');
      if (p == std::string::npos || p + 2 >= stat.size()) continue;
      // T is a thread stopped by a signal, t one stopped by a tracer.
      bool isStopped = stat[p + 2] == 'T' || stat[p + 2] == 't';
      if (isStopped != stopped) all = false;
    }
    // Must come before the test of all: when the task directory cannot be opened the loop body
    // never runs and all is still true, so a vanished process would otherwise pass as having
    // reached the state.
    if (ec) return false;
    if (all) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Turns PostgreSQL's hex text form of bytea back into bytes: \x6d30 becomes "m0". A cell without
// the \x prefix is returned as it is, and an odd last digit is dropped.
std::string hexToText(const std::string& cell) {
  if (cell.rfind("\\x", 0) != 0) return cell;
  std::string out;
  for (std::size_t i = 2; i + 1 < cell.size(); i += 2) out.push_back(static_cast<char>(std::stoi(cell.substr(i, 2), nullptr, 16)));
  return out;
}

// A broker process with its ports, config path and log path. They are set once in setUp and
// outlive a kill, so a restarted broker listens where the clients already look for it.
struct brokerProc {
  ChildProcess proc;
  std::uint16_t http = 0, amqp = 0;
  std::string config, log;

  // Used for the first start and again after a kill. Success means both the HTTP and the AMQP port
  // accept connections; it waits about 30 s (600 × 50 ms) for that.
  base::Result<void> start() {
    auto r = proc.Start({RAVO_MURL_BIN, "-config", config}, log);
    if (!r) return r;
    for (int i = 0; i < 600; ++i) {
      if (testsupport::AcceptsOnLoopback(http) && testsupport::AcceptsOnLoopback(amqp)) return base::Ok();
      // A process that died at startup ends the wait at once, and the error then carries the start
      // of its log.
      if (proc.Exited()) break;
      std::this_thread::sleep_for(50ms);
    }
    return base::Errorf("ravo-murl did not come up: %s", testsupport::ReadFile(log).substr(0, 2000));
  }
};

// One seeded trial. It talks to the Python load and checker through files in dir_: trial.json goes
// out first, the marker files "ready" and "published" steer drive, and faults.jsonl, resumed,
// cursors.jsonl and stored.json hold what happened. An object serves a single run, since
// stopSampler_ is never set back to false.
class trial {
 public:
  // All random choices come from rng_, so a seed fixes the sequence of draws. How many are used
  // still depends on timing, because drive keeps injecting faults until publishing ends.
  explicit trial(unsigned seed) : seed_(seed), rng_(seed * 2654435761u + 17u), scenario_(kScenarios[seed % 5]) {}

  // Runs the trial; the checker's output, and whether it passed.
  bool run(std::string& report) {
    // mkdtemp replaces the X characters in place, so tmpl must be a writable string and holds the
    // real path afterwards.
    std::string tmpl = (fs::temp_directory_path() / ("ravo-chaos-" + std::to_string(seed_) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return fail(report, "mkdtemp");
    dir_ = tmpl;
    rt_ = std::make_unique<base::Runtime>(2);
    rt_->Start();
    // The chain stops at the first stage that fails, but teardown runs either way, and before the
    // directory is removed, because the child processes have their logs in it.
    bool ok = setUp(report) && drive(report) && dump(report) && check(report);
    teardown();
    if (ok && !std::getenv("RAVO_KEEP_TEST_DIRS")) fs::remove_all(dir_);
    else report += "\ntrial directory kept: " + dir_.string();
    return ok;
  }

 private:
  // Runs the coroutine on the runtime's strand and blocks the calling thread for its result, so it
  // must not be called from that strand. An exception in the coroutine is rethrown here.
  template <typename T>
  T await(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(rt_->Strand(), std::move(a), boost::asio::use_future).get();
  }

  bool fail(std::string& report, const std::string& why) {
    report += why;
    return false;
  }

  // Each call advances rng_, so adding, removing or reordering draws changes everything a seed
  // does after that point.
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // Order matters: engines first, then the installed store with its token and topic, then the
  // brokers whose configs point at the running engines, and trial.json last because it lists the
  // brokers' ports.
  bool setUp(std::string& report) {
    int engines = 1, brokers = 1;
    if (scenario_ == "pause" || scenario_ == "two-brokers") brokers = 2;
    if (scenario_ == "postgres") engines = brokers = 2;
    testsupport::EngineOptions eo;
    if (scenario_ == "postgres") {
      std::string why;
      auto* server = engine::storage::postgres::TestServer::Get(&why);
      if (server == nullptr) return fail(report, "PostgreSQL: " + why);
      // Both engines are built from this same eo, so they share the one database.
      eo.pg = server->NewDatabase();
    }
    for (int i = 0; i < engines; ++i) {
      dbs_.push_back(std::make_unique<EngineProcess>(eo));
      if (auto r = dbs_.back()->Start(); !r) return fail(report, "engine: " + r.error().message() + dbs_.back()->Log());
    }
    engineCfg_.Addr = dbs_[0]->Addr();
    engineCfg_.User = dbs_[0]->user();
    engineCfg_.Pass = dbs_[0]->password();
    engineCfg_.DB = "chaos";
    auto hash = store::HashPasswordBlocking("chaos-admin");
    if (!hash) return fail(report, "hash");
    auto ctx = base::Ctx::Background().WithTimeout(30s);
    if (auto r = await(store::Install(ctx, "admin", *hash, {{"admin_username", "admin"}}, engineCfg_)); !r)
      return fail(report, "install: " + r.error().message());
    auto st = await(store::Open(ctx, engineCfg_));
    if (!st) return fail(report, "open: " + st.error().message());
    auto tok = await((*st)->CreateToken(ctx, "chaos", true, {}));
    auto topic = await((*st)->CreateTopic(ctx, "main", "orders", 3, ""));
    // The topic tables live in the vhost's own database, not in engineCfg_.DB; dump needs this
    // name to find them.
    auto vcfg = await((*st)->VhostClientConfig(ctx, "main"));
    (*st)->Close();
    // The three results are checked only after Close, so the store is closed on failure too.
    if (!tok || !topic || !vcfg) return fail(report, "token, topic or vhost settings");
    token_ = tok->Text;
    vhostDB_ = vcfg->DB;

    for (int i = 0; i < brokers; ++i) {
      auto b = std::make_unique<brokerProc>();
      b->http = testsupport::FreeLoopbackPort();
      b->amqp = testsupport::FreeLoopbackPort();
      config::Config cfg;
      cfg.Listen = "127.0.0.1:" + std::to_string(b->http);
      cfg.AMQPListen = "127.0.0.1:" + std::to_string(b->amqp);
      cfg.Engine = engineCfg_;
      // Brokers are spread over the engines by index: with one engine both use engine 0, with two,
      // broker 1 uses engine 1.
      const auto& db = *dbs_[static_cast<std::size_t>(i) % dbs_.size()];
      cfg.Engine.Addr = db.Addr();
      cfg.Engine.User = db.user();
      cfg.Engine.Pass = db.password();
      b->config = (dir_ / ("murl" + std::to_string(i) + ".json")).string();
      b->log = (dir_ / ("murl" + std::to_string(i) + ".log")).string();
      if (auto r = config::Save(b->config, cfg); !r) return fail(report, "config: " + r.error().message());
      if (auto r = b->start(); !r) return fail(report, r.error().message());
      brokers_.push_back(std::move(b));
    }

    // Seeds 0 to 4 and 15 to 19 get one or two poison messages, seeds 5 to 14 none. pick is drawn
    // only when there is poison, which shifts the later draws.
    poison_ = (seed_ / 5) % 3 == 0 ? 1 + pick(2) : 0;
    seconds_ = 5 + pick(4);
    json::object t;
    t["seed"] = seed_;
    t["scenario"] = scenario_;
    t["token"] = token_;
    json::array bs;
    for (std::size_t i = 0; i < brokers_.size(); ++i)
      bs.push_back(json::object{{"idx", i}, {"http", brokers_[i]->http}, {"amqp", brokers_[i]->amqp}});
    t["brokers"] = bs;
    t["seconds"] = seconds_;
    t["drain"] = poison_ ? 120 : 60;
    t["poison"] = poison_;
    t["ws_consumers"] = 2;
    t["amqp_consumers"] = 1;
    t["http_publishers"] = 2;
    t["amqp_publishers"] = 1;
    // Also true for "pause", where the broker is stopped rather than killed, and for "postgres",
    // where a broker kill is only one of the possible faults.
    t["crashes_broker"] = scenario_ != "engine-restart";
    if (scenario_ == "pause") t["sticky"] = 0;
    // The temporary stream closes at the end of this statement, so the file is complete before
    // drive starts the load.
    std::ofstream(dir_ / "trial.json") << json::serialize(t);
    return true;
  }

  // Called once a fault is over, so each line holds both its start and its end. The file is opened
  // and closed per line.
  void fault(json::object f) {
    std::ofstream(dir_ / "faults.jsonl", std::ios::app) << json::serialize(f) << "\n";
  }

  bool exists(const char* name) const { return fs::exists(dir_ / name); }

  // Sleeps up to d, returning early once the publishers are done.
  void nap(double seconds) {
    // A negative duration puts the deadline in the past and returns at once; drive relies on this
    // when the pause time has already gone by.
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until && !exists("published")) std::this_thread::sleep_for(20ms);
  }

  // t is taken before the signal and until after both ports accept again, so the recorded window
  // covers the whole outage.
  bool killBroker(std::size_t i, std::string& report) {
    auto& b = *brokers_[i];
    double t = monoNow();
    b.proc.Signal(SIGKILL);
    // Reaps the process, so the old broker is gone and its ports are released before the restart.
    b.proc.Wait();
    double down = uniform(0.2, 1.2);
    std::this_thread::sleep_for(std::chrono::duration<double>(down));
    if (auto r = b.start(); !r) return fail(report, "broker restart: " + r.error().message());
    fault(json::object{{"what", "kill-broker"}, {"broker", i}, {"t", t}, {"until", monoNow()}});
    return true;
  }

  // hard chooses Kill over an orderly Stop. The broker configs are not rewritten, so the engine
  // has to come back at the address they hold.
  bool restartEngine(std::size_t i, bool hard, std::string& report) {
    auto& db = *dbs_[i];
    double t = monoNow();
    if (hard) db.Kill();
    else db.Stop();
    std::this_thread::sleep_for(std::chrono::duration<double>(uniform(0.2, 1.5)));
    if (auto r = db.Start(); !r) return fail(report, "engine restart: " + r.error().message() + db.Log());
    fault(json::object{{"what", hard ? "kill-engine" : "stop-engine"}, {"engine", i}, {"t", t}, {"until", monoNow()}});
    return true;
  }

  bool pauseBroker(std::size_t i, std::string& report) {
    auto& b = *brokers_[i];
    b.proc.Signal(SIGSTOP);
    // Signals take effect asynchronously. Waiting for every thread to stop before taking t, and
    // taking until before SIGCONT, keeps the recorded window inside the real pause.
    if (!waitStopState(b.proc.pid(), true)) return fail(report, "broker did not stop");
    double t = monoNow();
    // Past the 2-second lease, and long enough for the moved consumers to take over.
    std::this_thread::sleep_for(std::chrono::duration<double>(uniform(3.5, 5.5)));
    // Written before SIGCONT, so the marker exists before the broker can do anything again.
    std::ofstream(dir_ / "resumed") << monoNow() << "\n";
    double until = monoNow();
    b.proc.Signal(SIGCONT);
    if (!waitStopState(b.proc.pid(), false)) return fail(report, "broker did not resume");
    fault(json::object{{"what", "pause"}, {"broker", i}, {"t", t}, {"until", until}});
    return true;
  }

  // Samples the stored cursors of both subscriptions through any engine that answers.
  void sampler() {
    std::unique_ptr<PgConn> c;
    std::size_t which = 0;
    std::ofstream out(dir_ / "cursors.jsonl", std::ios::app);
    while (!stopSampler_) {
      std::this_thread::sleep_for(150ms);
      if (!c || !c->ok()) {
        // Each reconnect moves on to the next engine, so with two of them a killed one is passed
        // over on the following round. The sleep at the top of the loop also paces these retries.
        which = (which + 1) % dbs_.size();
        c = std::make_unique<PgConn>(dbs_[which]->ConnInfo(engineCfg_.DB, "connect_timeout=2"));
        if (!c->ok()) {
          c.reset();
          continue;
        }
      }
      auto r = c->Exec1("SELECT sub, epoch, cursor, owner FROM r_m_subs");
      if (!r.ok()) {
        c.reset();
        continue;
      }
      // Taken after the answer arrived, so a sampled cursor was stored no later than t.
      double t = monoNow();
      for (std::size_t i = 0; i < r.rows.size(); ++i) {
        out << json::serialize(json::object{{"t", t},
                                            {"sub", r.cell(i, 0)},
                                            {"epoch", std::stoll(r.cell(i, 1))},
                                            {"cursor", std::stoll(r.cell(i, 2))},
                                            {"owner", r.cell(i, 3)}})
            << "\n";
      }
      out.flush();
    }
  }

  bool drive(std::string& report) {
    if (auto r = load_.Start({"/usr/bin/python3", RAVO_CHAOS_PY, "load", dir_.string()}, (dir_ / "load.log").string());
        !r)
      return fail(report, "load: " + r.error().message());
    auto until = std::chrono::steady_clock::now() + 90s;
    while (!exists("ready") && !load_.Exited() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    // Returning is still simple here because the sampler thread does not exist yet.
    if (!exists("ready")) return fail(report, "consumers never attached:\n" + testsupport::ReadFile(dir_ / "load.log"));
    // From here to the join there must be no return: destroying a joinable std::thread ends the
    // whole test process. Failures are therefore kept in ok.
    std::thread sampling([this] { sampler(); });
    bool ok = true;
    // The max keeps the range valid for short trials: 5 seconds gives 1.0 to 1.5, 8 seconds gives
    // 1.0 to 4.0. The draw is made in every scenario, used or not.
    double pauseAt = uniform(1.0, std::max(1.5, seconds_ - 4.0));
    auto started = std::chrono::steady_clock::now();
    while (ok && !exists("published")) {
      if (scenario_ == "pause") {
        nap(pauseAt - std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        if (exists("published")) break;
        // This scenario has a single pause; afterwards it only waits for publishing to end.
        ok = pauseBroker(0, report);
        while (!exists("published")) std::this_thread::sleep_for(20ms);
        break;
      }
      nap(uniform(0.3, 1.8));
      if (exists("published")) break;
      // In "engine-restart" two of three restarts are hard kills. In "postgres" one fault in four
      // hits a broker, the others kill one of the two engines.
      if (scenario_ == "broker-kill") ok = killBroker(0, report);
      else if (scenario_ == "engine-restart") ok = restartEngine(0, pick(3) != 0, report);
      else if (scenario_ == "two-brokers") ok = killBroker(static_cast<std::size_t>(pick(2)), report);
      else if (pick(4) == 0) ok = killBroker(static_cast<std::size_t>(pick(2)), report);
      else ok = restartEngine(static_cast<std::size_t>(pick(2)), true, report);
    }
    // The load drains (bounded by its own limit), then exits.
    until = std::chrono::steady_clock::now() + 240s;
    while (!load_.Exited() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    stopSampler_ = true;
    sampling.join();
    if (!load_.Exited()) {
      load_.Signal(SIGKILL);
      load_.Wait();
      return fail(report, "load did not finish:\n" + testsupport::ReadFile(dir_ / "load.log"));
    }
    // The failed fault has already put its reason in the report; the load was still waited for, so
    // nothing is left running against the trial directory.
    if (!ok) return false;
    // A missing exit status counts as a failure.
    if (load_.ExitStatus().value_or(1) != 0) return fail(report, "load failed:\n" + testsupport::ReadFile(dir_ / "load.log"));
    return true;
  }

  // What the engine holds at the end: the topic's rows and both dead-letter topics.
  bool dump(std::string& report) {
    PgConn c(dbs_[0]->ConnInfo(vhostDB_));
    if (!c.ok()) return fail(report, "dump: " + c.error());
    json::object stored;
    stored["t"] = monoNow();
    // Appends a table's rows to rows and returns its current epoch, or -1 with rows untouched when
    // either query fails. fourth names the last column to read.
    auto readTable = [&](const std::string& table, const char* fourth, json::array& rows) -> std::int64_t {
      auto sync = c.Exec1("SHOW SYNC FROM " + table);
      if (!sync.ok()) return -1;
      std::string epoch = sync.cell(0, 1);
      // Only rows of the epoch just reported by SHOW SYNC are kept.
      auto r = c.Exec1(std::string("SELECT r_seq, r_epoch, idem_key, ") + fourth + " FROM " + table + " WHERE r_epoch = " +
                       epoch + " AND r_seq > 0 LIMIT 10000000");
      if (!r.ok()) return -1;
      for (std::size_t i = 0; i < r.rows.size(); ++i) {
        std::string v = r.cell(i, 3);
        if (std::string(fourth) == "body") v = hexToText(v);
        rows.push_back(json::array{std::stoll(r.cell(i, 0)), std::stoll(r.cell(i, 1)), r.cell(i, 2), v});
      }
      return std::stoll(epoch);
    };
    json::array rows;
    auto epoch = readTable("q_orders", "body", rows);
    if (epoch < 0) return fail(report, "dump of q_orders failed");
    stored["epoch"] = epoch;
    stored["rows"] = rows;
    json::object dlq;
    for (const char* sub : {"ws", "amqp"}) {
      // A failed read is ignored and leaves an empty list for that subscription.
      json::array d;
      (void)readTable(std::string("q_orders__") + sub + "__dlq", "headers", d);
      dlq[sub] = d;
    }
    stored["dlq"] = dlq;
    std::ofstream(dir_ / "stored.json") << json::serialize(stored);
    return true;
  }

  // The checker's exit code alone decides the trial; both its output streams go into the report.
  bool check(std::string& report) {
    auto out = testsupport::RunProcess({"/usr/bin/python3", RAVO_CHAOS_PY, "check", dir_.string()});
    if (!out) return fail(report, "checker: " + out.error().message());
    report += out->out + out->err;
    return out->exitCode == 0;
  }

  // Also runs after a setUp that failed halfway, hence the Running checks. Clients go first, then
  // brokers, then engines, the reverse of the start order.
  void teardown() {
    if (load_.Running() && !load_.Exited()) {
      load_.Signal(SIGKILL);
      load_.Wait();
    }
    for (auto& b : brokers_) {
      if (b->proc.Running() && !b->proc.Exited()) {
        b->proc.Signal(SIGCONT);
        b->proc.Signal(SIGKILL);
        b->proc.Wait();
      }
    }
    brokers_.clear();
    dbs_.clear();
    rt_.reset();
  }

  unsigned seed_;
  std::mt19937 rng_;
  std::string scenario_;
  fs::path dir_;
  std::unique_ptr<base::Runtime> rt_;
  std::vector<std::unique_ptr<EngineProcess>> dbs_;
  std::vector<std::unique_ptr<brokerProc>> brokers_;
  // Points at engine 0 and at the store's own database; each broker gets a copy with its own
  // engine's address and credentials.
  config::Engine engineCfg_;
  std::string token_, vhostDB_;
  int poison_ = 0;
  double seconds_ = 6;
  ChildProcess load_;
  // Set by drive and read by the sampler thread, hence atomic.
  std::atomic<bool> stopSampler_{false};
};

// A single seed wins over a range. "7-9" gives 7, 8 and 9, since strtoul stops at the dash; "7"
// gives just 7, and a reversed range gives no seeds.
std::vector<unsigned> seeds() {
  if (const char* one = std::getenv("RAVO_CHAOS_SEED"); one && *one) return {static_cast<unsigned>(std::strtoul(one, nullptr, 10))};
  std::vector<unsigned> out;
  if (const char* range = std::getenv("RAVO_CHAOS_SEEDS"); range && *range) {
    std::string s(range);
    auto dash = s.find('-');
    unsigned a = static_cast<unsigned>(std::strtoul(s.c_str(), nullptr, 10));
    unsigned b = dash == std::string::npos ? a : static_cast<unsigned>(std::strtoul(s.c_str() + dash + 1, nullptr, 10));
    for (unsigned i = a; i <= b; ++i) out.push_back(i);
    return out;
  }
  // The short run: a paused broker, a PostgreSQL pair and a killed broker, no poison.
  return {2, 4, 5};
}

TEST(Chaos, SeededCrashTrials) {
  int failed = 0;
  for (unsigned seed : seeds()) {
    std::string report;
    // Every seed gets a fresh trial, and a failure is recorded without stopping the loop, so one
    // run reports all failing seeds.
    trial t(seed);
    bool ok = t.run(report);
    std::cout << report << std::endl;
    if (!ok) {
      ++failed;
      ADD_FAILURE() << "seed " << seed << " (" << kScenarios[seed % 5] << "); replay with RAVO_CHAOS_SEED=" << seed
                    << "\n" << report;
    }
  }
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace ravo
