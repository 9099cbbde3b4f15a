// The seam between the protocol server (engine/pgwire) and the storage side (engine/sql,
// engine/storage): the protocol hands each simple-Query text to a Session and writes back
// what it returns. Nothing here knows about sockets or about SQLite.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ravo::engine {

// PostgreSQL type OIDs reported in RowDescription.
enum class TypeOid : std::uint32_t { Bool = 16, Bytea = 17, Int8 = 20, Int4 = 23, Text = 25, Float8 = 701 };

struct Column {
  std::string name;
  TypeOid type = TypeOid::Text;
};

// A cell in text format (bytea as "\x..." hex, bool as "t"/"f"); nullopt is SQL NULL.
using Cell = std::optional<std::string>;
using Row = std::vector<Cell>;

// The answer to one statement.
struct StatementResult {
  bool returnsRows = false;  // SELECT and SHOW: RowDescription, then DataRows
  std::vector<Column> columns;
  std::vector<Row> rows;
  std::string tag;  // CommandComplete: "SELECT 5", "INSERT 0 3", "UPDATE 1", "CREATE TABLE", ...
};

// An error answer: SQLSTATE (five characters) and message.
struct SqlError {
  std::string sqlstate;
  std::string message;
};

// The answer to one simple-Query message: one result per statement that ran, and the error
// that stopped the rest, if any. An empty query text gives no results and emptyQuery.
struct ExecOutcome {
  std::vector<StatementResult> results;
  std::optional<SqlError> error;
  bool emptyQuery = false;
};

// Called after a commit that a LISTEN of this session asked for; may run on any thread,
// never after the Session that registered it has been destroyed.
using NotifyFn = std::function<void(const std::string& channel, const std::string& payload)>;

class Session {
 public:
  virtual ~Session() = default;
  // Runs the statements of one simple-Query message in order. Blocking: call it off the
  // network threads.
  virtual ExecOutcome Execute(std::string_view query) = 0;
  // Runs a request and calls done with its answer, exactly once, on whichever thread
  // finishes it: this one, or (for a write that queues behind its database's writer) the
  // thread that commits it, so that no thread sits waiting for a busy writer. The query text
  // must stay valid until done is called. Blocking only while it does work.
  virtual void Submit(std::string_view query, std::function<void(ExecOutcome)> done) { done(Execute(query)); }
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Opens a session on database db. A missing database gives SQLSTATE 3D000 with a message
  // containing "no such database". Blocking.
  virtual std::variant<std::unique_ptr<Session>, SqlError> Connect(std::string_view db, NotifyFn onNotify) = 0;
};

}  // namespace ravo::engine
