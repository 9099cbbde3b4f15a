// The seam between the protocol server (engine/pgwire) and the storage side (engine/sql,
// engine/storage): the protocol hands each simple-Query text to a Session and writes back
// what it returns. Nothing here knows about sockets or about SQLite.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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

// A cell of a streamed row: nullopt for NULL; otherwise its bytes, which go out as they are
// (text format) or, for a bytea cell, as raw bytes the sink writes in bytea's text form ("\x"
// and two hex digits per byte) straight into its output.
struct OutCell {
  std::optional<std::string_view> v;
  bool bytea = false;
};

// Takes a streamed answer as it is produced, on the thread that produces it; its owner leaves
// it alone until that thread hands it back (StreamDone). An answer streams in chunks so that
// a client that reads slowly, or not at all, holds a chunk of memory, not its whole answer.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  // A result with rows begins (RowDescription).
  virtual void Columns(const std::vector<Column>& columns) = 0;
  // One row of that result (see OutCell). Valid for the call only.
  virtual void RowCells(std::span<const OutCell> cells) = 0;
  // The result begun by Columns ends (CommandComplete).
  virtual void Complete(std::string_view tag) = 0;
  // A whole result (a SHOW, say).
  virtual void Result(const StatementResult& r) = 0;
  // True once the producer should pause: it looks between rows and stops with a Continuation.
  virtual bool Full() const = 0;
};

class Continuation;

// One step of a streamed answer: out holds the results that did not go to the sink (they
// follow what the sink got) and the error that ended the request, if any. more is set when
// the sink filled up before the end: the answer goes on when more is resumed.
struct StreamStep {
  ExecOutcome out;
  std::unique_ptr<Continuation> more;
};
using StreamDone = std::function<void(StreamStep)>;

// A read answer paused because its sink was full. It holds the request's snapshot of the
// database, not a thread; destroying it gives up the rest of the answer.
class Continuation {
 public:
  virtual ~Continuation() = default;
  // Produces more into sink; true when it paused again (sink full), false at the end of the
  // request (out holds its error, if any). Blocking while it works.
  virtual bool Resume(AnswerSink& sink, ExecOutcome& out) = 0;
};

// Resumes a paused answer: the next step, which holds the continuation again if it paused.
inline StreamStep ResumeAnswer(std::unique_ptr<Continuation> c, AnswerSink& sink) {
  StreamStep step;
  if (c->Resume(sink, step.out)) step.more = std::move(c);
  return step;
}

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
  // As Submit, but the answer of a read-only request goes to sink as it is produced and pauses
  // whenever sink is full (see StreamStep); other requests answer in StreamStep::out. The sink
  // stays untouched once done has been called.
  virtual void Stream(std::string_view query, AnswerSink& sink, StreamDone done) {
    (void)sink;
    Submit(query, [done = std::move(done)](ExecOutcome o) { done(StreamStep{std::move(o), nullptr}); });
  }
  // Queues the request, without blocking and without doing its work here, when it is a write
  // that can join a commit already under way: done is then called, once, by the thread that
  // commits it. Returns false, having queued nothing and kept nothing of done, for any other
  // request; Submit or Stream then runs it. Network threads may call this.
  virtual bool TryJoin(std::string_view query, const std::function<void(ExecOutcome)>& done) {
    (void)query;
    (void)done;
    return false;
  }
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Opens a session on database db. A missing database gives SQLSTATE 3D000 with a message
  // containing "no such database". Blocking.
  virtual std::variant<std::unique_ptr<Session>, SqlError> Connect(std::string_view db, NotifyFn onNotify) = 0;
};

}  // namespace ravo::engine
