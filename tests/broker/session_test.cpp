// Sessions against a real ravo-db: credit, round robin, redelivery, settlement, filters,
// checkpoints, take-over between brokers, back-off and dead-lettering.
#include "base/json.hpp"
#include "broker/logic.hpp"
#include "tests/broker/fixture.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <future>
#include <map>
#include <set>

namespace ravo::broker::testing {
namespace {

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = brokerEnv::get().ready();
    ASSERT_TRUE(r) << r.error().message();
  }

  std::vector<PubResult> publishN(Broker& br, const std::string& topic, int n, const std::string& subject = "") {
    std::vector<PubResult> out;
    for (int i = 0; i < n; ++i) {
      auto r = run(br.Publish(ctx(), "main", topic, body("m" + std::to_string(i), subject)));
      EXPECT_TRUE(r) << errorText(r);
      if (r) out.push_back(*r);
    }
    return out;
  }

  std::shared_ptr<Session> attach(Broker& br, const std::string& topic, const std::shared_ptr<testWorker>& w,
                                  const std::string& sub = "s", const std::string& start = "earliest",
                                  const std::string& filter = "") {
    auto s = run(br.Attach(ctx(), "main", topic, sub, true, start, filter, w->id(), w->send(), w->close()));
    EXPECT_TRUE(s) << errorText(s);
    return s ? *s : nullptr;
  }

  // n publishes in flight at once (the writer batches them); their results in seq order.
  std::vector<PubResult> publishMany(Broker& br, const std::string& topic, int n) {
    std::vector<PubResult> out;
    for (int from = 0; from < n; from += 256) {
      std::vector<std::future<base::Result<PubResult>>> futs;
      for (int i = from; i < std::min(n, from + 256); ++i) {
        futs.push_back(asio::co_spawn(runtime().Strand(), br.Publish(ctx(), "main", topic, body("m" + std::to_string(i))),
                                      asio::use_future));
      }
      for (auto& f : futs) {
        auto r = f.get();
        EXPECT_TRUE(r) << errorText(r);
        if (r) out.push_back(*r);
      }
    }
    std::sort(out.begin(), out.end(), [](const PubResult& a, const PubResult& b) { return a.Seq < b.Seq; });
    return out;
  }

  // Stores a checkpoint for subscription "s" as a previous owner in this process would have
  // left it: cursor, epoch and delivery state.
  void storeCheckpoint(Broker& br, const std::string& topic, std::int64_t epoch, std::int64_t cursor,
                       const std::string& state) {
    auto made = run(env.st()->CreateSub(ctx(), "main", topic, "s", epoch, cursor, ""));
    ASSERT_TRUE(made) << errorText(made);
    auto owned = run(env.st()->TakeOverSub(ctx(), br.InstanceID(), *made));
    ASSERT_TRUE(owned) << errorText(owned);
    auto rec = *owned;
    rec.State = state;
    auto saved = run(env.st()->SaveCursorCAS(ctx(), br.InstanceID(), rec));
    ASSERT_TRUE(saved) << errorText(saved);
  }

  brokerEnv& env = brokerEnv::get();
};

