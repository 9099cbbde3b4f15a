#include "broker/core.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

namespace ravo::broker {
namespace {

using namespace std::chrono_literals;

Msg msg(std::int64_t seq, std::string subject = "", std::size_t bodyLen = 3) {
  Msg m;
  m.Seq = seq;
  m.Subject = std::move(subject);
  m.Body.assign(bodyLen, 'x');
  return m;
}

// A session's state under a hand-driven clock, with a lease already held.
struct fixture {
  explicit fixture(std::string filter = "")
      : log(std::make_shared<base::Logger>(static_cast<int>(base::Level::Error), stderr)),
        c(Options{}, log, "sub", std::move(filter)) {
    c.initLease(now, false);
    c.renewLeaseLocked(now);
  }
  void advance(Clock::duration d) {
    now += d;
    c.renewLeaseLocked(now);  // the checkpoint task keeps the lease in a live session
  }
  Worker& add(const std::string& id, std::int64_t credit) {
    auto w = c.addWorkerLocked(id, nullptr, nullptr);
    EXPECT_TRUE(w.has_value());
    c.creditLocked(id, credit);
    return **w;
  }
  void offer(std::int64_t from, std::int64_t to) {
    for (auto s = from; s <= to; ++s) EXPECT_EQ(c.offerLocked(msg(s), nullptr), sessionCore::offerResult::queued);
  }
  // Dispatches everything ready; answers "worker:seq/attempt" per delivery.
  std::vector<std::string> dispatch() {
    std::vector<std::string> got;
    while (Worker* w = c.dispatchOneLocked(now)) {
      const auto& it = w->out.back();
      got.push_back(w->id + ":" + std::to_string(it.m.Seq) + "/" + std::to_string(it.attempt) +
                    (it.redelivery ? "r" : ""));
    }
    return got;
  }
  std::shared_ptr<base::Logger> log;
  Clock::time_point now = Clock::time_point{} + 1000h;
  sessionCore c;
};

TEST(Core, AcksOutOfOrderFoldIntoTheCursor) {
  fixture f;
  f.add("w", 10);
  f.offer(1, 3);
  EXPECT_EQ(f.dispatch().size(), 3u);
  EXPECT_TRUE(f.c.ackLocked("w", 3, 1));
  EXPECT_EQ(f.c.ackedRanges, (Ranges{{3, 3}}));
  EXPECT_EQ(f.c.cursor, 0);
  EXPECT_TRUE(f.c.ackLocked("w", 1, 1));
  EXPECT_EQ(f.c.cursor, 1);
  EXPECT_EQ(f.c.ackedRanges, (Ranges{{3, 3}}));
  EXPECT_TRUE(f.c.ackLocked("", 2, 0));
  EXPECT_EQ(f.c.cursor, 3);
  EXPECT_TRUE(f.c.ackedRanges.empty());
}

// However a delivery leaves flight, its body's bytes leave the count that bounds what may be
// in flight (64 MiB): bytes left counted would stall dispatch once they added up.
TEST(Core, EveryWayOutOfFlightGivesBackItsBytes) {
  struct Case {
    const char* name;
    std::function<void(fixture&)> settle;
  };
  const Case cases[] = {
      {"ack", [](fixture& f) { EXPECT_TRUE(f.c.ackLocked("w", 1, 1)); }},
      {"nack", [](fixture& f) { EXPECT_TRUE(f.c.nackLocked("w", 1, 1, f.now)); }},
      {"expiry",
       [](fixture& f) {
         f.advance(Options{}.deliveryDeadline + 1s);
         f.c.sweepLocked(f.now);
       }},
      {"worker gone", [](fixture& f) { f.c.removeWorkerLocked("w", f.now); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    f.add("w", 10);
    ASSERT_EQ(f.c.offerLocked(msg(1, "", 1000), nullptr), sessionCore::offerResult::queued);
    ASSERT_EQ(f.dispatch().size(), 1u);
    EXPECT_EQ(f.c.inflightBytes, 1000);
    c.settle(f);
    EXPECT_TRUE(f.c.inflight.empty());
    EXPECT_EQ(f.c.inflightBytes, 0);
  }
}

TEST(Core, MissingSeqsDoNotHoldTheCursor) {
  fixture f;
  f.add("w", 10);
  EXPECT_EQ(f.c.offerLocked(msg(10), nullptr), sessionCore::offerResult::queued);
  EXPECT_EQ(f.c.offerLocked(msg(12), nullptr), sessionCore::offerResult::queued);
  f.dispatch();
  f.c.ackLocked("w", 12, 1);
  EXPECT_EQ(f.c.cursor, 0);  // 10 still in flight
  f.c.ackLocked("w", 10, 1);
  EXPECT_EQ(f.c.cursor, 12);
  EXPECT_TRUE(f.c.ackedRanges.empty());
}

// Pairs loaded from a checkpoint lie above seqs the feed has not read yet. The cursor may
// only jump a hole the feed has passed: otherwise a stalled feed (a slow read, a dead-letter
// copy on the feed task) lets acks of what it did read carry the cursor over unread messages.
TEST(Core, CursorJumpsOnlyHolesTheFeedHasPassed) {
  // Runs of seqs as inclusive [from, to].
  struct step {
    Ranges offered;  // what the feed reads next, in order
    Ranges acked;    // what the worker then acks
    std::int64_t cursor;  // the cursor afterwards
  };
  struct testCase {
    const char* name;
    Ranges loaded;
    std::vector<step> steps;
  };
  const testCase cases[] = {
      {"stalled feed below a loaded pair",
       {{3001, 3001}},
       {{{{101, 600}}, {{101, 600}}, 600},  // 601..3000 unread: the cursor waits
        {{{601, 3000}}, {{601, 3000}}, 3001}}},
      {"a hole the feed passed",
       {{110, 112}},
       {{{{101, 102}}, {{101, 102}}, 102},
        {{{105, 105}}, {{105, 105}}, 105},  // 103, 104 missing, but 106..109 unread
        {{{110, 110}}, {}, 112}}},          // the feed reached the pair: 106..109 do not exist
      {"a pair the feed has read past",
       {{110, 110}, {120, 120}},
       {{{{101, 101}}, {{101, 101}}, 101},
        {{{110, 110}, {115, 115}}, {{115, 115}}, 115},  // 111..114 passed, 116..119 not yet
        {{{120, 120}}, {}, 120}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fixture f;
    f.c.cursor = 100;
    f.c.feedSeen = 100;
    f.c.ackedRanges = tc.loaded;
    f.add("w", 1024);
    for (const auto& st : tc.steps) {
      for (auto [from, to] : st.offered) {
        for (auto seq = from; seq <= to; ++seq) f.c.offerLocked(msg(seq), nullptr);
      }
      for (auto [from, to] : st.acked) {
        for (auto seq = from; seq <= to; ++seq) {
          for (;;) {
            while (f.c.popOutLocked(*f.c.workers.at("w"), nullptr)) {  // the sender's part
            }
            if (f.c.inflight.contains(seq) || f.dispatch().empty()) break;
          }
          EXPECT_TRUE(f.c.ackLocked("w", seq, 0)) << seq;
        }
      }
      EXPECT_EQ(f.c.cursor, st.cursor);
    }
  }
}

// A dead-letter copy handed out before an era reset answers after it: its seq now names a
// message of the new era, which neither its settlement nor its parking may touch.
TEST(Core, DeadLetterResultsFromAnEarlierEraAreDropped) {
  for (bool landed : {true, false}) {
    SCOPED_TRACE(landed ? "copy landed" : "copy failed");
    fixture f;
    f.add("w", 10);
    f.c.priorAtt[1001] = 5;
    int prior = 0;
    f.c.cursor = 1000;
    f.c.feedSeen = 1000;
    ASSERT_EQ(f.c.offerLocked(msg(1001), &prior), sessionCore::offerResult::deadLetter);
    dlqItem old{msg(1001), prior, f.c.era};
    f.c.resetEraLocked(3);  // a new epoch: live seq 3
    f.add("w2", 10);
    f.offer(4, 5);
    f.dispatch();
    if (landed) {
      EXPECT_FALSE(f.c.settleDeadLetteredLocked(old));
    } else {
      f.c.parkLocked(old, f.now);
      EXPECT_TRUE(f.c.backoff.empty());
    }
    EXPECT_EQ(f.c.cursor, 3);
    EXPECT_TRUE(f.c.ackLocked("w2", 4, 1));
    EXPECT_EQ(f.c.cursor, 4);
  }
}

TEST(Core, CreditIsExactAndCapped) {
  fixture f;
  Worker& w = f.add("w", 5);
  f.offer(1, 20);
  EXPECT_EQ(f.dispatch().size(), 5u);
  EXPECT_TRUE(f.dispatch().empty());
  f.c.ackLocked("w", 1, 1);  // returns one credit
  EXPECT_EQ(f.dispatch(), std::vector<std::string>{"w:6/1"});
  f.c.creditLocked("w", 0);
  f.c.creditLocked("w", -3);
  EXPECT_EQ(w.credits, 0);
  f.c.creditLocked("w", 5000);
  EXPECT_EQ(w.credits, 1024);
  f.c.creditLocked("w", std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(w.credits, 1024);
  f.c.creditLocked("nobody", 5);  // ignored
}

TEST(Core, TwoWorkersAlternateInAttachOrder) {
  fixture f;
  f.add("a", 10);
  f.add("b", 10);
  f.offer(1, 4);
  EXPECT_EQ(f.dispatch(), (std::vector<std::string>{"a:1/1", "b:2/1", "a:3/1", "b:4/1"}));
}

TEST(Core, RemovedWorkersFlightsComeBackWithTheSameAttempt) {
  fixture f;
  f.add("a", 3);
  f.offer(1, 3);
  f.dispatch();
  f.add("b", 10);
  auto r = f.c.removeWorkerLocked("a", f.now);
  EXPECT_TRUE(r.found);
  EXPECT_TRUE(r.anyLeft);
  EXPECT_TRUE(f.c.inflight.empty());
  EXPECT_EQ(f.c.backoff.size(), 3u);
  EXPECT_TRUE(f.c.sweepLocked(f.now).empty());
  EXPECT_EQ(f.dispatch(), (std::vector<std::string>{"b:1/1r", "b:2/1r", "b:3/1r"}));
  EXPECT_EQ(f.c.removeWorkerLocked("b", f.now).anyLeft, false);
  EXPECT_FALSE(f.c.removeWorkerLocked("zzz", f.now).found);
}

TEST(Core, NackBacksOffThenDeadLettersAfterTheFifthDelivery) {
  fixture f;
  f.add("w", 10);
  f.offer(1, 1);
  EXPECT_EQ(f.dispatch(), std::vector<std::string>{"w:1/1"});
  const Clock::duration waits[] = {1s, 2s, 4s, 8s};
  for (int attempt = 1; attempt <= 4; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_TRUE(f.c.nackLocked("w", 1, attempt, f.now));
    f.advance(waits[attempt - 1] - 1ms);
    EXPECT_TRUE(f.c.sweepLocked(f.now).empty());
    EXPECT_TRUE(f.dispatch().empty());
    f.advance(1ms);
    EXPECT_TRUE(f.c.sweepLocked(f.now).empty());
    EXPECT_EQ(f.dispatch(), std::vector<std::string>{"w:1/" + std::to_string(attempt + 1) + "r"});
  }
  EXPECT_TRUE(f.c.nackLocked("w", 1, 5, f.now));
  f.advance(16s - 1ms);
  EXPECT_TRUE(f.c.sweepLocked(f.now).empty());
  f.advance(1ms);
  auto dead = f.c.sweepLocked(f.now);
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].m.Seq, 1);
  EXPECT_EQ(dead[0].attempts, 5);
  EXPECT_TRUE(f.dispatch().empty());
}

TEST(Core, ExpiryRedeliversWithoutReturningCredit) {
  fixture f;
  Worker& w = f.add("w", 1);
  f.offer(1, 1);
  f.dispatch();
  f.advance(30s);
  EXPECT_TRUE(f.c.sweepLocked(f.now).empty());  // deadline is not yet *before* now
  f.advance(1ms);
  f.c.sweepLocked(f.now);
  EXPECT_EQ(f.c.backoff.size(), 1u);
  EXPECT_EQ(w.credits, 0);
  f.advance(1s);
  f.c.sweepLocked(f.now);
  f.c.creditLocked("w", 1);
  EXPECT_EQ(f.dispatch(), std::vector<std::string>{"w:1/2r"});
}

TEST(Core, SettlementsMustMatchTheDelivery) {
  fixture f;
  f.add("a", 5);
  f.add("b", 5);
  f.offer(1, 2);
  f.dispatch();  // a:1, b:2
  f.c.nackLocked("a", 1, 1, f.now);
  f.advance(1s);
  f.c.sweepLocked(f.now);
  f.dispatch();  // seq 1 attempt 2 goes to b or a
  const std::string holder = f.c.inflight.at(1).wid;
  EXPECT_FALSE(f.c.ackLocked(holder, 1, 1)) << "older attempt";
  EXPECT_FALSE(f.c.ackLocked(holder == "a" ? "b" : "a", 1, 0)) << "other worker";
  EXPECT_FALSE(f.c.ackLocked(holder, 99, 0)) << "unknown seq";
  EXPECT_TRUE(f.c.ackLocked(holder, 1, 0));
  EXPECT_FALSE(f.c.ackLocked(holder, 1, 0)) << "already settled";
}

TEST(Core, ExtendRestartsTheDeadlineFromNow) {
  fixture f;
  f.add("w", 1);
  f.offer(1, 1);
  f.dispatch();
  f.advance(29s);
  EXPECT_TRUE(f.c.extendLocked("w", 1, 1, f.now));
  f.advance(29s);
  f.c.sweepLocked(f.now);
  EXPECT_EQ(f.c.inflight.size(), 1u);
  f.advance(1s + 1ms);
  f.c.sweepLocked(f.now);
  EXPECT_TRUE(f.c.inflight.empty());
}

TEST(Core, StoredStateKeepsTheLowestRangesAndRepeatCounts) {
  fixture f;
  f.add("w", 1000);
  f.offer(1, 800);
  f.dispatch();
  for (std::int64_t s = 2; s <= 800; s += 2) f.c.ackLocked("w", s, 1);
  EXPECT_EQ(f.c.ackedRanges.size(), 400u);
  // Seq 1 stays in flight (a blocker in flight is never forced out); 3 is delivered again.
  f.c.nackLocked("w", 3, 1, f.now);
  f.advance(1s);
  EXPECT_TRUE(f.c.sweepLocked(f.now).empty());
  EXPECT_EQ(f.dispatch(), std::vector<std::string>{"w:3/2r"});
  auto st = decodeState(f.c.encodeStateLocked());
  ASSERT_EQ(st.acked.size(), 300u);
  EXPECT_EQ(st.acked.front(), (Range{2, 2}));
  EXPECT_EQ(st.acked.back(), (Range{600, 600}));
  EXPECT_EQ(st.att, (std::map<std::int64_t, int>{{3, 2}}));  // first deliveries are not stored

  sessionCore again(Options{}, f.log, "sub", "");
  again.loadState(f.c.encodeStateLocked());
  EXPECT_EQ(again.priorAtt.at(3), 2);
  int prior = 0;
  EXPECT_EQ(again.offerLocked(msg(3), &prior), sessionCore::offerResult::queued);
  EXPECT_EQ(again.pending.back().attempt, 3);
  EXPECT_TRUE(again.pending.back().redelivery);
  EXPECT_EQ(again.offerLocked(msg(2), nullptr), sessionCore::offerResult::ignored);
}

// Counts survive a restart wherever the message waits: a redelivery queued behind a busy
// worker, and a count loaded from the last checkpoint whose message the feed has not read
// again yet.
TEST(Core, StoredStateKeepsCountsOfQueuedRedeliveriesAndUnreadLoadedOnes) {
  fixture f;
  f.c.loadState(R"({"att":{"50":4}})");
  f.add("w", 1);
  f.offer(1, 1);
  f.dispatch();
  f.c.nackLocked("w", 1, 1, f.now);
  f.advance(1s);
  f.c.sweepLocked(f.now);
  f.dispatch();  // attempt 2 out
  f.c.nackLocked("w", 1, 2, f.now);
  f.advance(2s);
  f.c.sweepLocked(f.now);
  ASSERT_EQ(f.c.pending.size(), 1u);  // attempt 3 queued, not yet dispatched
  EXPECT_EQ(decodeState(f.c.encodeStateLocked()).att, (std::map<std::int64_t, int>{{1, 2}, {50, 4}}));
}

TEST(Core, FilterSettlesWithoutDelivery) {
  fixture f("orders.*");
  f.add("w", 10);
  EXPECT_EQ(f.c.offerLocked(msg(1, "orders.eu"), nullptr), sessionCore::offerResult::queued);
  EXPECT_EQ(f.c.offerLocked(msg(2, "orders.eu.x"), nullptr), sessionCore::offerResult::filtered);
  EXPECT_EQ(f.c.offerLocked(msg(3, "orders"), nullptr), sessionCore::offerResult::filtered);
  EXPECT_EQ(f.c.cursor, 0);
  f.dispatch();
  f.c.ackLocked("w", 1, 1);
  EXPECT_EQ(f.c.cursor, 3);
}

TEST(Core, OfferIgnoresWhatIsTrackedAndDeadLettersRepeatOffenders) {
  fixture f;
  f.add("w", 1);
  f.offer(1, 2);
  f.dispatch();
  EXPECT_EQ(f.c.offerLocked(msg(1), nullptr), sessionCore::offerResult::ignored);  // in flight
  EXPECT_EQ(f.c.offerLocked(msg(2), nullptr), sessionCore::offerResult::ignored);  // pending
  f.c.priorAtt[7] = 5;
  int prior = 0;
  EXPECT_EQ(f.c.offerLocked(msg(7), &prior), sessionCore::offerResult::deadLetter);
  EXPECT_EQ(prior, 5);
  EXPECT_EQ(f.c.watermark, 7);
}

TEST(Core, BlockerInBackoffIsForcedOutBehindManyRanges) {
  fixture f;
  f.add("w", 1024);
  f.offer(1, 131);
  f.dispatch();
  f.c.nackLocked("w", 1, 1, f.now);
  for (std::int64_t s = 3; s <= 131; s += 2) f.c.ackLocked("w", s, 1);  // 65 ranges
  EXPECT_EQ(f.c.ackedRanges.size(), 65u);
  auto dead = f.c.sweepLocked(f.now);  // not yet due: forced
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].m.Seq, 1);
  EXPECT_EQ(dead[0].attempts, 5);
  f.c.settleLocked(1);
  EXPECT_EQ(f.c.cursor, 1);
  for (std::int64_t s = 2; s <= 130; s += 2) f.c.ackLocked("w", s, 1);
  EXPECT_EQ(f.c.cursor, 131);
}

TEST(Core, CursorWaitsForAMessageOnItsWayToTheDeadLetterTopic) {
  fixture f;
  f.add("w", 10);
  f.c.priorAtt[1] = 4;
  f.offer(1, 3);
  EXPECT_EQ(f.dispatch()[0], "w:1/5r");
  EXPECT_TRUE(f.c.nackLocked("w", 1, 5, f.now));
  f.advance(16s);
  auto dead = f.c.sweepLocked(f.now);
  ASSERT_EQ(dead.size(), 1u);
  f.c.ackLocked("w", 2, 1);
  f.c.ackLocked("w", 3, 1);
  EXPECT_EQ(f.c.cursor, 0) << "seq 1 is neither settled nor parked yet";
  EXPECT_EQ(f.c.offerLocked(msg(1), nullptr), sessionCore::offerResult::ignored) << "a re-read must not copy it twice";
  EXPECT_EQ(decodeState(f.c.encodeStateLocked()).att, (std::map<std::int64_t, int>{{1, 5}}));
  f.c.parkLocked(dead[0], f.now);  // the copy failed
  EXPECT_EQ(f.c.cursor, 0);
  EXPECT_EQ(f.c.backoff.size(), 1u);
  f.advance(5s);
  dead = f.c.sweepLocked(f.now);
  ASSERT_EQ(dead.size(), 1u);
  f.c.settleLocked(1);  // the copy landed
  EXPECT_EQ(f.c.cursor, 3);
}

// A blocker is forced out only once a delivery of it has failed. Two workers share the
// deliveries and every other seq gets settled (65 ranges); how the blocker, seq 1, came to be
// waiting decides. A delivery lost with its worker, or none at all, is no failure.
TEST(Core, BlockerIsForcedOutOnlyAfterAFailedDelivery) {
  struct tc {
    const char* name;
    bool forced;
  };
  for (const tc& t : {tc{"never delivered", false}, tc{"its worker left", false}, tc{"nacked", true},
                      tc{"expired", true}}) {
    SCOPED_TRACE(t.name);
    fixture f;
    const std::string name = t.name;
    if (name == "never delivered") {
      f.add("b", 200);
      f.offer(2, 131);
      f.dispatch();
      for (std::int64_t s = 3; s <= 131; s += 2) f.c.ackLocked("b", s, 1);
      ASSERT_EQ(f.c.offerLocked(msg(1), nullptr), sessionCore::offerResult::queued);
    } else {
      f.add("a", 200);
      f.add("b", 200);
      f.offer(1, 131);
      f.dispatch();  // a gets the odd seqs, b the even ones
      ASSERT_EQ(f.c.inflight.at(1).wid, "a");
      for (std::int64_t s = 3; s <= 131; s += 2) f.c.ackLocked("a", s, 1);
      if (name == "its worker left") {
        f.c.removeWorkerLocked("a", f.now);
      } else if (name == "nacked") {
        f.c.nackLocked("a", 1, 1, f.now);
        f.advance(1s);
      } else {
        f.advance(20s);
        for (std::int64_t s = 2; s <= 130; s += 2) f.c.extendLocked("b", s, 1, f.now);
        f.advance(11s);  // seq 1 expires at the next sweep
      }
    }
    ASSERT_EQ(f.c.ackedRanges.size(), 65u);
    auto dead = f.c.sweepLocked(f.now);
    if (!t.forced) {
      EXPECT_TRUE(dead.empty());
      EXPECT_TRUE(f.c.pendingSet.contains(1));
      continue;
    }
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].m.Seq, 1);
    EXPECT_EQ(dead[0].attempts, 5);
    EXPECT_FALSE(f.c.pendingSet.contains(1));
  }
}

TEST(Core, FullOutQueueIsPassedOverNotWaitedOn) {
  fixture f;
  Worker& slow = f.add("slow", 1024);
  f.offer(1, 1024);
  EXPECT_EQ(f.dispatch().size(), 1024u);
  // The client settles everything without reading: its credit comes back beyond the grant cap.
  for (std::int64_t s = 1; s <= 1024; ++s) f.c.ackLocked("", s, 0);
  EXPECT_EQ(slow.credits, 1024);
  EXPECT_EQ(slow.queued(), 1024u);
  f.offer(1025, 1030);
  EXPECT_TRUE(f.dispatch().empty()) << "the queue is full; the message waits in pending";
  EXPECT_FALSE(f.c.hasReadyLocked(f.now));
  f.add("other", 2);
  EXPECT_EQ(f.dispatch(), (std::vector<std::string>{"other:1025/1", "other:1026/1"}));
  bool wasFull = false;
  ASSERT_TRUE(f.c.popOutLocked(slow, &wasFull).has_value());
  EXPECT_TRUE(wasFull);
  EXPECT_EQ(f.dispatch(), std::vector<std::string>{"slow:1027/1"});
  EXPECT_TRUE(f.c.removeWorkerLocked("slow", f.now).found);  // never blocks
}

TEST(Core, LeaseGatesDispatch) {
  fixture f;
  f.c.initLease(f.now, true);  // foreign take-over: wait one lease length
  f.add("w", 5);
  f.offer(1, 1);
  EXPECT_TRUE(f.dispatch().empty());
  f.now += 2s - 1ms;
  EXPECT_TRUE(f.dispatch().empty());
  f.now += 1ms;
  f.c.renewLeaseLocked(f.now);
  EXPECT_EQ(f.dispatch().size(), 1u);
  f.offer(2, 2);
  f.now += 2s;  // lease ran out without renewal
  EXPECT_TRUE(f.dispatch().empty());
}

TEST(Core, InFlightBytesCapHoldsTheHead) {
  fixture f;
  f.add("w", 10);
  ASSERT_EQ(f.c.offerLocked(msg(1, "", 40 << 20), nullptr), sessionCore::offerResult::queued);
  ASSERT_EQ(f.c.offerLocked(msg(2, "", 30 << 20), nullptr), sessionCore::offerResult::queued);
  ASSERT_EQ(f.c.offerLocked(msg(3, "", 1), nullptr), sessionCore::offerResult::queued);
  EXPECT_EQ(f.dispatch(), std::vector<std::string>{"w:1/1"});  // 2 would pass 64 MiB; 3 waits behind it
  f.c.ackLocked("w", 1, 1);
  EXPECT_EQ(f.dispatch(), (std::vector<std::string>{"w:2/1", "w:3/1"}));
}

TEST(Core, FeedCapacityCountsPendingAndBackoff) {
  fixture f;
  f.offer(1, 1999);
  EXPECT_TRUE(f.c.feedHasCapacityLocked());
  f.offer(2000, 2000);
  EXPECT_FALSE(f.c.feedHasCapacityLocked());
}

TEST(Core, ResetEraDropsEverythingAndCollectsClosers) {
  fixture f;
  int closed = 0;
  ASSERT_TRUE(f.c.addWorkerLocked("a", nullptr, [&] { ++closed; }).has_value());
  f.c.creditLocked("a", 5);
  f.offer(1, 3);
  f.dispatch();
  auto closers = f.c.resetEraLocked(500);
  for (auto& c : closers) c();
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(f.c.cursor, 500);
  EXPECT_TRUE(f.c.gapped);
  EXPECT_TRUE(f.c.inflight.empty());
  EXPECT_TRUE(f.c.workers.empty());
  EXPECT_EQ(f.c.inflightBytes, 0);
  bool was = true;
  EXPECT_TRUE(f.c.closeLocked(&was).empty());
  EXPECT_FALSE(was);
  f.c.closeLocked(&was);
  EXPECT_TRUE(was);
  EXPECT_TRUE(f.c.addWorkerLocked("b", nullptr, nullptr).error().Is(ErrSessionClosing));
}

TEST(Core, InfoAndQueueFigures) {
  fixture f;
  auto q0 = f.c.queueLocked();
  EXPECT_EQ(q0.Ready, 0);
  EXPECT_EQ(q0.InFlight, 0);
  f.add("w", 2);
  EXPECT_EQ(f.c.addWorkerLocked("w", nullptr, nullptr).error().message(), "worker id \"w\" already attached");
  f.offer(1, 5);
  f.dispatch();
  auto q = f.c.queueLocked();
  EXPECT_EQ(q.InFlight, 2);
  EXPECT_EQ(q.Ready, 3);
  auto i = f.c.infoLocked(f.now);
  EXPECT_EQ(i.Lag, 5);
  EXPECT_EQ(i.Pending, 3);
  EXPECT_EQ(i.PendingBytes, 9);
  EXPECT_EQ(i.InFlightBytes, 6);
  EXPECT_EQ(i.StateBytes, 20);
  EXPECT_EQ(i.LeaseMarginMS, 2000);
  EXPECT_EQ(i.SinceCASMS, 0);
  sessionCore fresh(Options{}, f.log, "sub", "");
  EXPECT_EQ(fresh.infoLocked(f.now).SinceCASMS, 9223372036854);
}

}  // namespace
}  // namespace ravo::broker
