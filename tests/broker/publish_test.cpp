// The publish path against a real ravo-db: batching, numbering, limits, idle reaping,
// retirement and an engine that goes away and comes back.
#include "broker/writer.hpp"
#include "tests/broker/fixture.hpp"

#include <future>
#include <map>
#include <set>

namespace ravo::broker::testing {
namespace {

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = brokerEnv::get().ready();
    ASSERT_TRUE(r) << r.error().message();
  }
  brokerEnv& env = brokerEnv::get();
};

std::shared_ptr<Session> attachEarliest(Broker& br, const std::string& topic, const std::shared_ptr<testWorker>& w,
                                        const std::string& sub = "s") {
  auto s = run(br.Attach(ctx(), "main", topic, sub, true, "earliest", "", w->id(), w->send(), w->close()));
  EXPECT_TRUE(s) << errorText(s);
  return s ? *s : nullptr;
}

TEST_F(PublishTest, OneBatchGetsConsecutiveSeqsInAcceptanceOrderWithOneEpochAndTS) {
  Options opts;
  opts.batchPolicy = BatchPolicy::Linger;
  opts.linger = 500ms;  // long enough that all three surely share the landing
  auto br = env.newBroker(opts);
  auto topic = env.newTopic("batch");
  auto first = run(br->Publish(ctx(), "main", topic, body("warm")));
  ASSERT_TRUE(first) << errorText(first);

  // Three publishes started in order on one strand reach the writer's queue in that order.
  std::vector<std::future<base::Result<PubResult>>> futs;
  auto strand = runtime().Strand();
  asio::post(strand, [&] {
    for (int i = 0; i < 3; ++i) {
      futs.push_back(asio::co_spawn(strand, br->Publish(ctx(), "main", topic, body("m" + std::to_string(i))),
                                    asio::use_future));
    }
  });
  ASSERT_TRUE(eventually([&] { return futs.size() == 3; }));
  std::vector<PubResult> res;
  for (auto& f : futs) {
    auto r = f.get();
    ASSERT_TRUE(r) << errorText(r);
    res.push_back(*r);
  }
  EXPECT_EQ(res[1].Seq, res[0].Seq + 1);
  EXPECT_EQ(res[2].Seq, res[0].Seq + 2);
  EXPECT_EQ(res[0].Epoch, first->Epoch);
  EXPECT_EQ(res[1].Epoch, res[0].Epoch);
  EXPECT_EQ(res[2].Epoch, res[0].Epoch);

  auto w = std::make_shared<testWorker>("w");
  auto s = attachEarliest(*br, topic, w);
  ASSERT_TRUE(s);
  s->Credit("w", 10);
  ASSERT_TRUE(w->waitCount(4));
  auto got = w->got();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[static_cast<std::size_t>(i + 1)].m.Seq, res[static_cast<std::size_t>(i)].Seq);
    EXPECT_EQ(got[static_cast<std::size_t>(i + 1)].m.Body, "m" + std::to_string(i));
  }
  EXPECT_EQ(got[1].m.TS, got[2].m.TS);
  EXPECT_EQ(got[2].m.TS, got[3].m.TS);
  EXPECT_GT(got[1].m.TS, 1'700'000'000'000);
  EXPECT_EQ(br->Stats().Published, 4);
}

TEST_F(PublishTest, BodyCapIsCheckedBeforeAnyLookup) {
  auto br = env.newBroker();
  auto topic = env.newTopic("cap");
  Msg big;
  big.Body.assign(MaxBody, '\xab');
  big.Subject = "s";
  big.Headers = R"({"a":1})";
  big.IdemKey = "k1";
  auto ok = run(br->Publish(ctx(), "main", topic, big));
  ASSERT_TRUE(ok) << errorText(ok);

  big.Body.push_back('x');
  auto tooBig = run(br->Publish(ctx(), "main", "no_such_topic", big));
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message(), "body exceeds the 64 KiB cap");

  auto w = std::make_shared<testWorker>("w");
  auto s = attachEarliest(*br, topic, w);
  ASSERT_TRUE(s);
  s->Credit("w", 1);
  ASSERT_TRUE(w->waitCount(1));
  auto got = w->got()[0];
  EXPECT_EQ(got.m.Body, std::string(MaxBody, '\xab'));
  EXPECT_EQ(got.m.Subject, "s");
  EXPECT_EQ(got.m.Headers, R"({"a":1})");
  EXPECT_EQ(got.m.IdemKey, "k1");
  EXPECT_EQ(got.attempt, 1);
}