// A consumer acked the last message out of order and left: the checkpoint holds the cursor
// and a pair far above it. A new session's feed reads what fits (2000 pending) and then
// stalls (the engine paused); acks of all it read must not carry the cursor over the
// messages it has not read yet, and those are delivered once the feed goes on.
TEST_F(SessionTest, AStalledFeedNeverLetsTheCursorJumpOverUnreadMessages) {
  Options opts;
  opts.lease = 120s;  // the paused engine renews nothing; dispatch must go on meanwhile
  opts.feedRetry = 50ms;
  auto br = env.newBroker(opts);
  auto topic = env.newTopic("stalled");
  constexpr int N = 2600;
  auto pubs = publishMany(*br, topic, N);
  ASSERT_EQ(pubs.size(), static_cast<std::size_t>(N));
  const std::int64_t first = pubs.front().Seq, last = pubs.back().Seq;
  ASSERT_EQ(last - first, N - 1);
  storeCheckpoint(*br, topic, pubs.front().Epoch, first - 1,
                  base::Sprintf(R"({"acked":[[%d,%d]]})", last, last));

  auto w = std::make_shared<testWorker>("w");
  auto s = attach(*br, topic, w, "s", "", "");
  ASSERT_TRUE(s);
  ASSERT_TRUE(eventually([&] { return s->Info().Pending == 2000; })) << s->Info().Pending;
  ASSERT_TRUE(env.db().Pause());
  std::set<std::int64_t> got;
  auto ackAll = [&](std::size_t want) {
    return eventually([&] {
      for (auto& d : w->got()) {
        if (got.insert(d.m.Seq).second) s->Ack("w", d.m.Seq, d.attempt);
      }
      return got.size() >= want;
    });
  };
  s->Credit("w", 1024);
  bool readAll = ackAll(2000);
  const auto stalled = s->Info().Cursor;
  ASSERT_TRUE(env.db().Resume());
  ASSERT_TRUE(readAll) << got.size();
  EXPECT_EQ(stalled, first + 1999) << "the cursor jumped over messages the feed had not read";

  ASSERT_TRUE(ackAll(N - 1)) << got.size();
  ASSERT_TRUE(eventually([&] { return s->Info().Cursor == last; })) << s->Info().Cursor;
  EXPECT_EQ(got.size(), static_cast<std::size_t>(N - 1));
  EXPECT_EQ(*got.begin(), first);
  EXPECT_EQ(*got.rbegin(), last - 1);
  EXPECT_EQ(w->count(), static_cast<std::size_t>(N - 1)) << "each exactly once";
  s->RemoveWorker("w");
  ASSERT_TRUE(run(s->WaitDone(ctx())));
}

// The lease proves ownership as of when the proving write was sent: a checkpoint whose
// answer comes late must not stretch it, or a newcomer's take-over during the write would
// see two owners dispatching.
TEST_F(SessionTest, TheLeaseCountsFromWhenTheCheckpointWriteStarted) {
  testClock clock;
  Options opts;
  opts.now = clock.fn();
  opts.lease = 10s;
  opts.leaseConfirmMargin = 1s;
  auto br = env.newBroker(opts);
  auto topic = env.newTopic("lease");
  auto pubs = publishN(*br, topic, 1);
  auto w = std::make_shared<testWorker>("w");
  auto s = attach(*br, topic, w);
  ASSERT_TRUE(s);
  s->Credit("w", 1);
  ASSERT_TRUE(w->waitCount(1));
  ASSERT_TRUE(eventually([&] { return s->Info().LeaseMarginMS == 10000; }));
  ASSERT_TRUE(env.db().Pause());
  s->Ack("w", pubs[0].Seq, 1);
  std::this_thread::sleep_for(1s);  // the checkpoint write has started and waits on the engine
  clock.advance(4s);
  ASSERT_TRUE(env.db().Resume());
  ASSERT_TRUE(eventually([&] { return s->Snapshot().Cursor == pubs[0].Seq; }));
  EXPECT_EQ(s->Info().LeaseMarginMS, 6000) << "renewed from when the answer came";
  s->RemoveWorker("w");
}

