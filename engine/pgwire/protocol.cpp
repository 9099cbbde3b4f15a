/*
 * Turns raw client bytes into framed packets and typed requests, and typed answers into backend
 * messages. Decoding takes two steps: a splitter looks at the front of a buffer and reports
 * NeedMore, Bad or one whole packet with the number of bytes to drop, then a parser takes that
 * packet's body. Frame bodies and query texts are views into the caller's buffer, while startup
 * parameters and SASL data are copied out. Encoding brackets the field writers between begin,
 * which reserves the length word, and end, which fills it in, so messages can follow one another
 * in the same string.
 */
#include "engine/pgwire/protocol.hpp"

#include "base/encoding.hpp"
#include "base/format.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ravo::pgwire {
namespace {

// Reads through unsigned char so that a byte of 0x80 or more is not sign-extended. The bytes 00 03
// 00 00 give 196608 whatever the host's byte order. Callers must have checked that four bytes are
// there.
std::uint32_t be32(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

Frame bad(std::string why) {
  Frame f;
  f.status = Frame::Status::Bad;
  f.error = std::move(why);
  return f;
}

// Reads one NUL-terminated string starting at pos; fails when no NUL follows.
bool readCString(std::string_view body, std::size_t& pos, std::string_view& out) {
  if (pos > body.size()) return false;
  auto nul = body.find('\0', pos);
  if (nul == std::string_view::npos) return false;
  out = body.substr(pos, nul - pos);
  // Steps over the NUL so the next call starts at the following string. pos may now equal
  // body.size(), where the next search finds nothing and fails.
  pos = nul + 1;
  return true;
}

}  // namespace

Frame SplitStartupPacket(std::string_view buf) {
  // A default Frame says NeedMore and consumes nothing.
  if (buf.size() < 4) return {};
  std::uint32_t len = be32(buf.data());
  // Judged from the length word alone, so a claim of 10001 bytes is refused with four bytes in
  // hand instead of being waited for. The lower bound, length word plus code word, guarantees the
  // parser a body of at least four bytes.
  if (len < 8 || len > kMaxStartupPacket) return bad("invalid length of startup packet");
  if (buf.size() < len) return {};
  Frame f;
  f.status = Frame::Status::Ok;
  f.body = buf.substr(4, len - 4);
  f.consumed = len;
  return f;
}

Frame SplitMessage(std::string_view buf, std::size_t maxBody) {
  if (buf.size() < 5) return {};
  std::uint32_t len = be32(buf.data() + 1);
  // The length counts itself but not the type byte, so 4 means an empty body. Refusing less keeps
  // the len - 4 below from wrapping around.
  if (len < 4) return bad(base::Sprintf("invalid message length %d", len));
  if (std::size_t{len} - 4 > maxBody) {
    return bad(base::Sprintf("message of type %q is too long: %d bytes, at most %d allowed",
                             std::string_view(buf.data(), 1), std::size_t{len} - 4, maxBody));
  }
  // Takes the type byte off the buffer size instead of adding it to len, which in 32 bits would
  // wrap to 0 for 0xffffffff.
  if (buf.size() - 1 < len) return {};
  Frame f;
  f.status = Frame::Status::Ok;
  f.type = buf[0];
  f.body = buf.substr(5, len - 4);
  f.consumed = std::size_t{len} + 1;
  return f;
}

// Matches names exactly, and the first of several equal names wins. Only Has tells an absent
// parameter from one sent with an empty value.
std::string StartupMessage::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

bool StartupMessage::Has(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return true;
  }
  return false;
}

