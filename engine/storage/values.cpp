/*
 * Turns a parsed literal into a Bound value for a column, and holds the small text helpers that
 * this needs. Convert picks a rule by the literal's kind, then by the column's type, and leans on
 * ParseInt, ValidUtf8 and DecodeHex for the contents. A failure comes back as an SqlError with a
 * SQLSTATE code, and out may then be half filled and must not be bound. Strings are mostly bound
 * as views rather than copied, so the literal has to outlive the Bound. No state is kept between
 * calls.
 */
#include "engine/storage/values.hpp"

#include "base/encoding.hpp"

#include <array>
#include <charconv>
#include <chrono>

namespace ravo::engine::storage {
namespace {

// Keeps an error message short when the rejected literal is huge: 41 bytes or more become the
// first 40 and "...".
std::string Shown(std::string_view s) {
  if (s.size() > 40) return std::string(s.substr(0, 40)) + "...";
  return std::string(s);
}

}  // namespace

using sql::ColType;

// Wall-clock time, which can step when the system clock is set, so a difference of two calls is no
// reliable duration.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

SqlError NoSuchTable(std::string_view t) { return {"42P01", "no such table \"" + std::string(t) + "\""}; }
SqlError NoSuchDatabase(std::string_view d) { return {"3D000", "no such database \"" + std::string(d) + "\""}; }

// A BYTES cell in text format, "\\x" and two digits per byte (feed reads return bodies this
// way).
std::string HexCell(std::string_view in) {
  std::string out = "\\x";
  base::HexAppend(out, in);
  return out;
}

// Hex digits to bytes into a buffer sized once: message bodies arrive this way, so this is
// the hot loop of every insert.
bool DecodeHex(std::string_view in, std::string& out) {
  // The output is sized at half the input, so an odd count has to be refused before anything is
  // decoded.
  if (in.size() % 2 != 0) return false;
  // The old contents of out are lost from here on, even when a bad digit makes the call return
  // false.
  out.resize(in.size() / 2);
  return base::HexDecodeTo(in, out.data());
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
    // The lead byte gives the sequence length and the top bits of the code point; each
    // continuation byte adds six more. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // A sequence cut off by the end of the input is refused here, before the loop below could read
    // past it.
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Each length has a smallest code point that needs it. C0 80 decodes to 0, which is below
    // 0x80, so it is an overlong form; ED A0 80 decodes to 0xD800, a surrogate.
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
  // from_chars does not accept a leading plus sign, so it is removed first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "12a" stops at the a and yields nothing, as do an empty
  // string and a number beyond 64 bits.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Reads a literal as a value of the column's type, the way PostgreSQL reads an untyped
// literal for a column: '\x..' is hex for a BYTES column and plain text for a TEXT column.
std::optional<SqlError> Convert(const sql::Value& v, ColType t, std::string_view col, Bound& out) {
  using K = sql::Value::Kind;
  // The caller may reuse out; a flag left from an earlier literal would make bytes() return the
  // old view instead of s.
  out.external = false;
  const std::string_view text = v.str();
  auto mismatch = [&](const char* what) {
    return SqlError{"42804", "column \"" + std::string(col) + "\" is of type " + sql::ColTypeName(t) +
                                 " but the value is " + what};
  };
  switch (v.kind) {
    // NULL is accepted for a column of any type.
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
        auto n = ParseInt(text);
        if (!n) {
          // Only the error code depends on this: 1.5 is bad syntax (22P02), while
          // 9223372036854775808 is out of range (22003).
          if (text.find('.') != std::string_view::npos) {
            return SqlError{"22P02", "invalid input syntax for type INT: \"" + Shown(text) + "\""};
          }
          return SqlError{"22003", "value \"" + Shown(text) + "\" is out of range for type INT"};
        }
        out.k = Bound::K::Int;
        out.i = *n;
      } else if (t == ColType::Text) {
        out.k = Bound::K::Text;
        out.s.assign(text);
      } else {
        return mismatch("a number");
      }
      return std::nullopt;
    case K::String:
      switch (t) {
        case ColType::Text:
          if (!ValidUtf8(text)) return SqlError{"22021", "invalid byte sequence for encoding \"UTF8\""};
          out.k = Bound::K::Text;
          // Validated but not copied: the view points into the literal's own text.
          out.ext = text;
          out.external = true;
          return std::nullopt;
        case ColType::Bytes:
          out.k = Bound::K::Blob;
          // '\x6162' is decoded into the two bytes "ab", held in out.s; without the prefix the
          // literal's bytes are bound as they stand, through the view.
          if (text.size() >= 2 && text[0] == '\\' && text[1] == 'x') {
            if (!DecodeHex(text.substr(2), out.s)) {
              return SqlError{"22P02", "invalid hexadecimal data in BYTES literal"};
            }
          } else {
            out.ext = text;
            out.external = true;
          }
          return std::nullopt;
        case ColType::Int: {
          auto n = ParseInt(text);
          if (!n) return SqlError{"22P02", "invalid input syntax for type INT: \"" + Shown(text) + "\""};
          out.k = Bound::K::Int;
          out.i = *n;
          return std::nullopt;
        }
        case ColType::Bool: {
          std::string l;
          // Lower-cases ASCII letters only, so the result does not depend on the locale. The word
          // must then match in full: 'TRUE' is accepted, 'tru' is not.
          for (char c : text) l += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
          if (l == "t" || l == "true" || l == "yes" || l == "on" || l == "1") {
            out.i = 1;
          } else if (l == "f" || l == "false" || l == "no" || l == "off" || l == "0") {
            out.i = 0;
          } else {
            return SqlError{"22P02", "invalid input syntax for type BOOL: \"" + Shown(text) + "\""};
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