// The feed reads again only when the engine says something was committed, or when a full
// batch may have more behind it. With the quiet-read fallback pushed out of reach, a lost
// wake-up would leave messages undelivered: a backlog larger than one read, single
// publishes each waited for, a burst committed in several batches, single ones again.
TEST_F(SessionTest, EveryCommitWakesTheFeed) {
  Options opts;
  opts.notifyWait = 1h;
  auto br = env.newBroker(opts);
  auto topic = env.newTopic("wake");
  std::size_t want = publishMany(*br, topic, 600).size();
  auto w = std::make_shared<testWorker>("w");
  auto s = attach(*br, topic, w, "s", "earliest");
  ASSERT_TRUE(s);
  s->Credit("w", 1000);
  ASSERT_TRUE(w->waitCount(want)) << w->count() << " of the backlog of " << want << " delivered";
  auto one = [&] {
    publishN(*br, topic, 1);
    ++want;
    return w->waitCount(want);
  };
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(one()) << "publish " << i << " not delivered";
  want += publishMany(*br, topic, 300).size();
  ASSERT_TRUE(w->waitCount(want)) << w->count() << " of " << want << " delivered";
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(one()) << "publish " << i << " after the burst not delivered";
  auto got = w->got();
  ASSERT_EQ(got.size(), want);
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].m.Seq, got[i - 1].m.Seq + 1);
  s->RemoveWorker("w");
}

// A topic's writer hands each batch it stored to the topic's sessions in the same process,
// which then do not read it back. What they deliver must be what the engine stored, and no
// row may be left behind: rows of another process's writer that land between this process's
// batches, rows published while the session's queue is full, and single rows of the other
// process once this one's writer is idle. A reference subscription in a third broker, which
// has no writer for the topic and reads everything from the feed, says what was stored.
// Quiet reads are pushed out of reach, so a row left behind fails the wait.
TEST_F(SessionTest, HandedOverBatchesAreWhatTheEngineStoredAndLeaveNoRowBehind) {
  Options opts;
  opts.notifyWait = 1h;
  auto local = env.newBroker(opts);
  auto other = env.newBroker(opts);
  auto reader = env.newBroker(opts);
  auto topic = env.newTopic("handed");
  auto w = std::make_shared<testWorker>("w");
  auto s = attach(*local, topic, w, "s", "latest");
  auto ref = std::make_shared<testWorker>("ref");
  auto r = attach(*reader, topic, ref, "ref", "latest");
  ASSERT_TRUE(s && r);
  s->Credit("w", 1024);
  r->Credit("ref", 1024);
  // The workers ack what they get, so credit keeps coming back.
  std::set<std::int64_t> acked, refAcked;
  auto settle = [](Session& sess, testWorker& wk, const std::string& id, std::set<std::int64_t>& done) {
    for (auto& d : wk.got()) {
      if (done.insert(d.m.Seq).second) sess.Ack(id, d.m.Seq, d.attempt);
    }
    return done.size();
  };
  int made = 0;
  auto msg = [&made](const std::string& from) {
    Msg m = body(base::Sprintf("%s-%d-", from, made) + std::string(static_cast<std::size_t>(made % 700), 'b'),
                 base::Sprintf("orders.%s.%d", from, made % 3));
    m.Headers = base::Sprintf(R"({"n":%d})", made);
    m.IdemKey = made % 2 ? base::Sprintf("k%d", made) : "";
    ++made;
    return m;
  };
  // Publishes n from each broker at once, so their batches interleave in the table.
  auto both = [&](Broker* a, Broker* b, int n) {
    std::vector<std::future<base::Result<PubResult>>> futs;
    for (int i = 0; i < n; ++i) {
      for (Broker* br : {a, b}) {
        if (br) futs.push_back(asio::co_spawn(runtime().Strand(), br->Publish(ctx(), "main", topic, msg(br == local.get() ? "l" : "o")), asio::use_future));
      }
    }
    std::size_t ok = 0;
    for (auto& f : futs) {
      auto res = f.get();
      EXPECT_TRUE(res) << errorText(res);
      ok += res ? 1 : 0;
    }
    return ok;
  };
  std::size_t want = 0;
  auto delivered = [&] {
    return eventually([&] {
      const auto a = settle(*s, *w, "w", acked), b = settle(*r, *ref, "ref", refAcked);
      return a >= want && b >= want;
    });
  };

  for (int round = 0; round < 8; ++round) want += both(local.get(), other.get(), 150);
  ASSERT_TRUE(delivered()) << acked.size() << " and " << refAcked.size() << " of " << want << " interleaved";

  // A full queue: the blocked worker leaves the pending messages where they are.
  w->block(true);
  want += both(local.get(), nullptr, 3400);  // 1024 in flight (the credit), the rest pending
  ASSERT_TRUE(eventually([&] { return s->Info().Pending >= 2000; })) << s->Info().Pending;
  w->block(false);
  ASSERT_TRUE(delivered()) << acked.size() << " of " << want << " past a full queue";

  // The other process alone, one at a time, with this one's writer idle.
  for (int i = 0; i < 5; ++i) {
    want += both(nullptr, other.get(), 1);
    ASSERT_TRUE(delivered()) << "the other process's publish " << i << " was not delivered";
  }
  want += both(local.get(), nullptr, 5);
  ASSERT_TRUE(delivered());

  auto bySeq = [](std::vector<delivery> v) {
    std::map<std::int64_t, Msg> m;
    for (auto& d : v) {
      EXPECT_TRUE(m.emplace(d.m.Seq, d.m).second) << "seq " << d.m.Seq << " delivered twice";
    }
    return m;
  };
  auto got = bySeq(w->got());
  auto stored = bySeq(ref->got());
  ASSERT_EQ(got.size(), want);
  ASSERT_EQ(stored.size(), want);
  EXPECT_EQ(got.rbegin()->first - got.begin()->first + 1, static_cast<std::int64_t>(want)) << "a seq was skipped";
  for (auto& [seq, m] : got) {
    auto it = stored.find(seq);
    ASSERT_NE(it, stored.end()) << seq;
    const Msg& st = it->second;
    EXPECT_EQ(m.TS, st.TS) << seq;
    EXPECT_EQ(m.Subject, st.Subject) << seq;
    EXPECT_EQ(m.Headers, st.Headers) << seq;
    EXPECT_EQ(m.Body, st.Body) << seq;
    EXPECT_EQ(m.IdemKey, st.IdemKey) << seq;
  }
  s->RemoveWorker("w");
  r->RemoveWorker("ref");
}

