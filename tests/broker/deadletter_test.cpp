// Back-off, dead-lettering and blocker force-advance under a hand-driven clock, and two
// brokers sharing one registry.
#include "base/json.hpp"
#include "tests/broker/fixture.hpp"

#include <boost/json.hpp>

namespace ravo::broker::testing {
namespace {

class DeadLetterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = brokerEnv::get().ready();
    ASSERT_TRUE(r) << r.error().message();
  }
  std::shared_ptr<Session> attach(Broker& br, const std::string& topic, const std::shared_ptr<testWorker>& w,
                                  const std::string& sub = "s") {
    auto s = run(br.Attach(ctx(), "main", topic, sub, true, "earliest", "", w->id(), w->send(), w->close()));
    EXPECT_TRUE(s) << errorText(s);
    return s ? *s : nullptr;
  }
  // Publishes n messages (bodies prefix0, prefix1, ...) and returns their seqs.
  std::vector<std::int64_t> publishSeqs(Broker& br, const std::string& topic, int n, const std::string& prefix) {
    std::vector<std::int64_t> seqs;
    for (int i = 0; i < n; ++i) {
      auto r = run(br.Publish(ctx(), "main", topic, body(prefix + std::to_string(i))));
      EXPECT_TRUE(r) << errorText(r);
      if (r) seqs.push_back(r->Seq);
    }
    return seqs;
  }
  // Waits for the delivery of seq as the given attempt.
  static bool delivered(testWorker& w, std::int64_t seq, int attempt) {
    return eventually([&] {
      for (auto& d : w.got()) {
        if (d.m.Seq == seq && d.attempt == attempt) return true;
      }
      return false;
    });
  }
  brokerEnv& env = brokerEnv::get();
};

TEST_F(DeadLetterTest, BackoffDoublesAndTheFifthFailureIsDeadLetteredAfter16Seconds) {
  testClock clock;
  Options opts;
  opts.now = clock.fn();
  capturedLog log;
  auto br = env.newBroker(opts, log.logger());
  auto topic = env.newTopic("bo");
  Msg m = body("poison", "subj");
  m.Headers = R"({"h":"<1>"})";
  auto pub = run(br->Publish(ctx(), "main", topic, m));
  ASSERT_TRUE(pub);
  auto w = std::make_shared<testWorker>("w");
  auto s = attach(*br, topic, w);
  ASSERT_TRUE(s);
  s->Credit("w", 10);
  ASSERT_TRUE(w->waitCount(1));

  const Clock::duration waits[] = {1s, 2s, 4s, 8s};
  for (int attempt = 1; attempt <= 4; ++attempt) {
    SCOPED_TRACE(attempt);
    s->Nack("w", pub->Seq, attempt);
    clock.advance(waits[attempt - 1] - 50ms);
    std::this_thread::sleep_for(300ms);  // several timer ticks: still held
    EXPECT_EQ(w->count(), static_cast<std::size_t>(attempt));
    EXPECT_EQ(s->Info().Backoff, 1);
    clock.advance(50ms);
    ASSERT_TRUE(w->waitCount(static_cast<std::size_t>(attempt) + 1));
    EXPECT_EQ(w->got().back().attempt, attempt + 1);
  }
  const auto published = br->Stats().Published;
  s->Nack("w", pub->Seq, 5);
  clock.advance(16s - 50ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s->Info().Backoff, 1);
  clock.advance(50ms);
  ASSERT_TRUE(eventually([&] { return s->Info().Cursor == pub->Seq; }));
  EXPECT_EQ(w->count(), 5u);  // never delivered again
  EXPECT_EQ(br->Stats().Published, published + 1);
  EXPECT_TRUE(eventually([&] { return log.has("msg=\"message dead-lettered\""); })) << log.text();
  EXPECT_TRUE(log.has("attempts=5"));

  auto r = std::make_shared<testWorker>("r");
  auto dlq = run(br->Attach(ctx(), "main", topic + "__s__dlq", "r", true, "earliest", "", "r", r->send(), r->close()));
  ASSERT_TRUE(dlq) << errorText(dlq);
  (*dlq)->Credit("r", 10);
  ASSERT_TRUE(r->waitCount(1));
  auto d = r->got()[0].m;
  EXPECT_EQ(d.Subject, "subj");
  EXPECT_EQ(d.Body, "poison");
  EXPECT_EQ(d.IdemKey, base::Sprintf("dlq-%s-s-%d", topic, pub->Seq));
  EXPECT_EQ(d.Headers, base::Sprintf(R"({"attempts":5,"headers":"{\"h\":\"\u003c1\u003e\"}","src_seq":%d,"src_sub":"s","src_topic":"%s"})",
                                     pub->Seq, topic));

  // A subscription on the dead-letter topic holds its own poison: no chained topic.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    ASSERT_TRUE(r->waitCount(static_cast<std::size_t>(attempt)));
    (*dlq)->Nack("r", d.Seq, attempt);
    clock.advance(20s);
  }
  ASSERT_TRUE(eventually([&] { return log.has("dlq-topic poison held (depth-1: no chained DLQ)"); }));
  EXPECT_EQ((*dlq)->Info().Backoff, 1);
  EXPECT_EQ((*dlq)->Info().Cursor, 0);
  auto topics = run(env.st()->ListTopics(ctx(), "main"));
  ASSERT_TRUE(topics);
  for (auto& t : *topics) EXPECT_EQ(t.Name.find(topic + "__s__dlq__"), std::string::npos) << t.Name;
  (*dlq)->RemoveWorker("r");
  s->RemoveWorker("w");
}