base::Result<StartupPacket> ParseStartupPacket(std::string_view body) {
  if (body.size() < 4) return base::Error("invalid length of startup packet");
  std::uint32_t code = be32(body.data());
  // Built in place: copying the small request structs into the variant makes g++ 12 at -O1
  // with sanitizers warn about uninitialised members.
  base::Result<StartupPacket> out(boost::system::in_place_value);
  // The same word carries either a request code or a protocol version, so the codes are tried
  // first: 80877103 would otherwise read as version 1234.5679.
  switch (code) {
    case kSslRequestCode:
      if (body.size() != 4) return base::Error("invalid length of SSL request");
      out->emplace<SslRequest>();
      return out;
    case kGssEncRequestCode:
      if (body.size() != 4) return base::Error("invalid length of GSSAPI encryption request");
      out->emplace<GssEncRequest>();
      return out;
    case kCancelRequestCode: {
      // Twelve bytes are the code, the pid and the secret, four each.
      if (body.size() != 12) return base::Error("invalid length of cancel request");
      auto& c = out->emplace<CancelRequest>();
      c.pid = be32(body.data() + 4);
      c.secret = be32(body.data() + 8);
      return out;
    }
    default:
      break;
  }
  StartupMessage m;
  // 196608 is 0x00030000, hence major 3, minor 0. No version is refused here; 0x00020000 parses as
  // major 2 and the caller has to judge it.
  m.major = static_cast<std::uint16_t>(code >> 16);
  m.minor = static_cast<std::uint16_t>(code & 0xffff);
  // Parameters are name/value pairs of C strings, closed by one more NUL.
  std::size_t pos = 4;
  for (;;) {
    std::string_view name, value;
    if (!readCString(body, pos, name)) return base::Error("invalid startup packet layout: expected terminator as last byte");
    // An empty name is the closing NUL of the list. An empty value is legal and does not end it.
    if (name.empty()) break;
    if (!readCString(body, pos, value)) return base::Error("invalid startup packet layout: expected terminator as last byte");
    m.params.emplace_back(std::string(name), std::string(value));
  }
  if (pos != body.size()) return base::Error("invalid startup packet layout: expected terminator as last byte");
  out->emplace<StartupMessage>(std::move(m));
  return out;
}

base::Result<std::string_view> ParseQuery(std::string_view body) {
  if (body.empty() || body.back() != '\0') return base::Error("invalid Query message: missing string terminator");
  std::string_view q = body.substr(0, body.size() - 1);
  // With the final NUL cut off, any other would mean a second string hidden behind the first, as
  // in "select 1\0drop\0".
  if (q.find('\0') != std::string_view::npos) return base::Error("invalid Query message: NUL byte inside the query string");
  return q;
}

base::Result<SaslInitialResponse> ParseSaslInitialResponse(std::string_view body) {
  std::size_t pos = 0;
  std::string_view mech;
  if (!readCString(body, pos, mech)) return base::Error("invalid SASLInitialResponse message");
  // After a successful read pos is at most body.size(), so the subtraction cannot wrap.
  if (body.size() - pos < 4) return base::Error("invalid SASLInitialResponse message");
  // Read as signed because 0xffffffff stands for -1, no data. The result then has empty data, just
  // as for a length of 0.
  auto len = static_cast<std::int32_t>(be32(body.data() + pos));
  pos += 4;
  SaslInitialResponse r;
  r.mechanism = std::string(mech);
  if (len == -1) {
    if (pos != body.size()) return base::Error("invalid SASLInitialResponse message");
    return r;
  }
  // The negative test must come before the cast to size_t. The length has to match exactly: both a
  // short body and trailing bytes are refused.
  if (len < 0 || static_cast<std::size_t>(len) != body.size() - pos) return base::Error("invalid SASLInitialResponse message");
  r.data = std::string(body.substr(pos));
  return r;
}

// Reports where the broken sequence starts, not the byte that broke it: e2 28 a1 gives 0, although
// 28 is the culprit.
std::size_t InvalidUtf8At(std::string_view text) {
  auto s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Queries are mostly ASCII (hex-coded message bodies above all): skip it 64 bytes at a
    // time, then eight.
#if defined(__SSE2__)
    while (n - i >= 64) {
      auto at = [&](std::size_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + k)); };
      __m128i any = _mm_or_si128(_mm_or_si128(at(0), at(16)), _mm_or_si128(at(32), at(48)));
      // The mask holds the top bit of each byte of the four blocks or-ed together. Nonzero says
      // that a non-ASCII byte is somewhere in the 64, not where, so the finer steps below find it.
      if (_mm_movemask_epi8(any) != 0) break;
      i += 64;
    }
