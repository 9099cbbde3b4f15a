/*
 * Translates between AMQP 0-9-1 bytes and the gateway's own values, and between message properties
 * and the JSON kept with a stored message. Incoming bytes pass through decodeFrame, then
 * parseMethod or parseProps, which hand out views into the caller's buffer or read fields with rd.
 * Outgoing values are collected in wr, wrapped by method or contentHeader and framed by
 * appendFrame. rd keeps its first error and returns zeros and empty strings from then on, so
 * callers may read a whole argument list before checking. Integers on the wire are big-endian.
 */
#include "amqp/codec.hpp"

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/json.hpp"

#include <boost/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

namespace ravo::amqp {

namespace json = boost::json;

namespace {

// The bytes are read as unsigned, since a char of 0x80 or more could otherwise be sign-extended
// over the higher bytes. The caller has checked that four bytes are there.
std::uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v >> 32));
  put32(out, static_cast<std::uint32_t>(v));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Frames

decoded decodeFrame(std::string_view buf, std::int64_t frameMax) {
  // While part of the frame has yet to arrive, d goes back as built, so the call can be repeated
  // on a longer buffer.
  decoded d;
  // The header is type 1, channel 2 and size 4 bytes.
  if (buf.size() < 7) return d;
  const std::uint32_t size = be32(buf.data() + 3);
  // Checked on the header alone, so an oversized frame is refused before its payload is waited
  // for. A frameMax of 0 or less means no limit; the limit is compared with the payload size,
  // without the 8 bytes around it.
  if (frameMax > 0 && static_cast<std::int64_t>(size) > frameMax) {
    d.k = decoded::bad;
    d.err = base::Sprintf("frame size %d exceeds max %d", static_cast<std::int64_t>(size), frameMax);
    return d;
  }
  // Widened before the addition, because a size near the 32-bit maximum would wrap. A size of 13
  // gives 21 bytes in all.
  const std::size_t total = 7 + static_cast<std::size_t>(size) + 1;
  if (buf.size() < total) return d;
  const auto end = static_cast<unsigned char>(buf[total - 1]);
  if (end != frameEnd) {
    d.k = decoded::bad;
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", end);
    d.err = std::string("bad frame terminator 0x") + hex;
    return d;
  }
  d.k = decoded::ok;
  d.f.typ = static_cast<std::uint8_t>(buf[0]);
  d.f.channel = static_cast<std::uint16_t>((static_cast<unsigned char>(buf[1]) << 8) | static_cast<unsigned char>(buf[2]));
  // A view into buf and not a copy: the frame must be handled before the caller discards the used
  // bytes.
  d.f.payload = buf.substr(7, size);
  d.used = total;
  return d;
}