TEST_F(DeadLetterTest, ManyRangesAboveABackedOffBlockerForceItOut) {
  testClock clock;
  Options opts;
  opts.now = clock.fn();
  capturedLog log;
  auto br = env.newBroker(opts, log.logger());
  auto topic = env.newTopic("blk");
  auto seqs = publishSeqs(*br, topic, 131, "b");
  ASSERT_EQ(seqs.size(), 131u);
  auto w = std::make_shared<testWorker>("w");
  auto s = attach(*br, topic, w);
  ASSERT_TRUE(s);
  s->Credit("w", 200);
  ASSERT_TRUE(w->waitCount(131));
  s->Nack("w", seqs[0], 1);  // backed off for a second of the test clock, which stands still
  for (std::size_t i = 2; i < seqs.size(); i += 2) s->Ack("w", seqs[i], 1);  // 65 ranges above it
  ASSERT_TRUE(eventually([&] { return log.has("force-advancing a backed-off blocker to the DLQ"); }));
  EXPECT_TRUE(log.has("ranges=65"));
  for (std::size_t i = 1; i < seqs.size(); i += 2) s->Ack("w", seqs[i], 1);
  ASSERT_TRUE(eventually([&] { return log.has("msg=\"message dead-lettered\""); })) << log.text();
  ASSERT_TRUE(eventually([&] { return s->Info().Cursor == seqs.back(); }));
  EXPECT_EQ(s->Info().AckedRanges, 0);

  auto r = std::make_shared<testWorker>("r");
  auto dlq = run(br->Attach(ctx(), "main", topic + "__s__dlq", "r", true, "earliest", "", "r", r->send(), r->close()));
  ASSERT_TRUE(dlq) << errorText(dlq);
  (*dlq)->Credit("r", 10);
  ASSERT_TRUE(r->waitCount(1));
  auto envl = base::ParseJSON(r->got()[0].m.Headers);
  ASSERT_TRUE(envl);
  EXPECT_EQ(envl->as_object().at("attempts").as_int64(), 5);
  EXPECT_EQ(envl->as_object().at("src_seq").as_int64(), seqs[0]);
  (*dlq)->RemoveWorker("r");
  s->RemoveWorker("w");
}

