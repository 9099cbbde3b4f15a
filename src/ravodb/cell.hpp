// Answer cells, SQL literals and the identifier rule.
//
// Nothing is ever sent to the engine as a bound parameter: every value travels inside the
// statement text as a literal written by Literal, and every name spliced into a statement is
// checked by ValidIdent first.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ravo::ravodb {

// A byte string, kept apart from text so that literals and readers can tell them apart.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A dynamic value: an answer cell, or a value to be written as a literal.
//
// Answers of single statements (Conn::Query) hold null (std::monostate), std::string (text
// and every type without a closer mapping), std::int64_t (int8), std::int32_t (int4, int2),
// double (float8, float4), bool or Bytes (bytea); answers of batches (Conn::Multi) hold only
// null or text. The remaining alternatives exist so that Literal writes exactly what the
// caller's type says (an unsigned or a small integer is not silently widened).
using Cell = std::variant<std::monostate, std::string, std::int64_t, std::int32_t, double, bool, Bytes,
                          std::uint64_t, float, std::int16_t, std::int8_t, std::uint32_t, std::uint16_t,
                          std::uint8_t>;

// The null cell: Cell c = Null;
inline constexpr std::monostate Null{};

// One answer row.
using Cells = std::vector<Cell>;

// Text cells from a text (a string_view does not convert to Cell implicitly).
inline Cell Text(std::string_view s) { return Cell(std::string(s)); }

// Checks a name against the identifier rule "^[a-z0-9][a-z0-9_]{0,127}$".
// Failure: "ravodb: invalid %s name %q" (kind, name). Kinds in use: "table", "column",
// "channel", "database", "token".
base::Result<void> ValidIdent(std::string_view kind, std::string_view name);

// The SQL literal of a value:
//   null -> NULL; bool -> true/false; int32/int64 -> decimal; uint64 -> decimal;
//   double -> NULL for NaN and infinities, else the shortest round-trip decimal in plain
//   positional notation (1e21 -> 1000000000000000000000); float -> widened to double first;
//   text -> Lit; Bytes -> BytesLit; int16, int8, uint32, uint16, uint8 -> their decimal
//   text quoted as text ('5').
std::string Literal(const Cell& v);
// Literal(v) appended to out, without a temporary (statement builders use it per value).
void AppendLiteral(std::string& out, const Cell& v);
// 'text' with every ' doubled; backslashes and all other characters as they are.
std::string Lit(std::string_view s);
// '\x' + two lower-case hex digits per byte + ' (always 2n + 4 characters).
std::string BytesLit(std::string_view bytes);
inline std::string BytesLit(const Bytes& b) { return BytesLit(b.data); }

// The bytes of an answer cell: Bytes as they are; a text beginning with "\x" decoded as hex
// (nullopt on a malformed digit or odd length); any other text as its bytes; nullopt for
// null and every other type.
std::optional<std::string> DecodeBytes(const Cell& v);
// null -> 0; int32/int64 -> value; double -> truncated toward zero; text or Bytes -> parsed
// as a base-10 signed 64-bit number (malformed -> 0, out of range -> the nearest limit);
// every other type -> 0.
std::int64_t AsInt64(const Cell& v);
// bool -> value; text -> true exactly for "t" and "true"; everything else -> false.
bool AsBool(const Cell& v);

}  // namespace ravo::ravodb
