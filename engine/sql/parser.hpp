// The engine dialect's lexer and parser. A request is one text holding one or more statements
// separated by ";" (a ";" inside a quoted literal or name does not separate). The whole text is
// parsed before anything runs, so a syntax error anywhere means nothing of the request ran.
#pragma once

#include "engine/core/engine.hpp"
#include "engine/sql/ast.hpp"

#include <cstddef>
#include <string_view>
#include <variant>
#include <vector>

namespace ravo::engine::sql {

// Bounds that keep any input's memory use proportional to a small multiple of its size. The
// grammar has no recursion, so there is no nesting depth to bound.
struct Limits {
  std::size_t maxQueryBytes = std::size_t{64} << 20;
  std::size_t maxStatements = 10000;
  std::size_t maxInsertValues = 2'000'000;  // cells of one INSERT, over all its rows
  std::size_t maxListItems = 2000;          // columns, assignments and WHERE terms
};

// The name rule for databases, tables, columns and channels: 1 to 128 characters, lower-case
// ASCII letters, digits and "_", not beginning with "_".
bool ValidName(std::string_view name);

// Parses a request. An empty request (only blanks, comments and ";") gives no statements.
// The statements' literals view query (see Value): they are good for as long as it is.
// Errors: 42601 syntax errors (`syntax error at or near "X"`, `syntax error at end of
// input`, unterminated literals), 42602 invalid names, 54000 inputs past the limits, 22003
// numbers out of range where an integer is required.
std::variant<std::vector<Statement>, SqlError> Parse(std::string_view query, const Limits& limits = {});

}  // namespace ravo::engine::sql
