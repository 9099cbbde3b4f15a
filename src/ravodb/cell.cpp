#include "ravodb/cell.hpp"

#include "base/encoding.hpp"
#include "base/format.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

namespace ravo::ravodb {

namespace {

bool identChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

template <typename T>
std::string decimal(T v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 characters hold every 64-bit integer
  return std::string(buf, end);
}

std::string floatLiteral(double d) {
  if (std::isnan(d) || std::isinf(d)) return "NULL";
  // Shortest text that reads back to the same double, positional (no exponent): the largest
  // doubles need 309 integer digits, the smallest subnormals about 770 characters.
  char buf[800];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return "NULL";
  return std::string(buf, end);
}

// Base-10 signed 64-bit parse: an optional sign, then one or more digits, nothing else.
// Malformed gives 0; a well-formed number out of range gives the nearest limit.
std::int64_t parseInt64(std::string_view s) {
  bool neg = false;
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return 0;
  for (std::size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return 0;
  }
  // Accumulate as a negative number: its range holds the magnitude of the minimum.
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::int64_t acc = 0;
  for (std::size_t j = i; j < s.size(); ++j) {
    int digit = s[j] - '0';
    if (acc < (min + digit) / 10) return neg ? min : max;
    acc = acc * 10 - digit;
  }
  if (neg) return acc;
  if (acc == min) return max;
  return -acc;
}

}  // namespace

base::Result<void> ValidIdent(std::string_view kind, std::string_view name) {
  bool ok = !name.empty() && name.size() <= 128 && name[0] != '_';
  for (std::size_t i = 0; ok && i < name.size(); ++i) ok = identChar(name[i]);
  if (!ok) return base::Errorf("ravodb: invalid %s name %q", kind, name);
  return base::Ok();
}

namespace {

void appendLit(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '\'';
  // Runs without a quote are copied whole.
  for (;;) {
    auto q = s.find('\'');
    if (q == std::string_view::npos) break;
    out.append(s.data(), q + 1);
    out += '\'';
    s.remove_prefix(q + 1);
  }
  out.append(s);
  out += '\'';
}

void appendBytesLit(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + bytes.size() * 2 + 4);
  out += "'\\x";
  base::HexAppend(out, bytes);
  out += '\'';
}

}  // namespace

std::string Lit(std::string_view s) {
  std::string out;
  appendLit(out, s);
  return out;
}

std::string BytesLit(std::string_view bytes) {
  std::string out;
  appendBytesLit(out, bytes);
  return out;
}

void AppendLiteral(std::string& out, const Cell& v) {
  if (const auto* t = std::get_if<std::string>(&v)) {
    appendLit(out, *t);
  } else if (const auto* b = std::get_if<Bytes>(&v)) {
    appendBytesLit(out, b->data);
  } else {
    out += Literal(v);
  }
}

std::string Literal(const Cell& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "NULL";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
                             std::is_same_v<T, std::uint64_t>) {
          return decimal(x);
        } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
          return floatLiteral(static_cast<double>(x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return Lit(x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return BytesLit(x.data);
        } else {
          // Small and unsigned 32-bit integers: their text, quoted, as for any other type.
          return Lit(decimal(static_cast<std::int64_t>(x)));
        }
      },
      v);
}

std::optional<std::string> DecodeBytes(const Cell& v) {
  if (const auto* b = std::get_if<Bytes>(&v)) return b->data;
  const auto* s = std::get_if<std::string>(&v);
  if (s == nullptr) return std::nullopt;
  if (s->size() >= 2 && (*s)[0] == '\\' && (*s)[1] == 'x') {
    auto decoded = base::HexDecode(std::string_view(*s).substr(2));
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }
  return *s;
}

std::int64_t AsInt64(const Cell& v) {
  return std::visit(
      [](const auto& x) -> std::int64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
          return x;
        } else if constexpr (std::is_same_v<T, double>) {
          // Truncation toward zero; values beyond the range (and NaN) must not reach the
          // conversion, which would be undefined.
          if (std::isnan(x)) return 0;
          if (x >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
          if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
          return static_cast<std::int64_t>(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return parseInt64(x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return parseInt64(x.data);
        } else {
          return 0;
        }
      },
      v);
}

bool AsBool(const Cell& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  if (const auto* s = std::get_if<std::string>(&v)) return *s == "t" || *s == "true";
  return false;
}

}  // namespace ravo::ravodb
