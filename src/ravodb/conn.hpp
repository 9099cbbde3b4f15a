// Conn: one session with the storage engine, over the PostgreSQL wire protocol in
// simple-query mode (libpq in non-blocking mode, driven by Asio).
//
// Every operation that reaches the engine is a coroutine taking a Ctx first; it ends with
// the context's error when the deadline passes or the context is cancelled, never hangs and
// never blocks an I/O thread. A statement cut short that way leaves the session in an
// unknown state, so the session is closed (and, with Reconnect, reopened by the next call).
//
// Arguments taken by reference must stay alive until the returned awaitable completes (the
// usual `co_await conn->Query(ctx, ...)` in one expression does that).
//
//   RAVO_CO_TRY_ASSIGN(auto conn, co_await ravodb::Connect(ctx, cfg));
//   RAVO_CO_TRY_ASSIGN(auto rs, co_await conn->Query(ctx, "SELECT rid, name FROM r_m_users"));
//   for (const auto& row : rs.Rows) ... ravodb::AsInt64(row[0]) ...
#pragma once

#include "ravodb/cell.hpp"
#include "ravodb/errors.hpp"
#include "ravodb/insert.hpp"

#include "base/ctx.hpp"
#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ravo::ravodb {

namespace asio = boost::asio;

// Engine session settings; a plain value, copied freely.
struct Config {
  std::string Addr;           // engine address: "host:port", "[v6addr]:port", or "host" (port 5432)
  std::string User;           // engine user
  std::string Pass;           // password
  std::string DB;             // database to open
  bool TLS = false;           // encrypt the session (sslmode=require)
  bool AssertStrict = false;  // refuse a database whose durability is not "strict"
  bool Serialize = false;     // run one statement at a time on this connection
  bool Reconnect = false;     // reopen a lost session and replay safe statements

  // The session address in libpq's keyword form, for example
  //   host='db.local' port='5432' user='ravo' password='it\'s' dbname='main' sslmode='disable'
  // Every value is single-quoted with ' and \ escaped by a backslash, so no user name or
  // password can add or change a keyword. It carries the password: never log it.
  std::string url() const;
};

// One statement's answer.
struct ResultSet {
  std::vector<std::string> Cols;  // column names
  std::vector<Cells> Rows;        // rows of cells
  std::string Tag;                // command tag, e.g. "UPDATE 1", "SELECT 3"
};

// The answer to a batch: one ResultSet per statement that answered, in order, and the
// failure that ended the batch, if any. A failure keeps the results gathered before it.
// Reads like a base::Result of the results: true without a failure, * and -> the results.
struct BatchResult {
  std::vector<ResultSet> Results;
  std::optional<base::Error> Err;

  explicit operator bool() const { return !Err.has_value(); }
  const base::Error& error() const { return *Err; }
  std::vector<ResultSet>& operator*() { return Results; }
  const std::vector<ResultSet>& operator*() const { return Results; }
  std::vector<ResultSet>* operator->() { return &Results; }
  const std::vector<ResultSet>* operator->() const { return &Results; }
};

// A table's sync status ("SHOW SYNC FROM").
struct SyncStatus {
  bool Enabled = false;        // the table has sync switched on
  std::int64_t Epoch = 0;      // current sync epoch of the table
  std::int64_t Seq = 0;        // highest sequence number assigned in that epoch
  std::int64_t Watermark = 0;  // the engine's fourth figure; carried, not used
};

class Conn;
class Feed;

// Opens a session (see Conn). Failures: "ravodb: connect %s/%s: %w" (Addr, DB, classified
// cause: a missing database matches ErrNoDatabase); with AssertStrict, "ravodb: SHOW
// DURABILITY: %w" or "ravodb: database %q durability is %q, need strict (ALTER DATABASE %s
// SET DURABILITY STRICT)". The coroutine may run on any executor; the session's socket waits
// resume on the caller's executor, so run each caller on a strand.
asio::awaitable<base::Result<std::shared_ptr<Conn>>> Connect(const base::Ctx& ctx, Config cfg);