// Writes exactly one frame; splitting a long body to fit the negotiated frame size is up to the
// caller.
void appendFrame(std::string& out, std::uint8_t typ, std::uint16_t channel, std::string_view payload) {
  out.push_back(static_cast<char>(typ));
  put16(out, channel);
  put32(out, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  out.push_back(static_cast<char>(frameEnd));
}

std::string method(std::uint16_t cls, std::uint16_t meth, std::string_view args) {
  std::string out;
  out.reserve(4 + args.size());
  put16(out, cls);
  put16(out, meth);
  out.append(args);
  return out;
}

// The arguments are a view into the payload. A payload too short for class and method gives a
// default methodView.
methodView parseMethod(std::string_view payload) {
  if (payload.size() < 4) return {};
  const auto* u = reinterpret_cast<const unsigned char*>(payload.data());
  return {static_cast<std::uint16_t>((u[0] << 8) | u[1]), static_cast<std::uint16_t>((u[2] << 8) | u[3]),
          payload.substr(4)};
}

// ---------------------------------------------------------------------------------------
// Reader

bool rd::need(std::size_t n) {
  // The first error sticks: every later read fails here and the position stays put. As i_ never
  // passes the end of b_, the subtraction below cannot wrap.
  if (err_) return false;
  if (b_.size() - i_ < n) {
    fail("unexpected end of arguments");
    return false;
  }
  return true;
}

std::uint8_t rd::octet() {
  // Any read other than bit() drops what is left of a started bit octet, so the next bit() begins
  // a new one.
  bn_ = 0;
  if (!need(1)) return 0;
  return static_cast<std::uint8_t>(b_[i_++]);
}

std::uint16_t rd::shortInt() {
  bn_ = 0;
  if (!need(2)) return 0;
  const auto* u = reinterpret_cast<const unsigned char*>(b_.data() + i_);
  i_ += 2;
  return static_cast<std::uint16_t>((u[0] << 8) | u[1]);
}

std::uint32_t rd::longInt() {
  bn_ = 0;
  if (!need(4)) return 0;
  auto v = be32(b_.data() + i_);
  i_ += 4;
  return v;
}

std::uint64_t rd::longlong() {
  bn_ = 0;
  if (!need(8)) return 0;
  std::uint64_t hi = be32(b_.data() + i_), lo = be32(b_.data() + i_ + 4);
  i_ += 8;
  return (hi << 32) | lo;
}

bool rd::bit() {
  // Up to eight bits in a row share one octet, lowest bit first: 0x05 yields true, false, true.
  if (bn_ == 0) {
    if (!need(1)) return false;
    bacc_ = static_cast<std::uint8_t>(b_[i_++]);
    bn_ = 8;
  }
  bool v = (bacc_ & 1) != 0;
  bacc_ = static_cast<std::uint8_t>(bacc_ >> 1);
  --bn_;
  return v;
}

std::string rd::shortstr() {
  auto n = octet();
  // If the length itself could not be read, n is 0 and need still fails because of the kept error.
  if (!need(n)) return {};
  std::string s(b_.substr(i_, n));
  i_ += n;
  return s;
}

std::string rd::longstr() {
  auto n = longInt();
  if (!need(n)) return {};
  std::string s(b_.substr(i_, n));
  i_ += n;
  return s;
}

fieldTable rd::table() { return tableAt(0); }
fieldValue rd::value() { return valueAt(0); }

fieldTable rd::tableAt(int depth) {
  fieldTable t;
  auto n = longInt();
  if (!need(n)) return t;
  // need has shown that the table's bytes are all there, but the reads inside check only against
  // the whole buffer. An entry may therefore run past end, which the comparison after the loop
  // reports.
  const std::size_t end = i_ + n;
  while (i_ < end && !err_) {
    auto key = shortstr();
    if (err_) break;
    auto v = valueAt(depth + 1);
    // When a key occurs twice, the later value replaces the earlier one.
    t[std::move(key)] = std::move(v);
  }
  if (!err_ && i_ != end) fail("field table overruns its length");
  return t;
}

fieldValue rd::valueAt(int depth) {
  // Bounds the recursion, since nesting costs the sender only a few bytes per level. Tables and
  // arrays both add one level for the values they contain.
  if (depth > maxFieldDepth) {
    fail("field table nested too deeply");
    return {};
  }
  auto typ = static_cast<char>(octet());
  if (err_) return {};
  switch (typ) {
    case 't': return octet() != 0;
    // The signed kinds reinterpret the same bits: an octet of 0xFF is -1 under 'b' and 255 under
    // 'B'.
    case 'b': return static_cast<std::int8_t>(octet());
    case 'B': return octet();
    case 's': return static_cast<std::int16_t>(shortInt());
    case 'u': return shortInt();
    case 'I': return static_cast<std::int32_t>(longInt());
    case 'i': return longInt();
    case 'l':
    case 'L': return static_cast<std::int64_t>(longlong());
    case 'T': return timestampValue{static_cast<std::int64_t>(longlong())};
    case 'S': return longstr();
    case 'x': return bytesValue{longstr()};
    case 'A': {
      fieldList l;
      auto n = longInt();
      if (!need(n)) return l;
      const std::size_t end = i_ + n;
      while (i_ < end && !err_) l.push_back(valueAt(depth + 1));
      if (!err_ && i_ != end) fail("field array overruns its length");
      return l;
    }
    case 'F': return tableAt(depth);
    case 'V': return {};
    default: {
      // The length of an unknown kind is unknown too, so nothing after it could be read; the whole
      // read fails.
      fail("unsupported table value type " + base::Quote(std::string(1, typ)));
      return {};
    }
  }
}

// ---------------------------------------------------------------------------------------
// Writer

void wr::flushBits() {
  // Each writer of a whole field calls this first, so bits collected so far reach the buffer
  // before the field that follows them.
  if (bn_ > 0) {
    buf_.push_back(static_cast<char>(bacc_));
    bacc_ = 0;
    bn_ = 0;
  }
}

void wr::octet(std::uint8_t v) {
  flushBits();
  buf_.push_back(static_cast<char>(v));
}
void wr::shortInt(std::uint16_t v) {
  flushBits();
  put16(buf_, v);
}
void wr::longInt(std::uint32_t v) {
  flushBits();
  put32(buf_, v);
}
void wr::longlong(std::uint64_t v) {
  flushBits();
  put64(buf_, v);
}
void wr::bit(bool v) {
  // A ninth bit in a row starts a new octet. Bits fill from the lowest: true, false, true gives
  // 0x05, which rd::bit reads back in the same order.
  if (bn_ == 8) flushBits();
  if (v) bacc_ = static_cast<std::uint8_t>(bacc_ | (1u << bn_));
  ++bn_;
}
void wr::shortstr(std::string_view s) {
  flushBits();
  // One length octet can count no further than 255.
  if (s.size() > 255) s = s.substr(0, 255);
  buf_.push_back(static_cast<char>(s.size()));
  buf_.append(s);
}
void wr::longstr(std::string_view s) {
  flushBits();
  put32(buf_, static_cast<std::uint32_t>(s.size()));
  buf_.append(s);
}
void wr::table(const fieldTable& t) {
  flushBits();
  // The entries go into a writer of their own because their total length comes first on the wire.
  // A table has the layout of a long string, a 32-bit length and then the bytes, so longstr can
  // write it.
  wr inner;
  for (const auto& [k, v] : t) {
    inner.shortstr(k);
    inner.value(v);
  }
  longstr(inner.bytes());
}

namespace {
// Called by std::visit with the kind a fieldValue holds. Each overload writes the type letter and
// then the value; tables and arrays come back here for their elements through wr::value.
struct valueWriter {
  wr& w;
  std::string& buf;
  void tag(char c) { w.octet(static_cast<std::uint8_t>(c)); }
  void signedInt(std::int64_t v) {
    tag('l');
    w.longlong(static_cast<std::uint64_t>(v));
  }
  void operator()(std::monostate) { tag('V'); }
  void operator()(bool b) {
    tag('t');
    w.octet(b ? 1 : 0);
  }
  // Values read from a client's table keep their number when they travel back out (a
  // returned message): every integer kind goes out as "l", as JSON would carry it.
  void operator()(std::int8_t v) { signedInt(v); }
  void operator()(std::uint8_t v) { signedInt(v); }
  void operator()(std::int16_t v) { signedInt(v); }
  void operator()(std::uint16_t v) { signedInt(v); }
  void operator()(std::int32_t v) { signedInt(v); }
  void operator()(std::int64_t v) { signedInt(v); }
  // This kind keeps its own letter, and rd reads "i" back as the same unsigned type.
  void operator()(std::uint32_t v) {
    tag('i');
    w.longInt(v);
  }
  void operator()(double d) {
    // A whole number that fits goes out as an integer: 3.0 becomes "l" with 3, while 3.5 stays a
    // double. The upper bound is exclusive because 2^63 itself does not fit into an int64.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      signedInt(static_cast<std::int64_t>(d));
      return;
    }
    tag('d');
    // The bit pattern is copied and not converted, so that longlong can send the double in
    // big-endian order.
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    w.longlong(bits);
  }
  void operator()(const timestampValue& t) {
    tag('T');
    w.longlong(static_cast<std::uint64_t>(t.secs));
  }
  void operator()(const std::string& s) {
    tag('S');
    w.longstr(s);
  }
  void operator()(const bytesValue& b) {
    // Byte arrays share the letter of strings, so they are read back as a string with the same
    // bytes.
    tag('S');
    w.longstr(b.b);
  }
  void operator()(const fieldTable& t) {
    tag('F');
    w.table(t);
  }
  void operator()(const fieldList& l) {
    tag('A');
    wr inner;
    for (const auto& e : l) inner.value(e);
    w.longstr(inner.bytes());
  }
};
}  // namespace

