// Runs the table-level statements of a request against one SQLite connection: the syntax
// tree becomes SQLite statements with every value bound as a parameter.
#pragma once

#include "engine/storage/sqlite/conn.hpp"
#include "engine/storage/storage.hpp"
#include "engine/storage/tables.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <optional>

namespace ravo::engine::storage::sqlite {

// One request's statements. The caller owns the transaction; an error leaves undoing the
// statement to it.
struct SelectCursor;

class Executor {
 public:
  Executor(Conn& c, RunInfo& info);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  std::optional<SqlError> Run(const sql::Statement& st, StatementResult& r);

  // A SELECT whose rows go to a sink: Start sends its columns, Pump its rows until the sink
  // is full or the rows end (then its CommandComplete). The statement is held in between,
  // so the connection must not run anything else until the SELECT has ended.
  std::optional<SqlError> Start(const sql::Select& sel, AnswerSink& sink);
  std::optional<SqlError> Pump(AnswerSink& sink);
  // A started SELECT has rows left to send.
  bool Open() const { return open_; }

 private:
  Conn& c_;
  RunInfo& info_;
  std::unique_ptr<SelectCursor> cursor_;  // made by the first Start
  bool open_ = false;
  std::vector<std::string> scratch_;
  std::vector<OutCell> cells_;
  std::size_t resultBytes_ = 0;  // over all SELECTs of the request
  std::optional<TableInfo> table_;  // the catalog entry the request's statements last named
};

}  // namespace ravo::engine::storage::sqlite