TEST_F(SessionTest, CreditIsExactAndTwoWorkersAlternate) {
  auto br = env.newBroker();
  auto topic = env.newTopic("credit");
  publishN(*br, topic, 10);
  auto a = std::make_shared<testWorker>("a");
  auto s = attach(*br, topic, a);
  ASSERT_TRUE(s);
  s->Credit("a", 5);
  ASSERT_TRUE(a->waitCount(5));
  ASSERT_TRUE(eventually([&] { return s->Info().Pending == 5; }));
  EXPECT_EQ(a->count(), 5u);
  EXPECT_EQ(s->Info().InFlight, 5);
  s->Ack("a", a->got()[0].m.Seq, 1);  // returns one credit
  ASSERT_TRUE(a->waitCount(6));
  ASSERT_TRUE(eventually([&] { return s->Info().Pending == 4; }));
  EXPECT_EQ(a->count(), 6u);

  auto b = std::make_shared<testWorker>("b");
  auto s2 = run(br->Attach(ctx(), "main", topic, "s", false, "", "", "b", b->send(), b->close()));
  ASSERT_TRUE(s2) << errorText(s2);
  EXPECT_EQ(s2->get(), s.get());
  auto dup = run(br->Attach(ctx(), "main", topic, "s", false, "", "", "b", b->send(), b->close()));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "worker id \"b\" already attached");

  // Both with credit before the messages exist: they alternate in attach order.
  auto t2 = env.newTopic("alt");
  auto c = std::make_shared<testWorker>("c");
  auto d = std::make_shared<testWorker>("d");
  auto s3 = attach(*br, t2, c, "s", "latest");
  ASSERT_TRUE(s3);
  ASSERT_TRUE(run(br->Attach(ctx(), "main", t2, "s", false, "", "", "d", d->send(), d->close())));
  s3->Credit("c", 5000);
  s3->Credit("d", 10);
  auto pubs = publishN(*br, t2, 4);
  ASSERT_TRUE(eventually([&] { return c->count() + d->count() == 4; }));
  ASSERT_EQ(c->count(), 2u);
  EXPECT_EQ(c->got()[0].m.Seq, pubs[0].Seq);
  EXPECT_EQ(d->got()[0].m.Seq, pubs[1].Seq);
  EXPECT_EQ(c->got()[1].m.Seq, pubs[2].Seq);
  EXPECT_EQ(d->got()[1].m.Seq, pubs[3].Seq);
  s->RemoveWorker("a");
  s->RemoveWorker("b");
  s3->RemoveWorker("c");
  s3->RemoveWorker("d");
}

