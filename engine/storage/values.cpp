#include "engine/storage/values.hpp"

#include <array>
#include <charconv>
#include <chrono>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ravo::engine::storage {
namespace {

std::string Shown(std::string_view s) {
  if (s.size() > 40) return std::string(s.substr(0, 40)) + "...";
  return std::string(s);
}

}  // namespace

using sql::ColType;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

SqlError NoSuchTable(std::string_view t) { return {"42P01", "no such table \"" + std::string(t) + "\""}; }
SqlError NoSuchDatabase(std::string_view d) { return {"3D000", "no such database \"" + std::string(d) + "\""}; }

// A BYTES cell in text format, "\\x" and two digits per byte, written into a buffer sized once
// (feed reads return bodies this way).
std::string HexCell(std::string_view in) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 + in.size() * 2, '\0');
  out[0] = '\\';
  out[1] = 'x';
  char* o = out.data() + 2;
  for (unsigned char c : in) {
    *o++ = kDigits[c >> 4];
    *o++ = kDigits[c & 15];
  }
  return out;
}

// Hex digits to bytes into a buffer sized once: message bodies arrive this way, so this is
// the hot loop of every insert.
bool DecodeHex(std::string_view in, std::string& out) {
  static const auto kTable = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(i);
    for (int i = 0; i < 6; ++i) {
      t['a' + i] = static_cast<std::int8_t>(10 + i);
      t['A' + i] = static_cast<std::int8_t>(10 + i);
    }
    return t;
  }();
  if (in.size() % 2 != 0) return false;
  out.resize(in.size() / 2);
  char* o = out.data();
  std::size_t i = 0, j = 0;
#if defined(__SSE2__)
  // 16 digits to 8 bytes at a time. A digit is '0'..'9' as it stands, or 'a'..'f' once
  // lowered (only 'A'..'F' and 'a'..'f' lower into that range); anything else fails the
  // whole input, as in the byte loop.
  const __m128i c0 = _mm_set1_epi8('0' - 1), c9 = _mm_set1_epi8('9' + 1);
  const __m128i ca = _mm_set1_epi8('a' - 1), cf = _mm_set1_epi8('f' + 1);
  const __m128i lower = _mm_set1_epi8(0x20), low8 = _mm_set1_epi16(0x00ff);
  const __m128i digitBase = _mm_set1_epi8('0'), letterBase = _mm_set1_epi8('a' - 10);
  for (; i + 16 <= in.size(); i += 16, j += 8) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + i));
    __m128i l = _mm_or_si128(v, lower);
    __m128i isDigit = _mm_and_si128(_mm_cmpgt_epi8(v, c0), _mm_cmpgt_epi8(c9, v));
    __m128i isLetter = _mm_and_si128(_mm_cmpgt_epi8(l, ca), _mm_cmpgt_epi8(cf, l));
    if (_mm_movemask_epi8(_mm_or_si128(isDigit, isLetter)) != 0xffff) return false;
    __m128i nib = _mm_or_si128(_mm_and_si128(isDigit, _mm_sub_epi8(v, digitBase)),
                               _mm_andnot_si128(isDigit, _mm_sub_epi8(l, letterBase)));
    // Each 16-bit lane holds a pair: the high digit in its low byte, the low digit above it.
    __m128i bytes = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(nib, low8), 4), _mm_srli_epi16(nib, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + j), _mm_packus_epi16(bytes, bytes));
  }
#endif
  for (; i < in.size(); i += 2, ++j) {
    int hi = kTable[static_cast<unsigned char>(in[i])];
    int lo = kTable[static_cast<unsigned char>(in[i + 1])];
    if ((hi | lo) < 0) return false;
    o[j] = static_cast<char>(hi << 4 | lo);
  }
  return true;
}

bool ValidUtf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == 0) return false;
      ++i;
      continue;
    }
    int len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::optional<std::int64_t> ParseInt(std::string_view s) {
  std::int64_t v = 0;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Reads a literal as a value of the column's type, the way PostgreSQL reads an untyped
// literal for a column: '\x..' is hex for a BYTES column and plain text for a TEXT column.
std::optional<SqlError> Convert(const sql::Value& v, ColType t, std::string_view col, Bound& out) {
  using K = sql::Value::Kind;
  out.ext = nullptr;
  auto mismatch = [&](const char* what) {
    return SqlError{"42804", "column \"" + std::string(col) + "\" is of type " + sql::ColTypeName(t) +
                                 " but the value is " + what};
  };
  switch (v.kind) {
    case K::Null:
      out.k = Bound::K::Null;
      return std::nullopt;
    case K::Bool:
      if (t == ColType::Bool) {
        out.k = Bound::K::Int;
        out.i = v.boolean ? 1 : 0;
      } else if (t == ColType::Text) {
        out.k = Bound::K::Text;
        out.s = v.boolean ? "true" : "false";
      } else {
        return mismatch("a boolean");
      }
      return std::nullopt;
    case K::Number:
      if (t == ColType::Int) {
        auto n = ParseInt(v.text);
        if (!n) {
          if (v.text.find('.') != std::string::npos) {
            return SqlError{"22P02", "invalid input syntax for type INT: \"" + Shown(v.text) + "\""};
          }
          return SqlError{"22003", "value \"" + Shown(v.text) + "\" is out of range for type INT"};
        }
        out.k = Bound::K::Int;
        out.i = *n;
      } else if (t == ColType::Text) {
        out.k = Bound::K::Text;
        out.s = v.text;
      } else {
        return mismatch("a number");
      }
      return std::nullopt;
    case K::String:
      switch (t) {
        case ColType::Text:
          if (!ValidUtf8(v.text)) return SqlError{"22021", "invalid byte sequence for encoding \"UTF8\""};
          out.k = Bound::K::Text;
          out.ext = &v.text;
          return std::nullopt;
        case ColType::Bytes:
          out.k = Bound::K::Blob;
          if (v.text.size() >= 2 && v.text[0] == '\\' && v.text[1] == 'x') {
            out.ext = nullptr;
            if (!DecodeHex(std::string_view(v.text).substr(2), out.s)) {
              return SqlError{"22P02", "invalid hexadecimal data in BYTES literal"};
            }
          } else {
            out.ext = &v.text;
          }
          return std::nullopt;
        case ColType::Int: {
          auto n = ParseInt(v.text);
          if (!n) return SqlError{"22P02", "invalid input syntax for type INT: \"" + Shown(v.text) + "\""};
          out.k = Bound::K::Int;
          out.i = *n;
          return std::nullopt;
        }
        case ColType::Bool: {
          std::string l;
          for (char c : v.text) l += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
          if (l == "t" || l == "true" || l == "yes" || l == "on" || l == "1") {
            out.i = 1;
          } else if (l == "f" || l == "false" || l == "no" || l == "off" || l == "0") {
            out.i = 0;
          } else {
            return SqlError{"22P02", "invalid input syntax for type BOOL: \"" + Shown(v.text) + "\""};
          }
          out.k = Bound::K::Int;
          return std::nullopt;
        }
      }
  }
  return std::nullopt;
}

TypeOid OidOf(ColType t) {
  switch (t) {
    case ColType::Int: return TypeOid::Int8;
    case ColType::Bytes: return TypeOid::Bytea;
    case ColType::Bool: return TypeOid::Bool;
    case ColType::Text: return TypeOid::Text;
  }
  return TypeOid::Text;
}

}  // namespace ravo::engine::storage
