/*
 * Pins the results of the broker core's pure helpers by calling them directly, with no broker,
 * store or executor running. The larger input sets sit in local tables walked by one loop, so a
 * new case is one more row, and a trace or streamed value names the row that failed. Encoder
 * results are compared as whole strings, which fixes key order and escaping as well as content.
 * The decoder gets both the encoder's own output and handwritten text, so round trips and
 * tolerance of damaged state are checked separately.
 */
#include "broker/logic.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace ravo::broker {
namespace {

using namespace std::chrono_literals;

TEST(TextFields, RefuseInvalidUTF8AndNUL) {
  const char* bad = "is not valid UTF-8";
  const char* nul = "contains a NUL byte";
  struct Case {
    const char* name;
    // A std::string, since a C string would end at the embedded NUL; that case passes its length
    // of 3 explicitly.
    std::string text;
    const char* want;  // null: storable
  };
  const Case cases[] = {
      {"empty", "", nullptr},
      {"ascii", "orders.eu", nullptr},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", nullptr},
      {"highest code point", "\xf4\x8f\xbf\xbf", nullptr},
      {"NUL inside", std::string("a\0b", 3), nul},
      {"lone continuation byte", "bad\xff", bad},
      {"truncated sequence at the end", "x\xe2\x82", bad},
      {"overlong slash", "\xc0\xaf", bad},
      {"overlong three bytes", "\xe0\x80\xaf", bad},
      {"surrogate", "\xed\xa0\x80", bad},
      {"above U+10FFFF", "\xf4\x90\x80\x80", bad},
      {"continuation missing", "\xc3(", bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* got = textFieldFault(c.text);
    if (c.want == nullptr) {
      // The message is streamed only on failure, when got is known to be non-null.
      EXPECT_EQ(got, nullptr) << got;
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.want);
    }
  }
  // The subject is valid, so the check has to go on past it and name the later field.
  Msg m;
  m.Subject = "ok";
  m.IdemKey = "k\xff";
  auto r = checkMsgText(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "message idempotency key is not valid UTF-8");
}

TEST(Ranges, AddMergesAndKeepsPairsApart) {
  struct Case {
    const char* name;
    Ranges start;
    std::int64_t seq;
    Ranges want;
  };
  // Seq 4 between [1,3] and [5,7] touches both neighbours, so the three become [1,7]. With [6,6]
  // above instead, 5 is still unsettled and the result stays [1,4], [6,6].
  const Case cases[] = {
      {"empty", {}, 5, {{5, 5}}},
      {"below, apart", {{10, 12}}, 5, {{5, 5}, {10, 12}}},
      {"adjacent below widens", {{10, 12}}, 9, {{9, 12}}},
      {"adjacent above widens", {{10, 12}}, 13, {{10, 13}}},
      {"inside is a no-op", {{10, 12}}, 11, {{10, 12}}},
      {"fills a gap of one, merges", {{1, 3}, {5, 7}}, 4, {{1, 7}}},
      {"between, apart", {{1, 3}, {9, 9}}, 6, {{1, 3}, {6, 6}, {9, 9}}},
      {"above all", {{1, 3}}, 100, {{1, 3}, {100, 100}}},
      {"joins lower, next stays apart", {{1, 3}, {6, 6}}, 4, {{1, 4}, {6, 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // addRange edits its argument in place, so each case works on a copy.
    Ranges r = c.start;
    addRange(r, c.seq);
    EXPECT_EQ(r, c.want);
  }
}

TEST(Ranges, InRanges) {
  Ranges r{{3, 5}, {9, 9}};
  for (std::int64_t s : {3, 4, 5, 9}) EXPECT_TRUE(inRanges(r, s)) << s;
  // 6 and 8 lie just outside the two pairs, which catches a bound that is off by one.
  for (std::int64_t s : {0, 2, 6, 8, 10}) EXPECT_FALSE(inRanges(r, s)) << s;
  EXPECT_FALSE(inRanges({}, 1));
}

TEST(Backoff, DoublesFromOneSecondAndCapsAtAMinute) {
  // Attempt 7 would give 64 s and is the first to hit the cap; 1000 checks that a huge exponent
  // still yields the cap rather than an overflowed value.
  const std::pair<int, Clock::duration> cases[] = {{-1, 1s}, {0, 1s}, {1, 1s}, {2, 2s}, {3, 4s}, {4, 8s},
                                                   {5, 16s}, {6, 32s}, {7, 60s}, {8, 60s}, {1000, 60s}};
  for (auto [attempts, want] : cases) EXPECT_EQ(backoffDur(attempts), want) << attempts;
  // 10 ms × 4 is 40 ms, cut to the 25 ms cap, so a capped delay need not be a power-of-two
  // multiple of the unit.
  EXPECT_EQ(backoffDur(3, 10ms, 25ms), 25ms);
  EXPECT_EQ(backoffDur(2, 10ms, 25ms), 20ms);
}

TEST(Filter, MatchSubject) {
  struct Case {
    const char* filter;
    const char* subject;
    bool want;
  };
  // "*" and "a*" are literals because they do not end in ".*", while ".*" is the shortest
  // wildcard. "orders." fails "orders.*" because the level after the dot is empty.
  const Case cases[] = {
      {"", "anything", true},         {"", "", true},
      {"orders.*", "orders.eu", true}, {"orders.*", "orders.eu.x", false},
      {"orders.*", "orders", false},   {"orders.*", "orders.", false},
      {"orders.*", "ordersx", false},  {"orders", "orders", true},
      {"orders", "Orders", false},     {"*", "*", true},
      {"*", "a", false},               {"a*", "a*", true},
      {"a*", "ab", false},             {".*", ".x", true},
      {".*", "x", false},              {"a.*.b", "a.x.b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matchSubject(c.filter, c.subject), c.want) << c.filter << " / " << c.subject;
}

TEST(State, EncodeOmitsEmptyPartsAndOrdersKeysAsText) {
  EXPECT_EQ(encodeState({}), "{}");
  subState st;
  st.att = {{1041, 3}};
  st.acked = {{1043, 1050}, {1052, 1052}};
  EXPECT_EQ(encodeState(st), R"({"att":{"1041":3},"acked":[[1043,1050],[1052,1052]]})");
  subState onlyAcked;
  onlyAcked.acked = {{7, 7}};
  EXPECT_EQ(encodeState(onlyAcked), R"({"acked":[[7,7]]})");
  subState keys;
  // The map holds 9 before 10, but the output sorts keys as text, where "10" comes before "9".
  keys.att = {{9, 2}, {10, 4}};
  EXPECT_EQ(encodeState(keys), R"({"att":{"10":4,"9":2}})");
}

TEST(State, DecodeRoundTripsAndSurvivesBadInput) {
  subState st;
  st.att = {{1041, 3}, {-2, 5}};
  st.acked = {{1043, 1050}, {1052, 1052}};
  auto back = decodeState(encodeState(st));
  EXPECT_EQ(back.att, st.att);
  EXPECT_EQ(back.acked, st.acked);

  struct Case {
    const char* name;
    const char* raw;
    std::map<std::int64_t, int> att;
    Ranges acked;
  };
  // A bad "att" key costs only its own entry, whereas a wrongly typed value or a malformed pair
  // discards the whole state, valid parts included. [1,3] and [4,5] are adjacent, so they come
  // back as [1,5].
  const Case cases[] = {
      {"empty text", "", {}, {}},
      {"not json", "{att:", {}, {}},
      {"not an object", "[1,2]", {}, {}},
      {"bad att key skipped", R"({"att":{"x":2,"7":3}})", {{7, 3}}, {}},
      {"blank in key skipped", R"({"att":{" 7":2,"8":3}})", {{8, 3}}, {}},
      {"att value not a number voids all", R"({"att":{"7":"3"},"acked":[[1,2]]})", {}, {}},
      {"acked pair malformed voids all", R"({"att":{"7":3},"acked":[[1]]})", {}, {}},
      {"acked brought back in order", R"({"acked":[[9,9],[1,3],[4,5]]})", {}, {{1, 5}, {9, 9}}},
      {"null parts", R"({"att":null,"acked":null})", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeState(c.raw);
    EXPECT_EQ(got.att, c.att);
    EXPECT_EQ(got.acked, c.acked);
  }
}

TEST(DeadLetter, EnvelopeAndKey) {
  Msg m;
  m.Seq = 41;
  m.Subject = "s";
  m.Headers = R"({"k":"<v>"})";
  EXPECT_EQ(dlqEnvelope(m, 5, "orders", "billing"),
            R"({"attempts":5,"headers":"{\"k\":\"\u003cv\u003e\"}","src_seq":41,"src_sub":"billing","src_topic":"orders"})");
  EXPECT_EQ(dlqIdemKey("orders", "billing", 41), "dlq-orders-billing-41");
  Msg bare;
  bare.Seq = 1;
  EXPECT_EQ(dlqEnvelope(bare, 5, "t", "s"),
            R"({"attempts":5,"headers":"","src_seq":1,"src_sub":"s","src_topic":"t"})");
  EXPECT_TRUE(isDLQTopic("orders__billing__dlq"));
  EXPECT_TRUE(isDLQTopic("dlq_0123456789abcdef"));
  EXPECT_FALSE(isDLQTopic("orders"));
  EXPECT_FALSE(isDLQTopic("dlqx"));
}

}  // namespace
}  // namespace ravo::broker