TEST_F(PublishTest, UnknownAndRetiringTopics) {
  auto br = env.newBroker();
  auto missing = run(br->Publish(ctx(), "main", "nope", body("x")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no topic \"nope\" in vhost \"main\"");
  auto noVhost = run(br->Publish(ctx(), "ghost", "nope", body("x")));
  ASSERT_FALSE(noVhost);
  EXPECT_EQ(noVhost.error().message(), "no vhost named \"ghost\"");

  auto topic = env.newTopic("retire");
  ASSERT_TRUE(run(br->Publish(ctx(), "main", topic, body("x"))));
  br->RetireTopic("main", topic);
  auto r = run(br->Publish(ctx(), "main", topic, body("y")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), base::Sprintf("topic %q in vhost %q is being deleted", topic, "main"));
  br->RetireTopic("main", topic);
  br->ReleaseTopic("main", topic);
  auto again = run(br->Publish(ctx(), "main", topic, body("z")));
  EXPECT_TRUE(again) << errorText(again);  // the deletion "failed": the topic works again
}

TEST_F(PublishTest, PublishesRacingTheIdleReapAllSucceed) {
  Options opts;
  opts.writerIdle = 20ms;
  auto br = env.newBroker(opts);
  auto topic = env.newTopic("reap");
  std::int64_t last = 0;
  for (int i = 0; i < 60; ++i) {
    // Pauses around the idle time make publishes land just before, at and after a reap.
    std::this_thread::sleep_for(std::chrono::milliseconds(15 + (i % 3) * 5));
    auto r = run(br->Publish(ctx(), "main", topic, body("x")));
    ASSERT_TRUE(r) << i << ": " << errorText(r);
    EXPECT_GT(r->Seq, last);
    last = r->Seq;
  }
}

TEST_F(PublishTest, RetiredWriterFailsWaitingPublishers) {
  Options opts;
  opts.batchPolicy = BatchPolicy::Linger;
  opts.linger = 2s;
  auto br = env.newBroker(opts);
  auto topic = env.newTopic("midpub");
  ASSERT_TRUE(run(br->Publish(ctx(), "main", topic, body("warm"))));
  auto fut = asio::co_spawn(runtime().Strand(), br->Publish(ctx(), "main", topic, body("x")), asio::use_future);
  std::this_thread::sleep_for(100ms);  // accepted, lingering
  br->RetireTopic("main", topic);
  auto r = fut.get();
  ASSERT_FALSE(r);
  // The first attempt failed mid-publish; the retry found the topic being deleted.
  EXPECT_EQ(r.error().message(), base::Sprintf("topic %q in vhost %q is being deleted", topic, "main"));
  br->ReleaseTopic("main", topic);
}

// One member's text the engine refuses must not fail its batch-mates. Publish refuses such
// text up front; the writer is fed directly here, as any caller could feed it, with two bad
// members inside one batch of 40.
TEST_F(PublishTest, OneMembersBadTextFailsOnlyThatMember) {
  Options opts;
  opts.batchPolicy = BatchPolicy::Linger;
  opts.linger = 300ms;  // all 40 share the landing
  auto topic = env.newTopic("poisonbatch");
  auto cfg = run(env.st()->VhostClientConfig(ctx(), "main"));
  ASSERT_TRUE(cfg) << errorText(cfg);
  auto counters = std::make_shared<Counters>();
  auto w = std::make_shared<topicWriter>("main", topic, *cfg, counters, [](const topicWriter*) { return false; }, nullptr, opts);
  w->start(runtime().Executor());
  constexpr int N = 40;
  const std::map<int, std::string> bad = {{7, "bad\xff"}, {23, std::string("nul\0inside", 10)}};
  std::vector<std::future<base::Result<PubResult>>> futs;
  auto strand = runtime().Strand();
  const base::Ctx c = ctx();  // publish keeps a reference to it, and to its message
  std::vector<Msg> ms;
  for (int i = 0; i < N; ++i) ms.push_back(body("b" + std::to_string(i), bad.contains(i) ? bad.at(i) : "ok"));
  asio::post(strand, [&] {
    for (int i = 0; i < N; ++i) {
      futs.push_back(asio::co_spawn(strand, w->publish(c, ms[static_cast<std::size_t>(i)]), asio::use_future));
    }
  });
  ASSERT_TRUE(eventually([&] { return futs.size() == static_cast<std::size_t>(N); }));
  std::set<std::int64_t> seqs;
  for (int i = 0; i < N; ++i) {
    auto r = futs[static_cast<std::size_t>(i)].get();
    if (bad.contains(i)) {
      EXPECT_FALSE(r) << i;
    } else {
      ASSERT_TRUE(r) << i << ": " << errorText(r);
      seqs.insert(r->Seq);
    }
  }
  EXPECT_EQ(seqs.size(), static_cast<std::size_t>(N - 2)) << "each landed member has a seq of its own";
  // Counted once a landing is answered.
  EXPECT_TRUE(eventually([&] { return counters->Published == N - 2; })) << counters->Published;
  w->stop();

  // Through the broker, the same text is refused before any writer sees it.
  auto br = env.newBroker();
  auto r = run(br->Publish(ctx(), "main", topic, body("x", "bad\xff")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "message subject is not valid UTF-8");
  r = run(br->Publish(ctx(), "main", topic, body("x", std::string("a\0b", 3))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "message subject contains a NUL byte");
}

// A publisher that a writer's retirement turns away keeps its message for the retry on the
// topic's next writer, whether the writer retired before taking it or while it waited.
TEST_F(PublishTest, RetiredWriterGivesTheMessageBack) {
  Options opts;
  opts.batchPolicy = BatchPolicy::Linger;
  opts.linger = 2s;
  auto topic = env.newTopic("giveback");
  auto cfg = run(env.st()->VhostClientConfig(ctx(), "main"));
  ASSERT_TRUE(cfg) << errorText(cfg);
  const base::Ctx c = ctx();
  for (bool whileWaiting : {false, true}) {
    SCOPED_TRACE(whileWaiting ? "retired while it waited" : "retired before");
    auto w = std::make_shared<topicWriter>("main", topic, *cfg, std::make_shared<Counters>(),
                                           [](const topicWriter*) { return false; }, nullptr, opts);
    w->start(runtime().Executor());
    if (!whileWaiting) w->stop();
    Msg m = body(std::string(3000, 'p'), "subj");
    auto fut = asio::co_spawn(runtime().Strand(), w->publish(c, m), asio::use_future);
    if (whileWaiting) {
      std::this_thread::sleep_for(100ms);  // queued, lingering
      w->stop();
    }
    auto r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrWriterRetired)) << errorText(r);
    EXPECT_EQ(m.Body, std::string(3000, 'p'));
    EXPECT_EQ(m.Subject, "subj");
  }
}

// Runs last in this binary's order: it stops and restarts the shared engine.
TEST_F(PublishTest, ZZEngineDownFailsTheBatchWithEngineErrorAndLaterPublishReconnects) {
  auto br = env.newBroker();
  auto topic = env.newTopic("down");
  ASSERT_TRUE(run(br->Publish(ctx(), "main", topic, body("before"))));
  env.db().Kill();
  // The first landing on the dead connection fails and drops it.
  auto first = run(br->Publish(ctx(), "main", topic, body("lost")));
  EXPECT_FALSE(first);
  std::vector<std::future<base::Result<PubResult>>> futs;
  for (int i = 0; i < 5; ++i) {
    futs.push_back(asio::co_spawn(runtime().Strand(), br->Publish(ctx(), "main", topic, body("x")), asio::use_future));
  }
  for (auto& f : futs) {
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("engine: ", 0), 0u) << r.error().message();
  }
  ASSERT_TRUE(env.db().Restart());
  base::Result<PubResult> after = base::Error("not tried");
  ASSERT_TRUE(eventually([&] {
    after = run(br->Publish(ctx(), "main", topic, body("after")));
    return bool(after);
  })) << errorText(after);
}

}  // namespace
}  // namespace ravo::broker::testing