TEST_F(SessionTest, DisconnectedWorkersMessagesGoToTheOtherWithTheSameAttempt) {
  auto br = env.newBroker();
  auto topic = env.newTopic("disc");
  publishN(*br, topic, 3);
  auto a = std::make_shared<testWorker>("a");
  auto b = std::make_shared<testWorker>("b");
  auto s = attach(*br, topic, a);
  ASSERT_TRUE(s);
  ASSERT_TRUE(run(br->Attach(ctx(), "main", topic, "s", false, "", "", "b", b->send(), b->close())));
  s->Credit("a", 3);
  ASSERT_TRUE(a->waitCount(3));
  s->Credit("b", 10);
  s->RemoveWorker("a");
  EXPECT_FALSE(a->closedBySession());
  ASSERT_TRUE(b->waitCount(3));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(b->got()[i].m.Seq, a->got()[i].m.Seq);
    EXPECT_EQ(b->got()[i].attempt, 1);
  }
  EXPECT_TRUE(eventually([&] { return br->Stats().Redelivered >= 3; }));
}

TEST_F(SessionTest, AcksFoldTheCursorAndCheckpointsSurviveANewSession) {
  auto br = env.newBroker();
  auto topic = env.newTopic("ckpt");
  auto pubs = publishN(*br, topic, 6);
  auto a = std::make_shared<testWorker>("a");
  auto s = attach(*br, topic, a);
  ASSERT_TRUE(s);
  s->Credit("a", 10);
  ASSERT_TRUE(a->waitCount(6));
  auto got = a->got();
  // Settle 1, 2, 3, 5: the cursor stops before 4; 5 is held as a range.
  for (int i : {2, 0, 1, 4}) s->Ack("a", got[static_cast<std::size_t>(i)].m.Seq, got[static_cast<std::size_t>(i)].attempt);
  s->Ack("a", got[3].m.Seq, 7);  // wrong attempt: ignored
  ASSERT_TRUE(eventually([&] { return s->Snapshot().Cursor == pubs[2].Seq; }));
  EXPECT_EQ(s->Info().AckedRanges, 1);
  EXPECT_EQ(br->Stats().Acked, 4);
  ASSERT_TRUE(eventually([&] { return s->Snapshot().State.find("acked") != std::string::npos; }));
  EXPECT_EQ(decodeState(s->Snapshot().State).acked, (Ranges{{pubs[4].Seq, pubs[4].Seq}}));

  // The last worker leaving closes the session after a final checkpoint.
  s->RemoveWorker("a");
  ASSERT_TRUE(run(s->WaitDone(ctx())));
  EXPECT_FALSE(br->Attached("main", topic, "s"));
  auto sub = run(env.st()->GetSub(ctx(), "main", topic, "s"));
  ASSERT_TRUE(sub && *sub);
  EXPECT_EQ((*sub)->Cursor, pubs[2].Seq);

  // A new session starts from the checkpoint: 4 and 6 again (first deliveries), never 5.
  auto b = std::make_shared<testWorker>("b");
  auto s2 = attach(*br, topic, b);
  ASSERT_TRUE(s2);
  EXPECT_NE(s2.get(), s.get());
  s2->Credit("b", 10);
  ASSERT_TRUE(b->waitCount(2));
  ASSERT_TRUE(eventually([&] { return s2->Info().Lag > 0 && s2->Info().Pending == 0; }));
  auto again = b->got();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].m.Seq, pubs[3].Seq);
  EXPECT_EQ(again[1].m.Seq, pubs[5].Seq);
  EXPECT_EQ(again[0].attempt, 1);
  for (auto& d : again) s2->Ack("", d.m.Seq, 0);
  ASSERT_TRUE(eventually([&] { return s2->Snapshot().Cursor == pubs[5].Seq; }));
  EXPECT_EQ(s2->Info().AckedRanges, 0);
  s2->RemoveWorker("b");
}

