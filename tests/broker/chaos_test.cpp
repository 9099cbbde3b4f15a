// At-least-once under chaos: workers that randomly ack, nack, let deliveries expire,
// disconnect and come back, while messages are being published. In the end every message was
// acknowledged or sits in the dead-letter topic after 5 deliveries, and the stored cursor
// covers all of them.
#include "base/json.hpp"
#include "tests/broker/fixture.hpp"

#include <boost/json.hpp>

#include <random>
#include <set>

namespace ravo::broker::testing {
namespace {

class chaos {
 public:
  chaos(std::shared_ptr<Broker> br, std::string topic, unsigned seed) : br_(std::move(br)), topic_(std::move(topic)), rng_(seed) {}

  // Attaches a new worker; false when the attach failed (retried by the caller).
  bool connect() {
    std::string id;
    {
      std::lock_guard lk(mu_);
      id = "w" + std::to_string(nextID_++);
    }
    auto self = this;
    SendFunc send = [self, id](const Msg& m, int attempt, const std::string&) -> asio::awaitable<base::Result<void>> {
      self->onDelivery(id, m.Seq, attempt);
      co_return base::Ok();
    };
    auto s = run(br_->Attach(ctx(), "main", topic_, "s", true, "earliest", "", id, send, [] {}));
    if (!s) return false;
    (*s)->Credit(id, 20);
    std::lock_guard lk(mu_);
    live_[id] = *s;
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

  std::set<std::int64_t> acked() {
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
  void onDelivery(const std::string& id, std::int64_t seq, int attempt) {
    std::shared_ptr<Session> s;
    int action;
    {
      std::lock_guard lk(mu_);
      auto it = live_.find(id);
      if (it == live_.end()) return;  // delivered to a worker just being removed
      s = it->second;
      action = calm_ ? 0 : std::uniform_int_distribution<int>(0, 99)(rng_);
      if (action < 50) acked_.insert(seq);
    }
    if (action < 50) {
      s->Ack(id, seq, attempt);
    } else if (action < 85) {
      s->Nack(id, seq, attempt);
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
  std::set<std::int64_t> acked_;
};

TEST(Chaos, EveryMessageIsAckedOrDeadLetteredAndTheCursorCoversAll) {
  auto& env = brokerEnv::get();
  ASSERT_TRUE(env.ready()) << env.ready().error().message();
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
  chaos c(br, topic, 20261214);
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.connect());

  std::mt19937 rng(7);
  std::vector<std::int64_t> seqs;
  for (int i = 0; i < N; ++i) {
    auto r = run(br->Publish(ctx(), "main", topic, body("m" + std::to_string(i))));
    ASSERT_TRUE(r) << errorText(r);
    seqs.push_back(r->Seq);
    int roll = std::uniform_int_distribution<int>(0, 99)(rng);
    if (roll < 4) c.disconnectOne();
    if (c.liveCount() < 2 || roll < 6) {
      // Reconnecting may meet a closing session; Attach then waits for it.
      ASSERT_TRUE(eventually([&] { return c.connect(); }));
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
  auto allSettled = [&] {
    auto s = c.anySession();
    if (!s) return false;
    auto info = s->Info();
    if (info.Cursor < seqs.back()) return false;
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
                                            << " want " << seqs.back();

  auto s = c.anySession();
  c.removeAll();
  ASSERT_TRUE(run(s->WaitDone(ctx())));
  auto stored = run(env.st()->GetSub(ctx(), "main", topic, "s"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_GE((*stored)->Cursor, seqs.back());

  // Every message: acked at least once, or dead-lettered with exactly 5 deliveries.
  std::map<std::int64_t, int> dead;
  auto acked = c.acked();
  std::size_t wantDead = 0;
  for (auto seq : seqs) wantDead += !acked.contains(seq);
  if (wantDead > 0) {
    ASSERT_TRUE(dlqSession) << "messages were dead-lettered but the dead-letter topic is missing";
    ASSERT_TRUE(eventually([&] {
      std::set<std::int64_t> srcs;
      for (auto& d : dlqReader->got()) srcs.insert(d.m.Seq);
      return dlqReader->count() >= wantDead;
    }));
  }
  for (auto& d : dlqReader->got()) {
    auto env = base::ParseJSON(d.m.Headers);
    ASSERT_TRUE(env) << d.m.Headers;
    auto& o = env->as_object();
    dead[o.at("src_seq").as_int64()] = static_cast<int>(o.at("attempts").as_int64());
    EXPECT_EQ(d.m.IdemKey, base::Sprintf("dlq-%s-s-%d", topic, o.at("src_seq").as_int64()));
  }
  int deadCount = 0;
  for (auto seq : seqs) {
    if (acked.contains(seq)) continue;
    ASSERT_TRUE(dead.contains(seq)) << "seq " << seq << " was neither acked nor dead-lettered";
    EXPECT_EQ(dead[seq], 5) << seq;
    ++deadCount;
  }
  std::printf("chaos: %d messages, %d dead-lettered, %lld delivered, %lld redelivered\n", N, deadCount,
              static_cast<long long>(br->Stats().Delivered), static_cast<long long>(br->Stats().Redelivered));
  if (dlqSession) dlqSession->RemoveWorker("dlq");
}

}  // namespace
}  // namespace ravo::broker::testing
