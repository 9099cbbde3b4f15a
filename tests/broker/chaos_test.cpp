// At-least-once under chaos: workers that randomly ack, nack, let deliveries expire,
// disconnect and come back, while messages are being published, the engine stalls now and
// then (every feed read, checkpoint and dead-letter copy waits) and, in some runs, the topic's
// table is re-created (a new sync epoch: the session starts a new era). In the end every
// message of the last era was acknowledged or sits in the dead-letter topic after 5
// deliveries, and the stored cursor covers all of them.
//
// CI runs one seed. RAVO_CHAOS_SEEDS=N runs N seeds from RAVO_CHAOS_FIRST_SEED (default 1).
#include "base/json.hpp"
#include "ravodb/ravodb.hpp"
#include "tests/broker/fixture.hpp"

#include <boost/json.hpp>

#include <cstdlib>
#include <random>
#include <set>

namespace ravo::broker::testing {
namespace {

// Messages are told apart by their bodies: a new era numbers its seqs afresh.
class chaos {
 public:
  chaos(std::shared_ptr<Broker> br, std::string topic, unsigned seed)
      : br_(std::move(br)), topic_(std::move(topic)), rng_(seed) {}

  // Attaches a new worker; false when the attach failed (retried by the caller).
  bool connect() {
    std::string id;
    {
      std::lock_guard lk(mu_);
      id = "w" + std::to_string(nextID_++);
    }
    auto self = this;
    SendFunc send = [self, id](const Msg& m, int attempt, const std::string&) -> asio::awaitable<base::Result<void>> {
      self->onDelivery(id, m, attempt);
      co_return base::Ok();
    };
    // The session dropped the worker (an era reset): the client's connection ends and it
    // reports its removal, as a WebSocket read loop would.
    CloseFunc close = [self, id] {
      std::shared_ptr<Session> s;
      {
        std::lock_guard lk(self->mu_);
        auto it = self->live_.find(id);
        if (it == self->live_.end()) return;
        s = it->second;
        self->live_.erase(it);
      }
      s->RemoveWorker(id);
    };
    auto s = run(br_->Attach(ctx(), "main", topic_, "s", true, "earliest", "", id, send, close));
    if (!s) return false;
    {
      std::lock_guard lk(mu_);
      live_[id] = *s;
    }
    (*s)->Credit(id, 20);
    return true;
  }

  void disconnectOne() {
    std::shared_ptr<Session> s;
    std::string id;
    {
      std::lock_guard lk(mu_);
      if (live_.empty()) return;
      auto it = live_.begin();
      std::advance(it, std::uniform_int_distribution<std::size_t>(0, live_.size() - 1)(rng_));
      id = it->first;
      s = it->second;
      live_.erase(it);
    }
    s->RemoveWorker(id);
  }

  std::size_t liveCount() {
    std::lock_guard lk(mu_);
    return live_.size();
  }

  void calm() {
    std::lock_guard lk(mu_);
    calm_ = true;
  }

  std::set<std::string> acked() {
    std::lock_guard lk(mu_);
    return acked_;
  }

  std::shared_ptr<Session> anySession() {
    std::lock_guard lk(mu_);
    return live_.empty() ? nullptr : live_.begin()->second;
  }

  void removeAll() {
    std::map<std::string, std::shared_ptr<Session>> all;
    {
      std::lock_guard lk(mu_);
      all.swap(live_);
    }
    for (auto& [id, s] : all) s->RemoveWorker(id);
  }

 private:
  void onDelivery(const std::string& id, const Msg& m, int attempt) {
    std::shared_ptr<Session> s;
    int action;
    {
      std::lock_guard lk(mu_);
      auto it = live_.find(id);
      if (it == live_.end()) return;  // delivered to a worker just being removed
      s = it->second;
      action = calm_ ? 0 : std::uniform_int_distribution<int>(0, 99)(rng_);
      if (action < 50) acked_.insert(m.Body);
    }
    if (action < 50) {
      s->Ack(id, m.Seq, attempt);
    } else if (action < 85) {
      s->Nack(id, m.Seq, attempt);
    } else {
      // Held: the flight expires and its credit is lost; grant it back so the worker goes on.
      s->Credit(id, 1);
    }
  }