#endif
    while (n - i >= 8) {
      std::uint64_t w;
      // memcpy allows any alignment, and the mask tests the same bit in each byte, so byte order
      // does not matter.
      std::memcpy(&w, s + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The word loop can end exactly at the end of the text, where s[i] would be out of bounds.
    if (i >= n) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    // c0 and c1 could only start overlong forms of ASCII, so they fall through to the error, as do
    // lone continuation bytes and f5 upwards.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;  // overlong
      if (c == 0xed) hi = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;  // overlong
      if (c == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
      return i;
    }
    // Must precede the reads of the following bytes: a sequence cut off by the end of the text is
    // invalid at its lead byte.
    if (n - i < len) return i;
    if (s[i + 1] < lo || s[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

// ---- Encoder -------------------------------------------------------------------------------

std::size_t MessageWriter::begin(char type) {
  out_.push_back(type);
  // Taken after the type byte, which the length does not count. It is an offset, not a pointer,
  // because later appends may move the string's storage.
  std::size_t start = out_.size();
  out_.append(4, '\0');
  return start;
}

void MessageWriter::end(std::size_t start) {
  // Includes the four reserved bytes: a ReadyForQuery, with one byte of body, gets length 5.
  auto len = static_cast<std::uint32_t>(out_.size() - start);
  out_[start] = static_cast<char>(len >> 24);
  out_[start + 1] = static_cast<char>(len >> 16);
  out_[start + 2] = static_cast<char>(len >> 8);
  out_[start + 3] = static_cast<char>(len);
}

void MessageWriter::i16(std::int16_t v) {
  auto u = static_cast<std::uint16_t>(v);
  out_.push_back(static_cast<char>(u >> 8));
  out_.push_back(static_cast<char>(u));
}

void MessageWriter::i32(std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  char b[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8), static_cast<char>(u)};
  out_.append(b, 4);
}

// A C string cannot carry NUL: one inside (only possible in texts from elsewhere, never in
// parsed client strings) would cut the field short and shift every later one.
void MessageWriter::cstr(std::string_view s) {
  std::size_t at = out_.size();
  out_.append(s);
  // Starts at this field, so the NULs of earlier fields stay. Swapping one byte for another keeps
  // the size unchanged.
  for (std::size_t i = at; i < out_.size(); ++i) {
    if (out_[i] == '\0') out_[i] = '?';
  }
  out_.push_back('\0');
}

void MessageWriter::AuthenticationOk() {
  auto s = begin('R');
  i32(0);
  end(s);
}

void MessageWriter::AuthenticationSasl(const std::vector<std::string>& mechanisms) {
  auto s = begin('R');
  i32(10);
  for (const auto& m : mechanisms) cstr(m);
  // An empty string closes the list of mechanisms.
  u8(0);
  end(s);
}

void MessageWriter::AuthenticationSaslContinue(std::string_view data) {
  auto s = begin('R');
  i32(11);
  // Raw bytes with no terminator; the message length alone tells where they end.
  out_.append(data);
  end(s);
}

void MessageWriter::AuthenticationSaslFinal(std::string_view data) {
  auto s = begin('R');
  i32(12);
  out_.append(data);
  end(s);
}

void MessageWriter::ParameterStatus(std::string_view name, std::string_view value) {
  auto s = begin('S');
  cstr(name);
  cstr(value);
  end(s);
}

void MessageWriter::BackendKeyData(std::uint32_t pid, std::uint32_t secret) {
  auto s = begin('K');
  i32(static_cast<std::int32_t>(pid));
  i32(static_cast<std::int32_t>(secret));
  end(s);
}

void MessageWriter::NegotiateProtocolVersion(std::uint32_t newestMinor, const std::vector<std::string>& unrecognised) {
  auto s = begin('v');
  i32(static_cast<std::int32_t>((kProtocolMajor << 16) | newestMinor));
  i32(static_cast<std::int32_t>(unrecognised.size()));
  for (const auto& o : unrecognised) cstr(o);
  end(s);
}

void MessageWriter::ReadyForQuery(char status) {
  auto s = begin('Z');
  out_.push_back(status);
  end(s);
}

namespace {
// The width in bytes, or -1 for types of variable length.
std::int16_t typeLength(engine::TypeOid t) {
  switch (t) {
    case engine::TypeOid::Bool: return 1;
    case engine::TypeOid::Int4: return 4;
    case engine::TypeOid::Int8: return 8;
    case engine::TypeOid::Float8: return 8;
    case engine::TypeOid::Bytea:
    case engine::TypeOid::Text: return -1;
  }
  return -1;
}
}  // namespace

void MessageWriter::RowDescription(const std::vector<engine::Column>& columns) {
  auto s = begin('T');
  i16(static_cast<std::int16_t>(columns.size()));
  for (const auto& c : columns) {
    cstr(c.name);
    i32(0);  // table OID
    i16(0);  // column number
    // The enumerator's own value goes on the wire, so TypeOid must keep the numbers clients know,
    // such as 20 for Int8.
    i32(static_cast<std::int32_t>(c.type));
    i16(typeLength(c.type));
    i32(-1);  // type modifier
    i16(0);   // text format
  }
  end(s);
}

void MessageWriter::DataRow(const engine::Row& row) {
  auto s = begin('D');
  i16(static_cast<std::int16_t>(row.size()));
  for (const auto& cell : row) {
    // Null is length -1 with no bytes after it, distinct from an empty string, which has length 0.
    if (!cell) {
      i32(-1);
      continue;
    }
    i32(static_cast<std::int32_t>(cell->size()));
    out_.append(*cell);
  }
  end(s);
}

void MessageWriter::DataRowCells(std::span<const engine::OutCell> cells) {
  auto s = begin('D');
  i16(static_cast<std::int16_t>(cells.size()));
  for (const auto& cell : cells) {
    if (!cell.v) {
      i32(-1);
      continue;
    }
    std::string_view v = *cell.v;
    if (!cell.bytea) {
      i32(static_cast<std::int32_t>(v.size()));
      out_.append(v);
      continue;
    }
    // The hex size is known before encoding: "\x" plus two digits a byte, so three bytes take 8.
    i32(static_cast<std::int32_t>(2 + 2 * v.size()));
    out_.append("\\x");
    const std::size_t at = out_.size();
    out_.resize(at + 2 * v.size());
    // The pointer is taken only after the resize, which may have moved the buffer.
    base::HexEncodeTo(v, out_.data() + at);
  }
  end(s);
}

void MessageWriter::CommandComplete(std::string_view tag) {
  auto s = begin('C');
  cstr(tag);
  end(s);
}

void MessageWriter::EmptyQueryResponse() { end(begin('I')); }

void MessageWriter::ErrorResponse(std::string_view severity, std::string_view sqlstate, std::string_view message) {
  auto s = begin('E');
  u8('S');
  cstr(severity);
  u8('V');
  cstr(severity);
  u8('C');
  cstr(sqlstate);
  u8('M');
  cstr(message);
  // Each field is a letter and a C string; a zero in place of a letter ends the list.
  u8(0);
  end(s);
}

void MessageWriter::NotificationResponse(std::uint32_t pid, std::string_view channel, std::string_view payload) {
  auto s = begin('A');
  i32(static_cast<std::int32_t>(pid));
  cstr(channel);
  cstr(payload);
  end(s);
}

void MessageWriter::Result(const engine::StatementResult& r) {
  // A query that returns rows but found none still sends its RowDescription. ReadyForQuery is left
  // to the caller.
  if (r.returnsRows) {
    RowDescription(r.columns);
    for (const auto& row : r.rows) DataRow(row);
  }
  CommandComplete(r.tag);
}

}  // namespace ravo::pgwire