TEST_F(SessionTest, AttachErrorsAndStartPositions) {
  auto br = env.newBroker();
  auto topic = env.newTopic("start");
  publishN(*br, topic, 2);
  auto w = std::make_shared<testWorker>("w");
  auto none = run(br->Attach(ctx(), "main", topic, "absent", false, "", "", "w", w->send(), w->close()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), base::Sprintf("no subscription %q on %s/%s (pass create=1)", "absent", "main", topic));
  auto badName = run(br->Attach(ctx(), "main", topic, "Bad", true, "", "", "w", w->send(), w->close()));
  ASSERT_FALSE(badName);
  EXPECT_EQ(badName.error().message(), "subscription names are lowercase letters, digits and _ (max 58 chars)");
  auto noTopic = run(br->Attach(ctx(), "main", "nope", "s", true, "", "", "w", w->send(), w->close()));
  ASSERT_FALSE(noTopic);
  EXPECT_EQ(noTopic.error().message(), "no topic \"nope\" in vhost \"main\"");

  // "latest" (or anything but "earliest") starts after what is stored.
  auto s = attach(*br, topic, w, "late", "latest", "orders.*");
  ASSERT_TRUE(s);
  s->Credit("w", 10);
  auto p = run(br->Publish(ctx(), "main", topic, body("new", "orders.eu")));
  ASSERT_TRUE(p);
  publishN(*br, topic, 1, "orders.eu.x");
  publishN(*br, topic, 1, "orders");
  ASSERT_TRUE(w->waitCount(1));
  EXPECT_EQ(w->got()[0].m.Seq, p->Seq);
  s->Ack("w", p->Seq, 1);
  ASSERT_TRUE(eventually([&] { return s->Info().Cursor == p->Seq + 2; }));  // filtered ones settle too
  EXPECT_EQ(w->count(), 1u);
  s->RemoveWorker("w");
  ASSERT_TRUE(run(s->WaitDone(ctx())));

  // The stored filter wins over a new one.
  auto w2 = std::make_shared<testWorker>("w2");
  auto s2 = attach(*br, topic, w2, "late", "earliest", "");
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->Snapshot().Filter, "orders.*");
  s2->RemoveWorker("w2");
}

TEST_F(SessionTest, ConcurrentCreatorsShareOneSession) {
  auto br = env.newBroker();
  auto topic = env.newTopic("race");
  auto a = std::make_shared<testWorker>("a");
  auto b = std::make_shared<testWorker>("b");
  auto fa = asio::co_spawn(runtime().Strand(),
                           br->Attach(ctx(), "main", topic, "s", true, "", "", "a", a->send(), a->close()),
                           asio::use_future);
  auto fb = asio::co_spawn(runtime().Strand(),
                           br->Attach(ctx(), "main", topic, "s", true, "", "", "b", b->send(), b->close()),
                           asio::use_future);
  auto ra = fa.get();
  auto rb = fb.get();
  ASSERT_TRUE(ra) << errorText(ra);
  ASSERT_TRUE(rb) << errorText(rb);
  EXPECT_EQ(ra->get(), rb->get());
  EXPECT_EQ((*ra)->Info().Workers, 2);
  auto subs = run(env.st()->ListSubs(ctx(), "main"));
  ASSERT_TRUE(subs);
  EXPECT_EQ(std::count_if(subs->begin(), subs->end(), [&](const store::Sub& x) { return x.Topic == topic; }), 1);
  (*ra)->RemoveWorker("a");
  (*ra)->RemoveWorker("b");
}

