// A subscription whose cursor fell below the table's retention horizon: the session jumps to
// the live end, counts what it skipped and disconnects its clients, who resume there.
#include "ravodb/ravodb.hpp"
#include "tests/broker/fixture.hpp"

namespace ravo::broker::testing {
namespace {

TEST(Gap, CursorBelowRetentionGapsCountsAndResumesAtTheLiveSeq) {
  auto& env = brokerEnv::get();
  ASSERT_TRUE(env.ready()) << env.ready().error().message();
  capturedLog log;
  auto br = env.newBroker({}, log.logger());
  auto topic = env.newTopic("gap");

  // The subscription consumes one expired message, so its cursor stands at 1; then 120 more
  // messages arrive that are already past retention, and one live one. (A cursor of 0 means
  // "from the oldest retained row" to the engine and is never refused.)
  auto cfg = run(env.st()->VhostClientConfig(ctx(), "main"));
  ASSERT_TRUE(cfg);
  auto conn = run(ravodb::Connect(ctx(), *cfg));
  ASSERT_TRUE(conn) << errorText(conn);
  auto insertExpired = [&](int n) {
    auto ins = ravodb::NewInsert("q_" + topic, {"entity", "ts", "subject", "headers", "body", "idem_key"});
    EXPECT_TRUE(ins);
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(ins->Row({ravodb::Text("m"), std::int64_t{1000}, std::string(""), std::string(""),
                            ravodb::Bytes{"old"}, std::string("")}));
    }
    EXPECT_TRUE(run((*conn)->InsertSynced(ctx(), *ins)));
  };
  auto w = std::make_shared<testWorker>("w");
  auto s = run(br->Attach(ctx(), "main", topic, "s", true, "earliest", "", "w", w->send(), w->close()));
  ASSERT_TRUE(s) << errorText(s);
  insertExpired(1);
  (*s)->Credit("w", 1);
  ASSERT_TRUE(w->waitCount(1));
  (*s)->Ack("w", w->got()[0].m.Seq, w->got()[0].attempt);
  ASSERT_TRUE(eventually([&] { return (*s)->Snapshot().Cursor == 1; }));
  (*s)->RemoveWorker("w");
  ASSERT_TRUE(run((*s)->WaitDone(ctx())));
  insertExpired(120);
  auto live = run(br->Publish(ctx(), "main", topic, body("fresh")));
  ASSERT_TRUE(live);
  ASSERT_EQ(live->Seq, 122);

  // The engine's retention sweep (about once a minute) raises the feed's horizon.
  ASSERT_TRUE(eventually([&] {
    auto st = run((*conn)->Sync(ctx(), "q_" + topic));
    return st && st->Watermark >= 121;
  }, 150s)) << "the engine never swept the expired rows";
  (*conn)->Close();

  const auto skippedBefore = br->Stats().GapSkipped;
  auto w2 = std::make_shared<testWorker>("w2");
  auto s2 = run(br->Attach(ctx(), "main", topic, "s", false, "", "", "w2", w2->send(), w2->close()));
  ASSERT_TRUE(s2) << errorText(s2);
  (*s2)->Credit("w2", 10);
  ASSERT_TRUE(eventually([&] { return w2->closedBySession(); })) << log.text();
  EXPECT_EQ(br->Stats().GapSkipped - skippedBefore, 121);
  EXPECT_TRUE((*s2)->Info().Gapped);
  // The clients are closed first, the record follows.
  EXPECT_TRUE(eventually([&] { return log.has("cursor below feed horizon — sub gapped, messages SKIPPED (at-most-once)"); }));
  EXPECT_TRUE(log.has("skipped=121"));
  EXPECT_EQ(w2->count(), 0u);

  // The client reconnects and resumes at the live end.
  (*s2)->RemoveWorker("w2");
  ASSERT_TRUE(run((*s2)->WaitDone(ctx())));
  auto w3 = std::make_shared<testWorker>("w3");
  auto s3 = run(br->Attach(ctx(), "main", topic, "s", false, "", "", "w3", w3->send(), w3->close()));
  ASSERT_TRUE(s3) << errorText(s3);
  EXPECT_EQ((*s3)->Snapshot().Cursor, 122);
  (*s3)->Credit("w3", 10);
  auto next = run(br->Publish(ctx(), "main", topic, body("after")));
  ASSERT_TRUE(next);
  ASSERT_TRUE(w3->waitCount(1));
  EXPECT_EQ(w3->got()[0].m.Seq, next->Seq);
  (*s3)->RemoveWorker("w3");
}

TEST(Gap, ARecreatedTableVoidsTheCursorAndTheSessionResumesInTheNewEpoch) {
  auto& env = brokerEnv::get();
  ASSERT_TRUE(env.ready()) << env.ready().error().message();
  capturedLog log;
  auto br = env.newBroker({}, log.logger());
  auto topic = env.newTopic("epoch");
  auto first = run(br->Publish(ctx(), "main", topic, body("old")));
  ASSERT_TRUE(first);
  auto w = std::make_shared<testWorker>("w");
  auto s = run(br->Attach(ctx(), "main", topic, "s", true, "earliest", "", "w", w->send(), w->close()));
  ASSERT_TRUE(s) << errorText(s);
  (*s)->Credit("w", 10);
  ASSERT_TRUE(w->waitCount(1));
  (*s)->Ack("w", first->Seq, 1);

  auto cfg = run(env.st()->VhostClientConfig(ctx(), "main"));
  ASSERT_TRUE(cfg);
  auto conn = run(ravodb::Connect(ctx(), *cfg));
  ASSERT_TRUE(conn) << errorText(conn);
  ASSERT_TRUE(run((*conn)->Exec(ctx(), "DROP TABLE q_" + topic)));
  ASSERT_TRUE(run((*conn)->Exec(ctx(), "CREATE TABLE q_" + topic +
                                            " (subject TEXT, headers TEXT, body BYTES, idem_key TEXT) WITH (RETENTION 3 d, SYNC)")));
  (*conn)->Close();
  auto inNew = run(br->Publish(ctx(), "main", topic, body("new epoch")));
  ASSERT_TRUE(inNew) << errorText(inNew);
  EXPECT_NE(inNew->Epoch, first->Epoch);

  ASSERT_TRUE(eventually([&] { return w->closedBySession(); })) << log.text();
  EXPECT_TRUE(log.has("sync epoch changed — cursor void, resuming at watermark"));
  (*s)->RemoveWorker("w");
  ASSERT_TRUE(run((*s)->WaitDone(ctx())));
  auto w2 = std::make_shared<testWorker>("w2");
  auto s2 = run(br->Attach(ctx(), "main", topic, "s", false, "", "", "w2", w2->send(), w2->close()));
  ASSERT_TRUE(s2) << errorText(s2);
  EXPECT_EQ((*s2)->Snapshot().Epoch, inNew->Epoch);
  (*s2)->Credit("w2", 10);
  auto after = run(br->Publish(ctx(), "main", topic, body("after")));
  ASSERT_TRUE(after);
  ASSERT_TRUE(w2->waitCount(1));
  EXPECT_EQ(w2->got().back().m.Seq, after->Seq);
  EXPECT_EQ(w2->got().back().m.Body, "after");
  (*s2)->RemoveWorker("w2");
}

}  // namespace
}  // namespace ravo::broker::testing