  std::shared_ptr<Broker> br_;
  std::string topic_;
  std::mutex mu_;
  std::mt19937 rng_;
  int nextID_ = 0;
  bool calm_ = false;
  std::map<std::string, std::shared_ptr<Session>> live_;
  std::set<std::string> acked_;
};

// Drops and re-creates the topic's table: a new sync epoch.
void recreateTable(brokerEnv& env, const std::string& topic) {
  auto cfg = run(env.st()->VhostClientConfig(ctx(), "main"));
  ASSERT_TRUE(cfg);
  auto conn = run(ravodb::Connect(ctx(), *cfg));
  ASSERT_TRUE(conn) << errorText(conn);
  ASSERT_TRUE(run((*conn)->Exec(ctx(), "DROP TABLE q_" + topic)));
  ASSERT_TRUE(run((*conn)->Exec(ctx(), "CREATE TABLE q_" + topic +
                                            " (subject TEXT, headers TEXT, body BYTES, idem_key TEXT) WITH (RETENTION 3 d, SYNC)")));
  (*conn)->Close();
}

unsigned envNumber(const char* name, unsigned dflt) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return dflt;
  return static_cast<unsigned>(std::strtoul(v, nullptr, 10));
}

void runChaos(unsigned seed) {
  auto& env = brokerEnv::get();
  Options opts;
  opts.deliveryDeadline = 150ms;
  opts.backoffUnit = 5ms;
  opts.backoffCap = 100ms;
  opts.timerTick = 10ms;
  opts.checkpointTick = 50ms;
  opts.parkRetry = 50ms;
  opts.feedRetry = 50ms;
  auto br = env.newBroker(opts);
  auto topic = env.newTopic("chaos");
  constexpr int N = 300;
  chaos c(br, topic, seed);
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.connect());