// One engine session. Shared by pointer; a Conn opened without Serialize or Reconnect
// belongs to one task at a time. With Serialize (or Reconnect) one async mutex covers each
// statement and any reconnect, so many coroutines may share it; no thread is blocked while
// a statement waits for the mutex.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  struct Session;  // the libpq session and its socket (conn.cpp)

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One statement. Cells are decoded by the column type the engine reports (see Cell). The
  // engine's error is returned unclassified; with Reconnect a statement that met a lost
  // session is re-sent once on a new session when it is replay-safe (DROP, SHOW, ALTER,
  // TABLE, CREATE, SELECT, VALUES, EXPLAIN).
  asio::awaitable<base::Result<ResultSet>> Query(const base::Ctx& ctx, std::string sql);
  // Query with the answer dropped; the error is the engine's, unclassified.
  asio::awaitable<base::Result<void>> Exec(const base::Ctx& ctx, std::string sql);
  // Several statements joined by "; " in one request, one ResultSet each, every cell text or
  // null. No statements: an empty list without contacting the engine. A batch is never
  // re-sent. The engine's error is returned unclassified, together with the results of the
  // statements before it; a count mismatch fails with
  // "ravodb: multi answered %d results for %d statements", the results kept.
  asio::awaitable<BatchResult> Multi(const base::Ctx& ctx, std::vector<std::string> stmts);
  // "SHOW DURABILITY", trimmed; failures classified; no cell gives
  // "ravodb: empty SHOW DURABILITY answer".
  asio::awaitable<base::Result<std::string>> Durability(const base::Ctx& ctx);
  // The engine's "ravo_db_version" as reported at the latest (re)connect; empty when none.
  // Safe from any thread.
  std::string EngineVersion() const;
  // Closes the session if there is one; idempotent. Must not overlap a running operation
  // (cancel its context first). Later calls fail; a closed Conn is never reopened.
  void Close();
  // The settings this connection was opened with.
  const Config& config() const { return cfg_; }

  // --- Statement builders (insert.hpp) ---

  // b.SQL() then Exec; a builder error is returned before anything is sent; engine errors
  // unclassified.
  asio::awaitable<base::Result<void>> ExecInsert(const base::Ctx& ctx, const Insert& b);

  // --- Synced writes, guarded updates, feeds (every engine failure classified) ---

  // "SHOW SYNC FROM <table>". A rows table fails matching ErrRowsFeed; a malformed answer
  // fails with "ravodb: bad SHOW SYNC answer for %q".
  asio::awaitable<base::Result<SyncStatus>> Sync(const base::Ctx& ctx, std::string table);
  // The batch and "SHOW SYNC FROM <table>" in one request: the n inserted rows received the
  // seqs Seq-n+1 .. Seq in insertion order. "ravodb: empty insert batch" sends nothing;
  // a malformed status fails with "ravodb: bad SHOW SYNC answer after insert". The batch's
  // text goes into the request as it is (pass it with std::move to spare a copy).
  asio::awaitable<base::Result<SyncStatus>> InsertSynced(const base::Ctx& ctx, Insert b);
  // UPDATE table SET <set, sorted by name> WHERE rid = <rid> AND r_rev = <rev>
  // [AND <guard, sorted by name>]. won is true exactly when the tag is "UPDATE 1"; a stale
  // revision or a guard mismatch is won false with no error. An empty set fails with
  // "ravodb: UpdateCAS with empty SET" before anything is sent.
  asio::awaitable<base::Result<bool>> UpdateCASGuarded(const base::Ctx& ctx, std::string table,
                                                       std::string rid, std::int64_t rev,
                                                       const std::map<std::string, Cell>& set,
                                                       const std::map<std::string, Cell>& guard = {});
  asio::awaitable<base::Result<bool>> UpdateCAS(const base::Ctx& ctx, std::string table, std::string rid,
                                                std::int64_t rev, const std::map<std::string, Cell>& set);
  // A reader of table's changes after cursor. A synced table gives a "ts" feed (epoch 0
  // adopts the table's epoch; another non-zero epoch fails matching ErrResyncInFull); a rows
  // table gives a "rows" feed. Empty columns means every user column (Columns).
  asio::awaitable<base::Result<Feed>> OpenFeed(const base::Ctx& ctx, std::string table, std::int64_t epoch,
                                               std::int64_t cursor, std::vector<std::string> columns = {});
  // "LISTEN <channel>"; the engine's error unclassified.
  asio::awaitable<base::Result<void>> Listen(const base::Ctx& ctx, std::string channel);
  // Waits up to d (within ctx) for a notification on this session: true when one arrived
  // (also one that arrived during an earlier statement and was not yet waited for), false
  // with no error when d ran out while ctx is live; ctx's own end is an error. Uses the
  // session outside the statement mutex: a listening connection belongs to one reader.
  // Without a live session: "ravodb: WaitNotification needs a live connection".
  asio::awaitable<base::Result<bool>> WaitNotification(const base::Ctx& ctx, base::Clock::duration d);
  // The notifications already received or sitting unread in the socket, taken without
  // waiting: true when there was any. Fails as WaitNotification.
  base::Result<bool> TakeNotifications();
  // "SHOW TABLES" / "SHOW DATABASES": the non-empty first text cell of each row.
  asio::awaitable<base::Result<std::vector<std::string>>> Tables(const base::Ctx& ctx);
  asio::awaitable<base::Result<std::vector<std::string>>> Databases(const base::Ctx& ctx);
  // "SHOW COLUMNS FROM <table>": the user columns only (not entity, ts, rid, r_*, _*).
  asio::awaitable<base::Result<std::vector<std::string>>> Columns(const base::Ctx& ctx, std::string table);

 private:
  struct Private {};
  friend class Feed;
  friend asio::awaitable<base::Result<std::shared_ptr<Conn>>> Connect(const base::Ctx& ctx, Config cfg);

 public:
  Conn(Private, Config cfg);  // only Connect makes one

 private:
  class Gate;  // the statement mutex (conn.cpp)

  asio::awaitable<base::Result<ResultSet>> query(const base::Ctx& ctx, std::string sql);
  // With typed, the cells are decoded by column type as Query's are; otherwise they are
  // text or null.
  asio::awaitable<BatchResult> multi(const base::Ctx& ctx, std::string text, bool typed = false);
  // multi for a text of `statements` statements; any other count of results is an error.
  asio::awaitable<BatchResult> multiOf(const base::Ctx& ctx, std::string text, std::size_t statements,
                                       bool typed = false);
  asio::awaitable<base::Result<ResultSet>> queryAll(const base::Ctx& ctx, const std::string& sql);
  asio::awaitable<BatchResult> multiExec(const base::Ctx& ctx, std::string text, bool typed);
  // Replaces a lost session with a new one. An error when none was opened: the Conn is
  // closed, the session was not lost (a failure was the statement's own), or the engine
  // could not be reached before ctx ended.
  asio::awaitable<base::Result<void>> redial(const base::Ctx& ctx);
  asio::awaitable<base::Result<std::vector<std::string>>> names(const base::Ctx& ctx, std::string sql,
                                                                bool userColumnsOnly);
  void setEngineVer(std::string v);

  Config cfg_;
  std::shared_ptr<Session> pg_;  // replaced by a reconnect; null or closed when lost
  std::unique_ptr<Gate> gate_;   // present with Serialize or Reconnect
  std::atomic<bool> closed_{false};  // Close was called: no reconnecting
  mutable std::mutex verMu_;     // guards engineVer_ only; never held across a wait
  std::string engineVer_;
};