void wr::value(const fieldValue& v) {
  valueWriter vw{*this, buf_};
  std::visit(vw, v.v);
}

std::string wr::bytes() {
  // Bits still pending belong to the result. The buffer is moved out, so take the result once,
  // after the last write.
  flushBits();
  return std::move(buf_);
}

// ---------------------------------------------------------------------------------------
// Properties

bool props::empty() const {
  // Zero and the empty string stand for an absent property, here and in write and toJSON; a
  // priority sent explicitly as 0 is not told apart from none.
  return ContentType.empty() && ContentEncoding.empty() && Headers.empty() && DeliveryMode == 0 && Priority == 0 &&
         CorrelationID.empty() && ReplyTo.empty() && Expiration.empty() && MessageID.empty() && Type.empty() &&
         UserID.empty() && AppID.empty() && Timestamp == 0;
}

props parseProps(std::string_view section) {
  props p;
  if (section.size() < 2) return p;
  rd r(section);
  // The flag word says which fields follow, and they follow in the order of the tests below. A
  // wrong order would read one field's bytes as another's. If the section ends early, the fields
  // from there on stay empty or zero.
  const auto flags = r.shortInt();
  if (flags & pfContentType) p.ContentType = r.shortstr();
  if (flags & pfContentEncoding) p.ContentEncoding = r.shortstr();
  if (flags & pfHeaders) p.Headers = r.table();
  if (flags & pfDeliveryMode) p.DeliveryMode = r.octet();
  if (flags & pfPriority) p.Priority = r.octet();
  if (flags & pfCorrelationID) p.CorrelationID = r.shortstr();
  if (flags & pfReplyTo) p.ReplyTo = r.shortstr();
  if (flags & pfExpiration) p.Expiration = r.shortstr();
  if (flags & pfMessageID) p.MessageID = r.shortstr();
  if (flags & pfTimestamp) p.Timestamp = r.longlong();
  if (flags & pfType) p.Type = r.shortstr();
  if (flags & pfUserID) p.UserID = r.shortstr();
  if (flags & pfAppID) p.AppID = r.shortstr();
  // Read past and dropped; props has no field for it.
  if (flags & pfClusterID) (void)r.shortstr();
  return p;
}

