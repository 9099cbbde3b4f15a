// Literals of a request read as values of a column's type, and cells written back in text
// format. Nothing here knows a backend: every backend binds the same values.
#pragma once

#include "engine/core/engine.hpp"
#include "engine/sql/ast.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravo::engine::storage {

// A value ready to bind as a statement parameter.
struct Bound {
  enum class K { Null, Int, Text, Blob } k = K::Null;
  std::int64_t i = 0;
  std::string s;
  // Bytes bound straight from the request's syntax tree (and so from the request's text),
  // which outlive the statement, so that a (possibly large) literal is not copied: used
  // instead of s when external is set.
  std::string_view ext;
  bool external = false;
  std::string_view bytes() const { return external ? ext : std::string_view(s); }

  static Bound Int(std::int64_t v) {
    Bound b;
    b.k = K::Int;
    b.i = v;
    return b;
  }
  static Bound Text(std::string v) {
    Bound b;
    b.k = K::Text;
    b.s = std::move(v);
    return b;
  }
};

// Reads a literal as a value of the column's type, the way PostgreSQL reads an untyped
// literal for a column: '\x..' is hex for a BYTES column and plain text for a TEXT column.
std::optional<SqlError> Convert(const sql::Value& v, sql::ColType t, std::string_view col, Bound& out);

// A BYTES cell in text format: "\x" and two hex digits per byte.
std::string HexCell(std::string_view in);
// Hex digits to bytes; false on an odd count or a non-hex digit.
bool DecodeHex(std::string_view in, std::string& out);
// UTF-8 without NUL, overlong forms or surrogates.
bool ValidUtf8(std::string_view s);
std::optional<std::int64_t> ParseInt(std::string_view s);

TypeOid OidOf(sql::ColType t);

std::int64_t NowMs();

SqlError NoSuchTable(std::string_view t);
SqlError NoSuchDatabase(std::string_view d);

}  // namespace ravo::engine::storage