// A reader over one table's changes. Belongs to one task.
class Feed {
 public:
  std::string Table;
  std::string Mode;                  // "ts" (synced table) or "rows" (rows table)
  std::int64_t Epoch = 0;            // the epoch read in "ts" mode
  std::vector<std::string> Columns;  // the caller's columns

  // The next rows after the cursor, at most limit (<= 0 means 500), in the engine's order.
  // Selected cells: "ts" mode entity, ts, Columns..., r_seq; "rows" mode rid, Columns...,
  // r_deleted, r_rev; the last cell is the row's position and becomes the cursor. A refused
  // cursor matches ErrResyncInFull; a row of the wrong width fails with
  // "ravodb: feed row has %d cells, want %d" and leaves the cursor where it was.
  asio::awaitable<base::Result<std::vector<Cells>>> Next(const base::Ctx& ctx, int limit);
  // Next in "ts" mode, with the table's sync status (as Sync) read in the same request and
  // the same snapshot, before the rows: one round trip where Sync and Next take two. A
  // status of another epoch comes with no rows (they are read in the feed's epoch). Fails
  // as Next, as a batch of the wrong count (see Multi), or with "ravodb: bad SHOW SYNC answer
  // for %q"; on a rows feed it fails with "ravodb: NextSynced needs a synced table feed".
  asio::awaitable<base::Result<std::vector<Cells>>> NextSynced(const base::Ctx& ctx, int limit, SyncStatus& status);
  // The last position returned.
  std::int64_t Cursor() const { return cursor_; }
  // Moves the cursor forward to pos, never back: the caller already has every row up to pos
  // by other means, and the next read starts after it.
  void SkipTo(std::int64_t pos) {
    if (pos > cursor_) cursor_ = pos;
  }

 private:
  friend class Conn;
  std::string selectText(int limit) const;
  // Checks the rows' width and moves the cursor past the last.
  base::Result<void> take(const std::vector<Cells>& rows);
  std::int64_t cursor_ = 0;
  std::shared_ptr<Conn> conn_;
  std::string sel_;
  std::size_t width_ = 0;
};

// replaySafe reports whether a statement may be re-sent after its session was lost: after
// leading "--" comment lines, its first word is one of DROP, SHOW, ALTER, TABLE, CREATE,
// SELECT, VALUES, EXPLAIN.
bool replaySafe(std::string_view sql);

}  // namespace ravo::ravodb