// The values are written first and each sets its flag, then the flag word is put in front. The
// order must match parseProps. With only DeliveryMode 2 set the result is 10 00 02.
std::string props::write() const {
  std::uint16_t flags = 0;
  wr w;
  auto str = [&](const std::string& s, std::uint16_t f) {
    if (s.empty()) return;
    flags |= f;
    w.shortstr(s);
  };
  str(ContentType, pfContentType);
  str(ContentEncoding, pfContentEncoding);
  if (!Headers.empty()) {
    flags |= pfHeaders;
    w.table(Headers);
  }
  if (DeliveryMode != 0) {
    flags |= pfDeliveryMode;
    w.octet(DeliveryMode);
  }
  if (Priority != 0) {
    flags |= pfPriority;
    w.octet(Priority);
  }
  str(CorrelationID, pfCorrelationID);
  str(ReplyTo, pfReplyTo);
  str(Expiration, pfExpiration);
  str(MessageID, pfMessageID);
  if (Timestamp != 0) {
    flags |= pfTimestamp;
    w.longlong(Timestamp);
  }
  str(Type, pfType);
  str(UserID, pfUserID);
  str(AppID, pfAppID);
  std::string out;
  put16(out, flags);
  out += w.bytes();
  return out;
}

std::string contentHeader(std::uint64_t bodySize, std::string_view propSection) {
  std::string out;
  out.reserve(12 + propSection.size());
  put16(out, clsBasic);
  // The weight field, zero in AMQP 0-9-1. With the 8-byte body size behind it, the properties
  // begin at byte 12, where conn::onHeader looks for them.
  put16(out, 0);
  put64(out, bodySize);
  out.append(propSection);
  return out;
}

