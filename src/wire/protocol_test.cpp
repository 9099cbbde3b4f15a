/*
 * Pins the text and decisions of the wire functions with tables of inputs and expected results,
 * needing no socket or broker. Most expected values are literals, so a changed byte in a frame or
 * message fails here. Two tests compare a hand-written fast path with a general implementation
 * instead: the msg frame with base::Marshal, and decodeControlFrame with decodeControlFrameJSON. A
 * change to one side of such a pair has to be matched on the other.
 */
#include "wire/protocol.hpp"

#include "base/error.hpp"

#include "base/json.hpp"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace ravo::wire {
namespace {

// Length decides which source counts: "Bearer " has seven characters, one more than the scheme
// word, so its empty token wins over the query's "q". "Bearer" alone has six and falls through to
// the query. Just one blank is cut after the scheme, which is why "Bearer  abc " keeps its second.
TEST(Bearer, HeaderWithExactSchemeElseQuery) {
  struct Case {
    const char* auth;
    const char* query;
    const char* want;
  };
  const Case cases[] = {
      {"Bearer abc", "q", "abc"},
      {"Bearer  abc ", "", " abc "},  // the rest as is; Authorize trims
      {"Bearer", "q", "q"},  // the scheme word alone (HTTP trims the blank after it) is no token
      {"Bearer ", "q", ""},
      {"bearer abc", "q", "q"},  // lower-case scheme not recognised
      {"Basic abc", "", ""},
      {"", "tok", "tok"},
      {"Bearer x", "", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth);
    EXPECT_EQ(bearerFrom(c.auth, c.query), c.want);
  }
}

TEST(CheckHeaders, ObjectOfAtMost32Keys) {
  // Builds an object of n distinct keys, so no row depends on how duplicates are counted: obj(2)
  // gives {"k0":0,"k1":1}.
  auto obj = [](int n) {
    std::string s = "{";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return s + "}";
  };
  struct Case {
    std::string h;
    const char* err;  // nullptr: valid
  };
  // 32 and 33 keys sit on either side of the limit. An empty text passes but the text null does
  // not, and malformed JSON gets the same message as a value of the wrong type.
  const Case cases[] = {
      {"", nullptr},
      {"{}", nullptr},
      {R"({"a":{"b":[1,2]},"c":null})", nullptr},
      {obj(32), nullptr},
      {obj(33), "headers has 33 keys (max 32)"},
      {"[]", "headers must be a JSON object"},
      {"\"text\"", "headers must be a JSON object"},
      {"12", "headers must be a JSON object"},
      {"null", "headers must be a JSON object"},
      {"{\"a\":", "headers must be a JSON object"},
      {"{} {}", "headers must be a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.h);
    auto r = checkHeaders(c.h);
    if (!c.err) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      // ASSERT ends the whole test here, since reading the error below needs a failed result.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

// The code is chosen from the words of the message, wherever they stand: "store: no vhost named"
// matches behind its prefix. Naming a topic and vhost is not enough, as the "is being deleted" row
// shows. Rewording a broker error can therefore change what the client is told.
TEST(AttachErrCode, NotFoundWordsElseUnavailable) {
  EXPECT_EQ(attachErrCode(base::Error("no topic \"t\" in vhost \"v\"")), "notfound");
  EXPECT_EQ(attachErrCode(base::Error("store: no vhost named \"x\"")), "notfound");
  EXPECT_EQ(attachErrCode(base::Error("no subscription \"s\" on v/t (pass create=1)")), "notfound");
  EXPECT_EQ(attachErrCode(base::Error("topic \"t\" in vhost \"v\" is being deleted")), "unavailable");
  EXPECT_EQ(attachErrCode(base::Error("engine: connection refused")), "unavailable");
}

TEST(Frames, SortedKeysAndHtmlSafeEscaping) {
  EXPECT_EQ(helloFrame(0, 3, "s<1>", "t", "v&w"),
            R"({"cursor":0,"epoch":3,"sub":"s\u003c1\u003e","t":"hello","topic":"t","vhost":"v\u0026w"})");
  // Body stays unset because the msg frame does not carry it; a delivery sends the body as a
  // binary frame of its own.
  broker::Msg m;
  m.Seq = 41;
  m.TS = 1700000000123;
  m.Subject = "a.b";
  m.Headers = R"({"k":"<v>"})";
  m.IdemKey = "";
  EXPECT_EQ(msgFrame(m, 2),
            R"({"attempt":2,"headers":"{\"k\":\"\u003cv\u003e\"}","idem":"","seq":41,"subject":"a.b","t":"msg","ts":1700000000123})");
  EXPECT_EQ(errorFrame("notfound", "no topic \"x\""), R"({"code":"notfound","error":"no topic \"x\"","t":"error"})");
  EXPECT_EQ(errBody("a valid bearer token with access to this vhost is required"),
            R"({"error":"a valid bearer token with access to this vhost is required"})");
  EXPECT_EQ(errBody("line\nbreak \"q\""), R"({"error":"line\nbreak \"q\""})");
}

// The delivery frame is written by hand; it must stay the text the generic writer makes of
// the same object with sorted keys, escapes and all.
TEST(Frames, MsgFrameIsTheSortedObject) {
  struct Case {
    std::int64_t seq, ts;
    int attempt;
    std::string subject, headers, idem;
  };
  // Covers both ends of the 64-bit range, control characters, invalid UTF-8 and a subject of 300
  // characters. A \x escape in C++ takes in every hex digit after it, so the blank behind \xfe is
  // needed to keep the "b" of "bad" out.
  const Case cases[] = {
      {0, 0, 1, "", "", ""},
      {41, 1700000000123, 2, "a.b", R"({"k":"<v>"})", "key-1"},
      {std::numeric_limits<std::int64_t>::max(), -1, 1000000, "q\"uote\\ \n\t\x01", "\xff\xfe bad utf-8",
       "\xe2\x80\xa8 line sep & <tag>"},
      {std::numeric_limits<std::int64_t>::min(), 5, 0, std::string(300, 'x'), "{}", "\xc3\xa9t\xc3\xa9"},
  };
  // Starts non-empty and is kept across the rows, so a msgFrameTo that appended without clearing
  // would fail at the first one.
  std::string reused = "left over from the last frame";
  for (const auto& c : cases) {
    broker::Msg m;
    m.Seq = c.seq;
    m.TS = c.ts;
    m.Subject = c.subject;
    m.Headers = c.headers;
    m.IdemKey = c.idem;
    const boost::json::object o{{"attempt", c.attempt}, {"headers", c.headers}, {"idem", c.idem}, {"seq", c.seq},
                                {"subject", c.subject}, {"t", "msg"},          {"ts", c.ts}};
    const auto want = base::Marshal(o, {.sortKeys = true});
    EXPECT_EQ(msgFrame(m, c.attempt), want) << c.subject;
    msgFrameTo(reused, m, c.attempt);
    EXPECT_EQ(reused, want) << c.subject;
  }
}

TEST(ControlFrame, DecodesLikeAStrictStructDecoder) {
  struct Case {
    const char* text;
    bool ok;
    // Filled by position as T, N, Seq, Attempt: {"ack", 0, 7, 2} is seq 7, attempt 2. Reordering
    // the struct's integer fields would still compile but change what the rows mean.
    controlFrame want;
  };
  // "t" beats "T" even when it comes second. The text null gives an all-zero frame, whose empty T
  // the subscribe loop ignores, while an array is refused. A negative n passes, as the decoder
  // checks only that it fits; 9223372036854775808 is one above the largest int64.
  const Case cases[] = {
      {R"({"t":"credit","n":100})", true, {"credit", 100, 0, 0}},
      {R"({"t":"ack","seq":7,"attempt":2})", true, {"ack", 0, 7, 2}},
      {R"({"T":"nack","SEQ":7,"Attempt":1})", true, {"nack", 0, 7, 1}},
      {R"({"t":"ack","seq":7})", true, {"ack", 0, 7, 0}},
      {R"({"t":"ack","seq":7,"attempt":null,"extra":[1]})", true, {"ack", 0, 7, 0}},
      {R"({"T":"x","t":"credit","n":-5})", true, {"credit", -5, 0, 0}},
      {"null", true, {"", 0, 0, 0}},
      {R"({"t":"ack","seq":7.5,"attempt":1})", false, {}},
      {R"({"t":"ack","seq":"7","attempt":1})", false, {}},
      {R"({"t":1})", false, {}},
      {R"({"t":"credit","n":9223372036854775808})", false, {}},
      {R"([1,2])", false, {}},
      {"not json", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = decodeControlFrame(c.text);
    ASSERT_EQ(f.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(f->T, c.want.T);
    EXPECT_EQ(f->N, c.want.N);
    EXPECT_EQ(f->Seq, c.want.Seq);
    EXPECT_EQ(f->Attempt, c.want.Attempt);
  }
}

// Frames in the plain form decode without a JSON document; they and their near misses must
// come out as the general decoder has them.
TEST(ControlFrame, PlainFormAnswersAsTheGeneralDecoder) {
  // Any 18-digit number fits an int64, whose maximum is 9223372036854775807; with 19 digits the
  // value decides, hence the rows on both sides of that maximum. Other rows vary key order, repeat
  // keys, or break the form by a blank, an escape, a sign or a cut-off end.
  const char* texts[] = {
      R"({"t":"ack","seq":7,"attempt":2})",
      R"({"attempt":2,"seq":7,"t":"ack"})",
      R"({"t":"credit","n":100})",
      R"({"t":"","n":0})",
      R"({"t":"ack","seq":999999999999999999,"attempt":1})",   // 18 digits
      R"({"t":"ack","seq":9223372036854775807,"attempt":1})",  // 19: the general decoder
      R"({"t":"ack","seq":9223372036854775808,"attempt":1})",
      R"({"t":"ack","seq":07,"attempt":1})",
      R"({"t":"ack","seq":-7,"attempt":1})",
      R"({"t":"ack","seq":-0,"attempt":1})",
      R"({"t":"ack","seq":7e0,"attempt":1})",
      R"({"t":"ack","seq":7,"seq":8,"attempt":1})",
      R"({"t":"ack","seq":7,"Seq":8,"attempt":1})",
      R"({"t":"ack", "seq":7,"attempt":1})",
      R"({"t":"a\u0063k","seq":7,"attempt":1})",
      R"({"t":"ack","seq":7,"attempt":1,})",
      R"({"t":"ack","seq":7,"attempt":1}x)",
      R"({"t":"ack","seq":7,"attempt":1)",
      R"({"t":"ack","seq":,"attempt":1})",
      R"({"t":ack,"seq":7})",
      R"({"t":"ack","seq":7,"x":1})",
      R"({"t":"ack","seq":7,"attempt":null})",
      R"({})",
      R"({"t")",
      "",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto a = decodeControlFrame(text);
    auto b = decodeControlFrameJSON(text);
    // Agreement is all that is asked here, refusals included; which answer is right is fixed by
    // the table of the test before.
    ASSERT_EQ(a.has_value(), b.has_value());
    if (!a) continue;
    EXPECT_EQ(a->T, b->T);
    EXPECT_EQ(a->N, b->N);
    EXPECT_EQ(a->Seq, b->Seq);
    EXPECT_EQ(a->Attempt, b->Attempt);
  }
}

TEST(WorkerID, TwelveLowercaseHexDigits) {
  auto a = newWorkerID();
  auto b = newWorkerID();
  // Both results must hold a value before they are dereferenced below.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 12u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // With 48 random bits, two equal IDs would come up by chance about once in 2.8e14 runs.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace ravo::wire
