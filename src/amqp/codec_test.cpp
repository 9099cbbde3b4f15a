/*
 * Checks the wire codec against literal bytes and the property JSON against literal text, mostly
 * through tables of named cases where SCOPED_TRACE tells which row failed. Input that a correct
 * writer would not produce, such as a false length or a refused type, is assembled by hand with
 * two small helpers for frame heads and field tables. Decoded frames and readers only view their
 * input, so the bytes sit in a named string that outlives them. The tests share no objects, but
 * the JSON ones set the time zone for the whole process.
 */
#include "amqp/codec.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace ravo::amqp {
namespace {

using namespace std::string_literals;

// Builds the seven octets before a payload, with channel and size high byte first: head(1, 0x0102,
// 3) gives 01 01 02 00 00 00 03. The size is whatever the caller claims, so a case can announce
// more bytes than it supplies. Payload and end octet are left to the caller.
std::string head(std::uint8_t typ, std::uint16_t ch, std::uint32_t size) {
  std::string h;
  h.push_back(static_cast<char>(typ));
  h.push_back(static_cast<char>(ch >> 8));
  h.push_back(static_cast<char>(ch));
  for (int s = 24; s >= 0; s -= 8) h.push_back(static_cast<char>(size >> s));
  return h;
}

// A whole frame takes 7 head octets, the payload and 1 end octet, so size 3 gives used 11 even
// with "next" behind it. On need and bad, used stays 0. The oversized cases supply only a head, so
// they fail unless the size is checked before the payload is awaited.
TEST(Frame, DecodeCases) {
  struct Case {
    const char* name;
    std::string buf;
    std::int64_t max;
    decoded::kind want;
    std::string err;
    std::size_t used;
  };
  // Exactly the default limit, which is still accepted: 131072 + 8 = 131080 octets used.
  const std::string big(131072, 'x');
  Case cases[] = {
      {"head incomplete", "\x01\x00", 0, decoded::need, "", 0},
      {"payload incomplete", head(1, 1, 10) + "abc", 0, decoded::need, "", 0},
      {"end octet missing", head(1, 1, 3) + "abc", 0, decoded::need, "", 0},
      {"whole frame", head(1, 5, 3) + "abc\xce" + "next", 0, decoded::ok, "", 11},
      {"empty heartbeat", head(8, 0, 0) + "\xce", 131072, decoded::ok, "", 8},
      {"size equal to the limit", head(3, 1, 131072) + big + "\xce", 131072, decoded::ok, "", 131080},
      {"size over the default limit", head(3, 1, 131073), 131072, decoded::bad,
       "frame size 131073 exceeds max 131072", 0},
      {"size over a negotiated limit", head(3, 1, 4097), 4096, decoded::bad, "frame size 4097 exceeds max 4096", 0},
      {"no limit", head(3, 1, 131073) + std::string(131073, 'y') + "\xce", 0, decoded::ok, "", 131081},
      {"zero end octet", head(1, 1, 1) + "a" + "\x00"s, 0, decoded::bad, "bad frame terminator 0x0", 0},
      {"other end octet", head(1, 1, 1) + "a\xab", 0, decoded::bad, "bad frame terminator 0xab", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decodeFrame(c.buf, c.max);
    EXPECT_EQ(d.k, c.want);
    EXPECT_EQ(d.err, c.err);
    EXPECT_EQ(d.used, c.used);
  }
  // The payload checked below points into buf; passing the temporary straight to decodeFrame would
  // leave it dangling. The two channel bytes differ so that a swapped order would show.
  const auto buf = head(1, 0x0102, 3) + "abc\xce";
  auto d = decodeFrame(buf, 0);
  EXPECT_EQ(d.f.typ, 1);
  EXPECT_EQ(d.f.channel, 0x0102);
  EXPECT_EQ(d.f.payload, "abc");
}

TEST(Frame, AppendAndParseMethod) {
  std::string out;
  appendFrame(out, frameMethod, 7, method(60, 40, "args"));
  auto d = decodeFrame(out, 0);
  ASSERT_EQ(d.k, decoded::ok);
  EXPECT_EQ(d.used, out.size());
  auto m = parseMethod(d.f.payload);
  EXPECT_EQ(m.cls, 60);
  EXPECT_EQ(m.meth, 40);
  EXPECT_EQ(m.args, "args");
  // One byte short of the two ids. The first two bytes alone would read as class 60, yet the
  // result must be all zero. The s suffix keeps the zero bytes in the string.
  const auto shortPayload = "\x00\x3c\x00"s;
  auto shortM = parseMethod(shortPayload);
  EXPECT_EQ(shortM.cls, 0);
  EXPECT_EQ(shortM.meth, 0);
  EXPECT_TRUE(shortM.args.empty());
}

// Bits gather in one octet, lowest first, until another kind of value is written: true, false,
// true is 1 + 4 = 5, and shortstr must put that octet out before its own length.
TEST(Args, BitsPackLowestFirstAndShareAnOctet) {
  wr w;
  w.bit(true);
  w.bit(false);
  w.bit(true);
  w.shortstr("q");
  EXPECT_EQ(w.bytes(), "\x05\x01q");

  // Eight bits fill an octet, so the ninth opens a second one with the value 1.
  wr nine;
  for (int i = 0; i < 9; ++i) nine.bit(true);
  EXPECT_EQ(nine.bytes(), "\xff\x01");

  const auto in = "\x05\x01q\x02"s;
  rd r(in);
  EXPECT_TRUE(r.bit());
  EXPECT_FALSE(r.bit());
  EXPECT_TRUE(r.bit());
  EXPECT_EQ(r.shortstr(), "q");
  // A non-bit read in between starts the next bit on a fresh octet.
  EXPECT_FALSE(r.bit());
  // The last octet is 2, binary 10, so its second bit is set. Bits left over in the earlier 5 are
  // all zero, so a reader that carried on with them would return false here.
  EXPECT_TRUE(r.bit());
  EXPECT_FALSE(r.err());
}

TEST(Args, IntegersAndStringsRoundTrip) {
  wr w;
  w.octet(0xfe);
  w.shortInt(0xbeef);
  w.longInt(0xdeadbeef);
  w.longlong(0x0102030405060708ULL);
  // The zero byte inside the text shows that length comes from the prefix and not from a
  // terminator.
  w.longstr("long\0str"s);
  const auto b = w.bytes();
  rd r(b);
  EXPECT_EQ(r.octet(), 0xfe);
  EXPECT_EQ(r.shortInt(), 0xbeef);
  EXPECT_EQ(r.longInt(), 0xdeadbeefu);
  EXPECT_EQ(r.longlong(), 0x0102030405060708ULL);
  EXPECT_EQ(r.longstr(), "long\0str"s);
  EXPECT_FALSE(r.err());
}

TEST(Args, ShortStringIsCutTo255Bytes) {
  std::string s(300, 'a');
  // Marks the last byte that survives the cut, index 254. The result is 256 bytes: one length
  // octet and 255 of text.
  s[254] = 'z';
  wr w;
  w.shortstr(s);
  auto b = w.bytes();
  ASSERT_EQ(b.size(), 256u);
  EXPECT_EQ(static_cast<unsigned char>(b[0]), 255);
  EXPECT_EQ(b.substr(1), s.substr(0, 255));
}

TEST(Args, ShortInputSticksAsAnError) {
  // The length octet promises five bytes and two follow. The literal is split because a and b are
  // hex digits and would otherwise be taken into the escape.
  const auto in = "\x05"
                  "ab"s;
  rd r(in);
  EXPECT_EQ(r.shortstr(), "");
  ASSERT_TRUE(r.err());
  // Every later read is a zero value and the first error stays.
  EXPECT_EQ(r.octet(), 0);
  EXPECT_FALSE(r.bit());
  EXPECT_EQ(*r.err(), "unexpected end of arguments");
}

// A table's bytes from (key, type octet, raw value) entries.
std::string tableBytes(std::initializer_list<std::pair<std::string, std::string>> entries) {
  // The key length goes into a single octet, so keys must stay within 255 bytes. Values are copied
  // raw, which lets a caller plant types or lengths that the reader should refuse.
  std::string inner;
  for (const auto& [k, v] : entries) {
    inner.push_back(static_cast<char>(k.size()));
    inner += k + v;
  }
  // A table has the same outer shape as a long string, a four-byte length and then that many
  // bytes. The entry k with "t\x01" becomes 00 00 00 04 01 6b 74 01.
  wr w;
  w.longstr(inner);
  return w.bytes();
}

TEST(Table, ReadsEveryAcceptedType) {
  struct Case {
    const char* name;
    std::string raw;  // type octet and value
    fieldValue want;
  };
  Case cases[] = {
      {"t true", "t\x07", true},
      {"t false", "t\x00"s, false},
      {"b", "b\xff", std::int8_t{-1}},
      {"B", "B\xff", std::uint8_t{255}},
      {"s", "s\xff\xfe", std::int16_t{-2}},
      {"u", "u\xff\xfe", std::uint16_t{65534}},
      {"I", "I\xff\xff\xff\xfd", std::int32_t{-3}},
      {"i", "i\xff\xff\xff\xfd", std::uint32_t{4294967293u}},
      {"l", "l\xff\xff\xff\xff\xff\xff\xff\xfc", std::int64_t{-4}},
      {"L", "L\x00\x00\x00\x00\x00\x00\x00\x05"s, std::int64_t{5}},
      {"T", "T\x00\x00\x00\x00\x00\x00\x00\x06"s, timestampValue{6}},
      {"S", "S\x00\x00\x00\x02hi"s, "hi"},
      {"x", "x\x00\x00\x00\x02\x00\x01"s, bytesValue{"\x00\x01"s}},
      {"A", "A\x00\x00\x00\x03t\x01V"s, fieldList{true, std::monostate{}}},
      {"V", "V", std::monostate{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto b = tableBytes({{"k", c.raw}});
    rd r(b);
    auto t = r.table();
    // The message is streamed only when the check fails, so the optional is not dereferenced while
    // empty.
    EXPECT_FALSE(r.err()) << *r.err();
    ASSERT_EQ(t.size(), 1u);
    // Equality also compares the variant's alternative, so the right number in the wrong integer
    // width fails. Both l and L are expected as a signed 64-bit value, and any non-zero octet
    // after t counts as true.
    EXPECT_TRUE(t["k"] == c.want);
  }
}

TEST(Table, UnsupportedTypeStopsTheRead) {
  for (char typ : {'d', 'D', 'f', '?'}) {
    SCOPED_TRACE(std::string(1, typ));
    const auto b = tableBytes({{"a", "t\x01"}, {"b", std::string(1, typ) + "12345678"}, {"c", "t\x01"}}) + "rest";
    rd r(b);
    auto t = r.table();
    ASSERT_TRUE(r.err());
    EXPECT_EQ(*r.err(), std::string("unsupported table value type \"") + typ + "\"");
    // Entry a was read before the failure, b keeps its key with a null value, and c is not reached
    // because the reader cannot tell where an unknown value ends.
    ASSERT_EQ(t.size(), 2u);
    EXPECT_TRUE(t["a"] == fieldValue(true));
    EXPECT_TRUE(t["b"] == fieldValue());
  }
}

TEST(Table, OverrunsAndDeepNestingAreErrors) {
  // A value that runs past the table's declared length.
  const auto ob = tableBytes({{"k", "S\x00\x00\x00\x09"s}}) + "123456789";
  // The table declares 7 bytes: key length, key, type and a four-byte string length of 9. The nine
  // characters do exist right after it, so only a check against the table's own end, not the
  // buffer's, catches the overrun.
  rd over(ob);
  (void)over.table();
  EXPECT_TRUE(over.err());

  // Tables nested far deeper than any client sends: refused, not recursed into.
  std::string inner = "\x00\x00\x00\x00"s;
  // Each pass wraps the previous table as the F value of key k in a new one. After 200 passes the
  // nesting is far beyond maxFieldDepth, which is 64.
  for (int i = 0; i < 200; ++i) {
    std::string entry = "\x01kF" + inner;
    wr w;
    w.longstr(entry);
    inner = w.bytes();
  }
  rd deep(inner);
  (void)deep.table();
  ASSERT_TRUE(deep.err());
  EXPECT_EQ(*deep.err(), "field table nested too deeply");
}

// Writing does not mirror reading: a signed 32-bit value widens to l, a double without a fraction
// also becomes l, and a fraction goes out as d, a type that rd refuses. A table that was read and
// written again may therefore carry other type octets.
TEST(Table, WriterUsesOnlyTheOutgoingTypes) {
  struct Case {
    const char* name;
    fieldValue in;
    std::string want;
  };
  Case cases[] = {
      {"bool", true, "t\x01"},
      {"int64", std::int64_t{-1}, "l\xff\xff\xff\xff\xff\xff\xff\xff"},
      {"uint32", std::uint32_t{7}, "i\x00\x00\x00\x07"s},
      {"int32 read from a client", std::int32_t{7}, "l\x00\x00\x00\x00\x00\x00\x00\x07"s},
      {"integral double", 3.0, "l\x00\x00\x00\x00\x00\x00\x00\x03"s},
      {"fraction", 1.5, "d\x3f\xf8\x00\x00\x00\x00\x00\x00"s},
      {"text", "ab", "S\x00\x00\x00\x02" "ab"s},
      {"null", std::monostate{}, "V"},
      {"list", fieldList{true}, "A\x00\x00\x00\x02t\x01"s},
      {"table", fieldTable{{"k", true}}, "F\x00\x00\x00\x04\x01kt\x01"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wr w;
    w.value(c.in);
    EXPECT_EQ(w.bytes(), c.want);
  }
}

// The flags are 0x0080 + 0x0040 + 0x0020 = 0x00e0. Fields follow flag order, not the order of the
// struct, where Timestamp is declared last.
TEST(Props, WireOrderPutsTimestampBetweenMessageIdAndType) {
  props p;
  p.MessageID = "m";
  p.Timestamp = 9;
  p.Type = "t";
  auto s = p.write();
  EXPECT_EQ(s, "\x00\xe0\x01m\x00\x00\x00\x00\x00\x00\x00\x09\x01t"s);
  EXPECT_TRUE(parseProps(s) == p);
}

TEST(Props, FullRoundTripAndClusterIdDropped) {
  props p;
  p.ContentType = "text/plain";
  p.ContentEncoding = "gzip";
  // A 64-bit integer and a string come back as the same alternatives. A 32-bit integer would
  // return as 64-bit and break the equality below.
  p.Headers = {{"x", std::int64_t{1}}, {"y", "z"}};
  p.DeliveryMode = 2;
  p.Priority = 5;
  p.CorrelationID = "c";
  p.ReplyTo = "r";
  p.Expiration = "60000";
  p.MessageID = "m";
  p.Type = "t";
  p.UserID = "u";
  p.AppID = "a";
  p.Timestamp = 1700000000;
  EXPECT_TRUE(parseProps(p.write()) == p);

  // Cluster id after the app id is read and discarded.
  props a;
  a.AppID = "a";
  auto s = a.write();
  // The cluster id flag, 0x0004, lies in the low byte of the flags word, hence index 1. Its value
  // can simply be appended because it comes last in flag order.
  s[1] = static_cast<char>(s[1] | pfClusterID);
  s += "\x02id";
  EXPECT_TRUE(parseProps(s) == a);
  EXPECT_TRUE(parseProps("\x80"s).empty());
}

TEST(Props, HeadersErrorLeavesLaterPropertiesEmpty) {
  // content type, then headers with a "d" value, then delivery mode and priority.
  std::string sec = "\xb8\x00"s + "\x04text" + tableBytes({{"a", "t\x01"}, {"b", "d12345678"}}) + "\x02\x05";
  // Flags 0xb800 announce content type, headers, delivery mode and priority. The octets 2 and 5
  // are present, but the sticky reader error from the d value keeps them from being read, while
  // everything decoded up to that point is kept.
  auto p = parseProps(sec);
  EXPECT_EQ(p.ContentType, "text");
  EXPECT_EQ(p.Headers.size(), 2u);
  EXPECT_TRUE(p.Headers["b"] == fieldValue());
  EXPECT_EQ(p.DeliveryMode, 0);
  EXPECT_EQ(p.Priority, 0);
}

TEST(Props, JSONForm) {
  // Header timestamps are rendered in the local zone, so the expected text ending in Z holds only
  // under UTC. tzset makes the C library pick up the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    const char* name;
    props p;
    std::string want;
  };
  props dm;
  dm.DeliveryMode = 2;
  props all;
  all.ContentType = "application/json";
  all.Headers = {{"z", std::int32_t{7}}, {"a", 1.5}, {"t", timestampValue{0}}, {"x", bytesValue{"hi"}},
                 {"n", fieldTable{{"q", fieldList{true, std::monostate{}}}}}};
  all.Priority = 3;
  all.ReplyTo = "amq.gen_1";
  all.AppID = "app";
  // The message timestamp stays a plain number in the JSON, unlike a timestamp inside the headers,
  // which becomes RFC 3339 text.
  all.Timestamp = 42;
  props odd;
  // JSON has no notation for NaN, and one such header empties the whole text instead of just
  // dropping that key.
  odd.Headers = {{"nan", std::numeric_limits<double>::quiet_NaN()}};
  Case cases[] = {
      {"all empty", props{}, ""},
      {"only delivery mode", dm, R"({"delivery_mode":2})"},
      {"table order, timestamp last, sorted header keys", all,
       R"({"content_type":"application/json","headers":{"a":1.5,"n":{"q":[true,null]},"t":"1970-01-01T00:00:00Z","x":"aGk=","z":7},"priority":3,"reply_to":"amq.gen_1","app_id":"app","timestamp":42})"},
      {"not encodable", odd, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.p.toJSON(), c.want);
  }
}

TEST(Props, FromJSONBack) {
  setenv("TZ", "UTC", 1);
  tzset();
  props in;
  // JSON does not carry the field types: the timestamp returns as a string and the 32-bit integer
  // as a 64-bit one. 1e20 is beyond the 64-bit integer range and must not spoil the other fields.
  in.Headers = {{"ts", timestampValue{0}}, {"i", std::int32_t{5}}, {"f", 1.5}, {"big", 1e20}};
  in.DeliveryMode = 2;
  auto p = propsFromJSON(in.toJSON());
  EXPECT_EQ(p.DeliveryMode, 2);
  EXPECT_TRUE(p.Headers["ts"] == fieldValue("1970-01-01T00:00:00Z"));
  EXPECT_TRUE(p.Headers["i"] == fieldValue(std::int64_t{5}));
  EXPECT_TRUE(p.Headers["f"] == fieldValue(1.5));

  struct Case {
    const char* name;
    std::string text;
    props want;
  };
  props ct;
  ct.ContentType = "x";
  props prio;
  prio.Priority = 9;
  Case cases[] = {
      {"empty text", "", props{}},
      {"not JSON", "nope", props{}},
      {"array", "[1,2]", props{}},
      {"unknown keys ignored", R"({"content_type":"x","X-Other":1})", ct},
      {"wrong kinds leave fields empty", R"({"content_type":5,"priority":"high","headers":[1],"delivery_mode":300})",
       props{}},
      {"numbers for octets", R"({"priority":9.0})", prio},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each field is judged by itself: a wrong kind, or 300 for a single octet, leaves it at its
    // default without an error, while 9.0 is accepted as 9.
    EXPECT_TRUE(propsFromJSON(c.text) == c.want);
  }
}

TEST(Props, ContentHeaderLayout) {
  auto h = contentHeader(70000, "\x00\x00"s);
  // Class 2, weight 2, body size 8 and the empty flags word 2 make 14. A body size of 70000 does
  // not fit in 16 bits, so a narrowed field would show.
  ASSERT_EQ(h.size(), 14u);
  rd r(h);
  EXPECT_EQ(r.shortInt(), 60);
  EXPECT_EQ(r.shortInt(), 0);
  EXPECT_EQ(r.longlong(), 70000u);
}

}  // namespace
}  // namespace ravo::amqp