TEST_F(SessionTest, AClientThatSettlesWithoutReadingNeverStallsTheSession) {
  auto br = env.newBroker();
  auto topic = env.newTopic("unread");
  auto slow = std::make_shared<testWorker>("slow");
  slow->block(true);  // its sender never completes a send
  auto s = attach(*br, topic, slow);
  ASSERT_TRUE(s);
  s->Credit("slow", 1024);
  auto pubs = publishN(*br, topic, 1100);
  // It acknowledges seqs blindly as they are handed to it, which returns credit past 1024.
  std::int64_t acked = 0;
  ASSERT_TRUE(eventually([&] {
    for (std::int64_t seq = pubs.front().Seq + acked; seq <= pubs.back().Seq; ++seq) {
      auto before = br->Stats().Acked;
      s->Ack("", seq, 0);
      if (br->Stats().Acked == before) break;
      ++acked;
    }
    return s->Info().InFlight == 0 && acked >= 1024 && s->Info().Pending > 0;
  }));
  // Its queue is full: the rest waits in pending, and a second worker takes it over.
  auto other = std::make_shared<testWorker>("other");
  ASSERT_TRUE(run(br->Attach(ctx(), "main", topic, "s", false, "", "", "other", other->send(), other->close())));
  s->Credit("other", 1024);
  ASSERT_TRUE(other->waitCount(static_cast<std::size_t>(1100 - acked)));
  s->RemoveWorker("slow");  // takes the session mutex: must not block
  s->RemoveWorker("other");
  ASSERT_TRUE(run(s->WaitDone(ctx())));
  slow->block(false);
}

TEST_F(SessionTest, FailingSendRemovesTheWorkerAndRedelivers) {
  auto br = env.newBroker();
  auto topic = env.newTopic("fail");
  publishN(*br, topic, 2);
  auto bad = std::make_shared<testWorker>("bad");
  bad->failSends();
  auto good = std::make_shared<testWorker>("good");
  auto s = attach(*br, topic, bad);
  ASSERT_TRUE(s);
  ASSERT_TRUE(run(br->Attach(ctx(), "main", topic, "s", false, "", "", "good", good->send(), good->close())));
  s->Credit("bad", 2);
  ASSERT_TRUE(eventually([&] { return s->Info().Workers == 1; }));
  s->Credit("good", 2);
  ASSERT_TRUE(good->waitCount(2));
  EXPECT_EQ(good->got()[0].attempt, 1);
  s->RemoveWorker("good");
}

TEST_F(SessionTest, StatisticsWithAndWithoutSessions) {
  auto br = env.newBroker();
  auto q = br->Queue();
  EXPECT_EQ(base::Marshal(ToJSON(q)), R"({"ready":0,"in_flight":0})");
  EXPECT_TRUE(br->Sessions().empty());
  auto topic = env.newTopic("stats");
  publishN(*br, topic, 4);
  auto w = std::make_shared<testWorker>("w");
  auto s = attach(*br, topic, w);
  ASSERT_TRUE(s);
  s->Credit("w", 1);
  ASSERT_TRUE(w->waitCount(1));
  ASSERT_TRUE(eventually([&] { return br->Queue().Ready == 3; }));
  EXPECT_EQ(br->Queue().InFlight, 1);
  auto infos = br->Sessions();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].Topic, topic);
  EXPECT_EQ(infos[0].Name, "s");
  EXPECT_EQ(infos[0].Workers, 1);
  EXPECT_EQ(infos[0].Lag, 4);
  EXPECT_TRUE(br->Attached("main", topic, "s"));
  s->RemoveWorker("w");
  ASSERT_TRUE(run(s->WaitDone(ctx())));
  EXPECT_FALSE(br->Attached("main", topic, "s"));
}

}  // namespace
}  // namespace ravo::broker::testing