TEST_F(DeadLetterTest, TakeOverByAnotherBrokerStandsTheFirstDown) {
  capturedLog log1;
  auto b1 = env.newBroker({}, log1.logger());
  auto b2 = env.newBroker();
  ASSERT_NE(b1->InstanceID(), b2->InstanceID());
  auto topic = env.newTopic("own");
  auto w1 = std::make_shared<testWorker>("w1");
  auto s1 = attach(*b1, topic, w1);
  ASSERT_TRUE(s1);
  s1->Credit("w1", 100);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(b1->Publish(ctx(), "main", topic, body("x"))));
  ASSERT_TRUE(w1->waitCount(3));
  for (auto& d : w1->got()) s1->Ack("w1", d.m.Seq, d.attempt);

  // The second broker takes the subscription over; as a foreign owner it waits one lease.
  auto w2 = std::make_shared<testWorker>("w2");
  auto s2 = run(b2->Attach(ctx(), "main", topic, "s", false, "", "", "w2", w2->send(), w2->close()));
  ASSERT_TRUE(s2) << errorText(s2);
  (*s2)->Credit("w2", 100);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(b2->Publish(ctx(), "main", topic, body("y"))));

  ASSERT_TRUE(eventually([&] {
    return log1.has("fenced out — another broker owns this subscription; standing down") ||
           log1.has("ownership lost on lease renewal — standing down");
  }, 10s)) << log1.text();
  // The session logs standing down before it closes its workers, on its own task.
  EXPECT_TRUE(eventually([&] { return w1->closedBySession(); }));
  ASSERT_TRUE(eventually([&] { return !b1->Attached("main", topic, "s"); }));

  // Acks of the first owner that were not yet checkpointed are delivered again: six in all.
  ASSERT_TRUE(w2->waitCount(6));
  EXPECT_GT((*s2)->Info().StallLease, 0) << "a foreign take-over dispatches only after one lease";
  // The two owners never dispatched at the same time: the first stopped before the second began.
  for (auto& d : w1->got()) EXPECT_LT(d.at, w2->got().front().at);
  EXPECT_EQ((*s2)->Snapshot().Owner, b2->InstanceID());
  // Standing down is reported once, even though the final checkpoint meets the fence again.
  const auto text = log1.text();
  std::size_t said = 0;
  for (auto at = text.find("standing down"); at != std::string::npos; at = text.find("standing down", at + 1)) ++said;
  EXPECT_EQ(said, 1u) << text;
  (*s2)->RemoveWorker("w2");
}

// The first owner learns of a take-over from its lease check while its client still acks:
// the session closes with a checkpoint left to write, and that last write meets the fence
// as well. Standing down is reported once all the same.
TEST_F(DeadLetterTest, StandingDownIsReportedOnceWhenTheLastCheckpointMeetsTheFenceToo) {
  testClock clock;  // stands still: the lease check runs only when the test moves it
  Options opts;
  opts.now = clock.fn();
  opts.checkpointTick = 50ms;
  capturedLog log1;
  auto b1 = env.newBroker(opts, log1.logger());
  auto b2 = env.newBroker();
  auto topic = env.newTopic("fence");
  auto seqs = publishSeqs(*b1, topic, 2, "f");
  ASSERT_EQ(seqs.size(), 2u);
  auto w1 = std::make_shared<testWorker>("w1");
  auto s1 = attach(*b1, topic, w1);
  ASSERT_TRUE(s1);
  s1->Credit("w1", 10);
  ASSERT_TRUE(w1->waitCount(2));
  s1->Ack("w1", seqs[0], 1);
  ASSERT_TRUE(eventually([&] { return s1->Snapshot().Cursor == seqs[0]; }));  // checkpointed: clean

  auto w2 = std::make_shared<testWorker>("w2");
  auto s2 = run(b2->Attach(ctx(), "main", topic, "s", false, "", "", "w2", w2->send(), w2->close()));
  ASSERT_TRUE(s2) << errorText(s2);

  // The lease check reads the registry while the engine is paused; meanwhile the client acks.
  ASSERT_TRUE(env.db().Pause());
  clock.advance(opts.lease);
  std::this_thread::sleep_for(300ms);  // several checkpoint ticks: the check has begun
  s1->Ack("w1", seqs[1], 1);
  ASSERT_TRUE(env.db().Resume());
  // Detached once the final checkpoint has been tried.
  ASSERT_TRUE(eventually([&] { return !b1->Attached("main", topic, "s"); })) << log1.text();
  const auto text = log1.text();
  std::size_t said = 0;
  for (auto at = text.find("standing down"); at != std::string::npos; at = text.find("standing down", at + 1)) ++said;
  EXPECT_EQ(said, 1u) << text;
  (*s2)->RemoveWorker("w2");
}