// The text depends on the time zone of the process. An offset of 19800 seconds is written +05:30:
// 19800 / 3600 is 5, and 330 minutes modulo 60 is 30.
std::string rfc3339Local(std::int64_t secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is set apart first, so the divisions work on a positive number and hours and minutes
  // carry no sign of their own.
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return out + buf;
}

namespace {

// Builds the JSON value of a field value; false when it has no JSON form (a non-finite number).
bool toJSONValue(const fieldValue& v, json::value& out) {
  struct visitor {
    json::value& out;
    bool operator()(std::monostate) {
      out = nullptr;
      return true;
    }
    bool operator()(bool b) {
      out = b;
      return true;
    }
    bool operator()(std::int8_t x) { return num(x); }
    bool operator()(std::uint8_t x) { return num(x); }
    bool operator()(std::int16_t x) { return num(x); }
    bool operator()(std::uint16_t x) { return num(x); }
    bool operator()(std::int32_t x) { return num(x); }
    bool operator()(std::uint32_t x) { return num(x); }
    bool operator()(std::int64_t x) { return num(x); }
    bool operator()(double d) {
      // JSON has no NaN or infinity. The false travels up through all enclosing lists and tables,
      // so one such number voids the whole conversion.
      if (!std::isfinite(d)) return false;
      out = d;
      return true;
    }
    bool operator()(const timestampValue& t) {
      // A timestamp turns into text, and bytes further down into base64; fromJSONValue reads both
      // back as plain strings.
      out = rfc3339Local(t.secs);
      return true;
    }
    bool operator()(const std::string& s) {
      out = s;
      return true;
    }
    bool operator()(const bytesValue& b) {
      out = base::Base64Encode(b.b);
      return true;
    }
    bool operator()(const fieldList& l) {
      json::array a;
      for (const auto& e : l) {
        json::value jv;
        if (!toJSONValue(e, jv)) return false;
        a.push_back(std::move(jv));
      }
      out = std::move(a);
      return true;
    }
    bool operator()(const fieldTable& t) {
      json::object o;
      for (const auto& [k, e] : t) {
        json::value jv;
        if (!toJSONValue(e, jv)) return false;
        o[k] = std::move(jv);
      }
      out = std::move(o);
      return true;
    }
    // The integer kinds all fit into an int64, even the largest 32-bit unsigned value, 4294967295.
    bool num(std::int64_t x) {
      out = x;
      return true;
    }
  };
  return std::visit(visitor{out}, v.v);
}

fieldValue fromJSONValue(const json::value& v, int depth) {
  // Values nested too deeply become null without an error, so the rest of the headers survives.
  if (depth > maxFieldDepth) return {};
  switch (v.kind()) {
    case json::kind::bool_: return v.get_bool();
    case json::kind::int64: return v.get_int64();
    case json::kind::uint64: {
      auto u = v.get_uint64();
      // A number above 9223372036854775807 has no place in an int64 and is kept as a double, which
      // may round it.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
      return static_cast<double>(u);
    }
    case json::kind::double_: {
      double d = v.get_double();
      // A whole number written with a fraction or an exponent, such as 5.0 or 1e3, becomes an
      // integer again.
      if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return static_cast<std::int64_t>(d);
      return d;
    }
    case json::kind::string: return std::string(v.get_string());
    case json::kind::array: {
      fieldList l;
      for (const auto& e : v.get_array()) l.push_back(fromJSONValue(e, depth + 1));
      return l;
    }
    case json::kind::object: {
      fieldTable t;
      for (const auto& [k, e] : v.get_object()) t[std::string(k)] = fromJSONValue(e, depth + 1);
      return t;
    }
    default: return {};
  }
}

// Accepts a non-negative whole number in any of the three forms in which the parser delivers
// numbers. On false, out keeps its value. For an 8-bit U, 2.0 gives 2, while 300 and -1 are turned
// down.
template <typename U>
bool unsignedOf(const json::value& v, U& out) {
  std::uint64_t u = 0;
  if (v.is_int64()) {
    if (v.get_int64() < 0) return false;
    u = static_cast<std::uint64_t>(v.get_int64());
  } else if (v.is_uint64()) {
    u = v.get_uint64();
  } else if (v.is_double()) {
    double d = v.get_double();
    // A cast of 2^64 or more would be undefined, so the range is tested first.
    if (d < 0 || d != std::trunc(d) || d >= 18446744073709551616.0) return false;
    u = static_cast<std::uint64_t>(d);
  } else {
    return false;
  }
  if (u > std::numeric_limits<U>::max()) return false;
  out = static_cast<U>(u);
  return true;
}

}  // namespace