  std::mt19937 rng(seed * 7919u + 7u);
  // Half the runs re-create the table somewhere in the middle; only messages published
  // after that must arrive.
  const int resetAt = std::uniform_int_distribution<int>(0, 1)(rng) ? std::uniform_int_distribution<int>(N / 4, 3 * N / 4)(rng) : -1;
  std::vector<std::pair<std::string, std::int64_t>> pubs;  // body, seq; last era only
  for (int i = 0; i < N; ++i) {
    if (i == resetAt) {
      recreateTable(env, topic);
      // What the new table holds before the session notices the new epoch is skipped by
      // design (the era begins at the live seq): wait for the new era before going on.
      auto marker = run(br->Publish(ctx(), "main", topic, body("marker")));
      ASSERT_TRUE(marker) << errorText(marker);
      ASSERT_TRUE(eventually([&] {
        if (c.liveCount() < 2) c.connect();
        auto sub = run(env.st()->GetSub(ctx(), "main", topic, "s"));
        return sub && *sub && (*sub)->Epoch == marker->Epoch;
      }, 30s));
      pubs.clear();
    }
    std::string b = "m" + std::to_string(i);
    auto r = run(br->Publish(ctx(), "main", topic, body(b)));
    ASSERT_TRUE(r) << errorText(r);
    pubs.emplace_back(b, r->Seq);
    int roll = std::uniform_int_distribution<int>(0, 99)(rng);
    if (roll < 4) c.disconnectOne();
    if (c.liveCount() < 2 || roll < 6) {
      // Reconnecting may meet a closing session; Attach then waits for it.
      ASSERT_TRUE(eventually([&] { return c.connect(); }));
    }
    if (roll >= 97) {
      // A stall: feed reads, checkpoints and dead-letter copies all wait on the engine while
      // workers go on settling what they hold.
      ASSERT_TRUE(env.db().Pause());
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 150)(rng)));
      ASSERT_TRUE(env.db().Resume());
    }
    if (i % 50 == 0) std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(300ms);  // let the chaos run on what is in flight
  c.calm();
  if (c.liveCount() == 0) {
    ASSERT_TRUE(eventually([&] { return c.connect(); }));
  }

  // Read the dead-letter topic as it fills.
  auto dlqReader = std::make_shared<testWorker>("dlq");
  std::shared_ptr<Session> dlqSession;
  auto dlqTopic = topic + "__s__dlq";
  const std::int64_t lastSeq = pubs.back().second;
  auto allSettled = [&] {
    if (c.liveCount() == 0) c.connect();
    auto s = c.anySession();
    if (!s) return false;
    auto info = s->Info();
    if (info.Cursor < lastSeq) return false;
    if (!dlqSession) {
      auto d = run(br->Attach(ctx(), "main", dlqTopic, "r", true, "earliest", "", "dlq", dlqReader->send(),
                              dlqReader->close()));
      if (d) {
        dlqSession = *d;
        dlqSession->Credit("dlq", 1024);
      }
    }
    return true;
  };
  ASSERT_TRUE(eventually(allSettled, 60s)) << "cursor " << (c.anySession() ? c.anySession()->Info().Cursor : -1)
                                            << " want " << lastSeq;

  auto s = c.anySession();
  c.removeAll();
  ASSERT_TRUE(run(s->WaitDone(ctx())));
  auto stored = run(env.st()->GetSub(ctx(), "main", topic, "s"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_GE((*stored)->Cursor, lastSeq);

  // Every message of the last era: acked at least once, or dead-lettered with exactly 5
  // deliveries. Messages of an earlier era may be dead-lettered too, with their old seqs.
  std::map<std::string, int> dead;
  auto acked = c.acked();
  std::size_t wantDead = 0;
  for (auto& [b, seq] : pubs) wantDead += !acked.contains(b);
  if (wantDead > 0) {
    ASSERT_TRUE(dlqSession) << "messages were dead-lettered but the dead-letter topic is missing";
    ASSERT_TRUE(eventually([&] {
      std::set<std::string> got;
      for (auto& d : dlqReader->got()) got.insert(d.m.Body);
      std::size_t n = 0;
      for (auto& [b, seq] : pubs) n += !acked.contains(b) && got.contains(b);
      return n >= wantDead;
    })) << "era reset at " << resetAt << "; missing: " << [&] {
      std::set<std::string> got;
      for (auto& d : dlqReader->got()) got.insert(d.m.Body);
      std::string out;
      for (auto& [b, seq] : pubs) {
        if (!acked.contains(b) && !got.contains(b)) out += b + "@" + std::to_string(seq) + " ";
      }
      return out;
    }();
  }
  for (auto& d : dlqReader->got()) {
    auto envl = base::ParseJSON(d.m.Headers);
    ASSERT_TRUE(envl) << d.m.Headers;
    auto& o = envl->as_object();
    dead[d.m.Body] = static_cast<int>(o.at("attempts").as_int64());
    EXPECT_EQ(d.m.IdemKey, base::Sprintf("dlq-%s-s-%d", topic, o.at("src_seq").as_int64()));
  }
  int deadCount = 0;
  for (auto& [b, seq] : pubs) {
    if (acked.contains(b)) continue;
    ASSERT_TRUE(dead.contains(b)) << b << " (seq " << seq << ") was neither acked nor dead-lettered";
    EXPECT_EQ(dead[b], 5) << b;
    ++deadCount;
  }
  std::printf("chaos seed %u: %d messages%s, %d dead-lettered, %lld delivered, %lld redelivered\n", seed, N,
              resetAt >= 0 ? base::Sprintf(" (era reset at %d)", resetAt).c_str() : "", deadCount,
              static_cast<long long>(br->Stats().Delivered), static_cast<long long>(br->Stats().Redelivered));
  if (dlqSession) dlqSession->RemoveWorker("dlq");
}

TEST(Chaos, EveryMessageIsAckedOrDeadLetteredAndTheCursorCoversAll) {
  auto& env = brokerEnv::get();
  ASSERT_TRUE(env.ready()) << env.ready().error().message();
  const unsigned first = envNumber("RAVO_CHAOS_FIRST_SEED", 1);
  const unsigned count = envNumber("RAVO_CHAOS_SEEDS", 1);
  for (unsigned seed = first; seed < first + count; ++seed) {
    SCOPED_TRACE(base::Sprintf("seed %d", seed));
    runChaos(seed);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace ravo::broker::testing
