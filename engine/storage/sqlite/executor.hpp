// Runs the table-level statements of a request against one SQLite connection: the syntax
// tree becomes SQLite statements with every value bound as a parameter.
#pragma once

#include "engine/storage/sqlite/conn.hpp"
#include "engine/storage/storage.hpp"

#include <cstddef>
#include <optional>

namespace ravo::engine::storage::sqlite {

// One request's statements. The caller owns the transaction; an error leaves undoing the
// statement to it.
class Executor {
 public:
  Executor(Conn& c, RunInfo& info) : c_(c), info_(info) {}

  std::optional<SqlError> Run(const sql::Statement& st, StatementResult& r);

 private:
  Conn& c_;
  RunInfo& info_;
  std::size_t resultBytes_ = 0;  // over all SELECTs of the request
};

}  // namespace ravo::engine::storage::sqlite