// The dead-letter topic is deleted while the session lives: the next poison message finds
// the remembered name gone, and is dead-lettered once the topic has been made again.
TEST_F(DeadLetterTest, ADeletedDeadLetterTopicIsMadeAgain) {
  Options opts;
  opts.parkRetry = 50ms;
  opts.backoffUnit = 1ms;
  opts.backoffCap = 10ms;
  capturedLog log;
  auto br = env.newBroker(opts, log.logger());
  auto topic = env.newTopic("dlqgone");
  auto seqs = publishSeqs(*br, topic, 2, "p");
  ASSERT_EQ(seqs.size(), 2u);
  auto w = std::make_shared<testWorker>("w");
  auto s = attach(*br, topic, w);
  ASSERT_TRUE(s);
  s->Credit("w", 100);
  auto failFiveTimes = [&](std::int64_t seq) {
    for (int attempt = 1; attempt <= 5; ++attempt) {
      if (!delivered(*w, seq, attempt)) return false;
      s->Nack("w", seq, attempt);
    }
    return true;
  };
  ASSERT_TRUE(failFiveTimes(seqs[0]));
  ASSERT_TRUE(eventually([&] { return s->Info().Cursor == seqs[0]; })) << log.text();

  const auto dlq = topic + "__s__dlq";
  br->RetireTopic("main", dlq);
  ASSERT_TRUE(run(env.st()->DeleteTopic(ctx(), "main", dlq)));
  br->ReleaseTopic("main", dlq);

  ASSERT_TRUE(failFiveTimes(seqs[1]));
  ASSERT_TRUE(eventually([&] { return s->Info().Cursor == seqs[1]; })) << "still parked: " << log.text();
  EXPECT_TRUE(log.has("dlq append failed — parked"));
  auto topics = run(env.st()->ListTopics(ctx(), "main"));
  ASSERT_TRUE(topics);
  EXPECT_TRUE(std::any_of(topics->begin(), topics->end(), [&](const store::Topic& t) { return t.Name == dlq; }));
  s->RemoveWorker("w");
}

// The registry hangs (the engine stopped) while a poison message is being dead-lettered:
// the copy gives up at its deadline and is parked, and expiry and redelivery go on meanwhile.
TEST_F(DeadLetterTest, AHungRegistryDoesNotStopRedelivery) {
  Options opts;
  opts.backoffUnit = 1ms;
  opts.backoffCap = 10ms;
  opts.dlqTimeout = 300ms;
  opts.parkRetry = 50ms;
  opts.lease = 120s;  // nothing renews it while the engine is stopped
  auto br = env.newBroker(opts);
  auto topic = env.newTopic("hung");
  auto seqs = publishSeqs(*br, topic, 2, "h");
  ASSERT_EQ(seqs.size(), 2u);
  auto w = std::make_shared<testWorker>("w");
  auto s = attach(*br, topic, w);
  ASSERT_TRUE(s);
  s->Credit("w", 100);
  for (int attempt = 1; attempt <= 4; ++attempt) {
    ASSERT_TRUE(delivered(*w, seqs[0], attempt)) << attempt;
    s->Nack("w", seqs[0], attempt);
  }
  ASSERT_TRUE(delivered(*w, seqs[0], 5));
  ASSERT_TRUE(delivered(*w, seqs[1], 1));
  ASSERT_TRUE(env.db().Pause());
  s->Nack("w", seqs[0], 5);  // off to the dead-letter topic, whose ensure now hangs
  std::this_thread::sleep_for(100ms);
  s->Nack("w", seqs[1], 1);
  bool redelivered = delivered(*w, seqs[1], 2);
  ASSERT_TRUE(env.db().Resume());
  EXPECT_TRUE(redelivered) << "redelivery waited for the hung registry";
  ASSERT_TRUE(eventually([&] { return s->Info().Backoff == 0 && s->Info().InFlight == 1; }));
  s->RemoveWorker("w");
}

}  // namespace
}  // namespace ravo::broker::testing