// The object is assembled as text, so its members come out in a fixed order. No properties at all
// give an empty string and not "{}".
std::string props::toJSON() const {
  if (empty()) return {};
  std::string out = "{";
  auto member = [&](std::string_view key, const std::string& text) {
    // Only the opening brace is there before the first member, so a longer text means that a comma
    // is due.
    if (out.size() > 1) out += ',';
    out += base::JSONString(key);
    out += ':';
    out += text;
  };
  auto str = [&](std::string_view key, const std::string& s) {
    if (!s.empty()) member(key, base::JSONString(s));
  };
  str("content_type", ContentType);
  str("content_encoding", ContentEncoding);
  if (!Headers.empty()) {
    json::value h;
    // Headers without a JSON form void the whole result: the empty string also drops the content
    // type and the other members.
    if (!toJSONValue(fieldValue(Headers), h)) return {};
    // Sorted keys give equal headers the same text.
    member("headers", base::Marshal(h, {.sortKeys = true}));
  }
  if (DeliveryMode != 0) member("delivery_mode", std::to_string(DeliveryMode));
  if (Priority != 0) member("priority", std::to_string(Priority));
  str("correlation_id", CorrelationID);
  str("reply_to", ReplyTo);
  str("expiration", Expiration);
  str("message_id", MessageID);
  str("type", Type);
  str("user_id", UserID);
  str("app_id", AppID);
  if (Timestamp != 0) member("timestamp", std::to_string(Timestamp));
  out += '}';
  return out;
}

props propsFromJSON(std::string_view text) {
  props p;
  if (text.empty()) return p;
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  // Text that does not parse, or is no object, counts as no properties. Below, a member of the
  // wrong type is skipped on its own and the others are still read.
  if (ec || !v.is_object()) return p;
  const auto& o = v.get_object();
  auto str = [&](const char* key, std::string& field) {
    if (auto it = o.find(key); it != o.end() && it->value().is_string()) field = std::string(it->value().get_string());
  };
  str("content_type", p.ContentType);
  str("content_encoding", p.ContentEncoding);
  if (auto it = o.find("headers"); it != o.end() && it->value().is_object()) {
    auto t = fromJSONValue(it->value(), 0);
    if (auto* tt = std::get_if<fieldTable>(&t.v)) p.Headers = std::move(*tt);
  }
  if (auto it = o.find("delivery_mode"); it != o.end()) unsignedOf(it->value(), p.DeliveryMode);
  if (auto it = o.find("priority"); it != o.end()) unsignedOf(it->value(), p.Priority);
  str("correlation_id", p.CorrelationID);
  str("reply_to", p.ReplyTo);
  str("expiration", p.Expiration);
  str("message_id", p.MessageID);
  str("type", p.Type);
  str("user_id", p.UserID);
  str("app_id", p.AppID);
  if (auto it = o.find("timestamp"); it != o.end()) unsignedOf(it->value(), p.Timestamp);
  return p;
}

// Walks the text one character at a time. A NUL byte is valid here, and so is an empty string.
bool validUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The leading bits of the first byte give the length: 0 for one byte, 110 for two, 1110 for
    // three, 11110 for four. Anything else, such as a stray continuation byte, gives 0 and is
    // refused.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // The mask keeps the payload bits of the first byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and
    // 4. For E2 82 AC, cp starts at 2, becomes 0x82 and ends at 0x20AC.
    std::uint32_t cp = n == 1 ? c : c & (0xFFu >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Each length has a smallest code point; less than that is an overlong form, such as C0 80 for
    // 0. Surrogates and values above 0x10FFFF are no characters in UTF-8.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

}  // namespace ravo::amqp
