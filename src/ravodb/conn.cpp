/*
 * Runs SQL text over a libpq session and turns the answers into cells. Single statements go from
 * Query or Exec through query to queryAll, batches from Multi through multiOf and multi to
 * multiExec, and both paths end in the session's exchange. When the configuration asks for
 * serialising or reconnecting, a one-permit gate is held for the whole statement, including any
 * redial. A redial replaces the shared session pointer, so each statement works on its own copy of
 * it.
 */
#include "ravodb/conn.hpp"

#include "ravodb/session.hpp"

#include "base/async.hpp"
#include "base/format.hpp"
#include "base/semaphore.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace ravo::ravodb {

namespace {

// Type OIDs of the columns decoded to something other than text.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kFloat4 = 700, kFloat8 = 701;

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A libpq connection-string value: quoted, with ' and \ escaped.
std::string quoteValue(std::string_view v) {
  // For example, a'b\c becomes 'a\'b\\c'. An empty value becomes '', which still counts as a value
  // in the connection string.
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

template <typename T>
bool parseNumber(std::string_view s, T& out) {
  // The whole text must be consumed, so "12x" fails, as do an empty text and a number out of range
  // for T.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

base::Result<Cell> decodeCell(const PGresult* r, int row, int col) {
  // Null has to be tested first, because PQgetvalue returns an empty string for it, the same as
  // for an empty text.
  if (PQgetisnull(r, row, col) != 0) return Cell(Null);
  std::string_view v(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
  auto bad = [&](std::string_view type) {
    return base::Errorf("ravodb: column %q: cannot read %q as %s", PQfname(r, col), v, type);
  };
  switch (PQftype(r, col)) {
    case kBool:
      if (v == "t") return Cell(true);
      if (v == "f") return Cell(false);
      return bad("bool");
    case kInt8: {
      std::int64_t n = 0;
      if (!parseNumber(v, n)) return bad("int8");
      return Cell(n);
    }
    // int2 is widened to the 32-bit cell, so readers have one alternative for both types.
    case kInt2:
    case kInt4: {
      std::int32_t n = 0;
      if (!parseNumber(v, n)) return bad("int4");
      return Cell(n);
    }
    case kFloat4:
    case kFloat8: {
      double d = 0;
      // The text forms of the special values differ from what from_chars reads.
      if (v == "NaN") return Cell(std::numeric_limits<double>::quiet_NaN());
      if (v == "Infinity") return Cell(std::numeric_limits<double>::infinity());
      if (v == "-Infinity") return Cell(-std::numeric_limits<double>::infinity());
      if (!parseNumber(v, d)) return bad("float8");
      return Cell(d);
    }
    case kBytea: {
      auto b = DecodeBytes(Cell(std::string(v)));
      // DecodeBytes hands back text without the \x prefix unchanged, so its success alone does not
      // prove that the column was in hex form.
      if (!b || v.substr(0, 2) != "\\x") return bad("bytea");
      return Cell(Bytes{std::move(*b)});
    }
    default:
      return Cell(std::string(v));
  }
}

std::vector<std::string> columnNames(const PGresult* r) {
  std::vector<std::string> cols;
  int n = PQnfields(r);
  cols.reserve(static_cast<std::size_t>(n));
  for (int c = 0; c < n; ++c) cols.emplace_back(PQfname(r, c));
  return cols;
}

}  // namespace

// Every cell comes out as null or text whatever its column type, so no cell can fail to convert.
// Compare typedResult, which decodes by type and can fail.
ResultSet textResult(const PGresult* r) {
  ResultSet rs;
  rs.Cols = columnNames(r);
  // PQcmdStatus takes a non-const pointer, hence the cast.
  rs.Tag = PQcmdStatus(const_cast<PGresult*>(r));
  int rows = PQntuples(r);
  int cols = PQnfields(r);
  rs.Rows.reserve(static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    Cells row;
    row.reserve(static_cast<std::size_t>(cols));
    for (int c = 0; c < cols; ++c) {
      if (PQgetisnull(r, i, c) != 0) {
        row.emplace_back(Null);
      } else {
        row.emplace_back(std::string(PQgetvalue(r, i, c), static_cast<std::size_t>(PQgetlength(r, i, c))));
      }
    }
    rs.Rows.push_back(std::move(row));
  }
  return rs;
}

base::Result<ResultSet> typedResult(const PGresult* r) {
  ResultSet rs;
  rs.Cols = columnNames(r);
  rs.Tag = PQcmdStatus(const_cast<PGresult*>(r));
  int rows = PQntuples(r);
  int cols = PQnfields(r);
  rs.Rows.reserve(static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    Cells row;
    row.reserve(static_cast<std::size_t>(cols));
    for (int c = 0; c < cols; ++c) {
      auto cell = decodeCell(r, i, c);
      // One unreadable cell fails the whole result; the rows decoded so far are dropped.
      if (!cell) return cell.error();
      row.push_back(std::move(*cell));
    }
    rs.Rows.push_back(std::move(row));
  }
  return rs;
}

namespace {

// An empty query is not a failure, but any status outside these three is, COPY states included.
bool failed(const PGresult* r) {
  auto st = PQresultStatus(r);
  return st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK && st != PGRES_EMPTY_QUERY;
}

}  // namespace

// The statement mutex of a serialised (or reconnecting) connection. An async semaphore: a
// task waiting for its turn parks its coroutine, not its thread.
class Conn::Gate {
 public:
  explicit Gate(const asio::any_io_executor& ex) : sem(ex, 1) {}
  base::Semaphore sem;
};

std::string Config::url() const {
  auto hp = splitAddr(Addr);
  // If splitAddr yields nothing, all of Addr is used as the host, with the default port 5432.
  std::string host = hp ? hp->first : Addr;
  std::string port = hp ? hp->second : "5432";
  return "host=" + quoteValue(host) + " port=" + quoteValue(port) + " user=" + quoteValue(User) +
         " password=" + quoteValue(Pass) + " dbname=" + quoteValue(DB) + " sslmode=" +
         (TLS ? "require" : "disable") + " gssencmode=disable";
}

Conn::Conn(Private, Config cfg) : cfg_(std::move(cfg)) {}

Conn::~Conn() { Close(); }

void Conn::Close() {
  // Set before the session goes, and never cleared, so that redial refuses to reopen a connection
  // closed on purpose. Calling Close again does nothing more, which lets the destructor call it
  // too.
  closed_ = true;
  if (pg_) {
    pg_->close();
    pg_.reset();
  }
}

std::string Conn::EngineVersion() const {
  // A redial can replace the version while another thread reads it, so the copy is made under the
  // lock.
  std::lock_guard lock(verMu_);
  return engineVer_;
}

void Conn::setEngineVer(std::string v) {
  std::lock_guard lock(verMu_);
  engineVer_ = std::move(v);
}

asio::awaitable<base::Result<std::shared_ptr<Conn>>> Connect(const base::Ctx& ctx, Config cfg) {
  auto s = co_await openSession(ctx, cfg);
  if (!s) co_return base::Errorf("ravodb: connect %s/%s: %w", cfg.Addr, cfg.DB, classify(s.error()));
  auto ex = co_await asio::this_coro::executor;
  // The connection must be owned by a shared_ptr, because its statement methods call
  // shared_from_this.
  auto conn = std::make_shared<Conn>(Conn::Private{}, cfg);
  conn->pg_ = std::move(*s);
  conn->setEngineVer(conn->pg_->parameter("ravo_db_version"));
  // The gate must exist before the first statement, and the durability check below is already one.
  if (cfg.Serialize || cfg.Reconnect) conn->gate_ = std::make_unique<Conn::Gate>(ex);
  if (cfg.AssertStrict) {
    auto d = co_await conn->Durability(ctx);
    if (!d) {
      conn->Close();
      co_return base::Errorf("ravodb: SHOW DURABILITY: %w", d.error());
    }
    if (auto gate = strictGate(cfg.DB, *d); !gate) {
      conn->Close();
      co_return gate.error();
    }
  }
  co_return conn;
}

asio::awaitable<base::Result<ResultSet>> Conn::queryAll(const base::Ctx& ctx, const std::string& sql) {
  // Keeps the connection alive while the coroutine is suspended, even if the caller lets go of it.
  auto self = shared_from_this();
  // A Close or redial during the exchange resets or replaces pg_; this copy keeps the session
  // object valid until the answer is in.
  auto s = pg_;
  if (!s) co_return base::Error("ravodb: session is closed");
  RAVO_CO_TRY_ASSIGN(auto results, co_await s->exchange(ctx, sql));
  const PGresult* answer = nullptr;
  for (const auto& res : results) {
    // The loop goes on after the answer is found, so a failure in a later result still fails the
    // call. With two successful results, the first is returned.
    if (failed(res.get())) co_return resultError(res.get());
    if (answer == nullptr && PQresultStatus(res.get()) != PGRES_EMPTY_QUERY) answer = res.get();
  }
  // Text with no statement in it, such as a lone ";", gives an empty result set rather than an
  // error.
  if (answer == nullptr) co_return ResultSet{};
  co_return typedResult(answer);
}

asio::awaitable<BatchResult> Conn::multiExec(const base::Ctx& ctx, std::string text, bool typed) {
  auto self = shared_from_this();
  BatchResult out;
  auto s = pg_;
  if (!s) {
    out.Err = base::Error("ravodb: session is closed");
    co_return out;
  }
  auto results = co_await s->exchange(ctx, std::move(text));
  if (!results) {
    out.Err = results.error();
    co_return out;
  }
  for (const auto& res : *results) {
    if (failed(res.get())) {
      // Results gathered before the failure stay in the batch: if the second of three statements
      // fails, the caller gets one result and the error.
      out.Err = resultError(res.get());
      co_return out;
    }
    // Empty statements add no result, which matters to the count check in multiOf.
    if (PQresultStatus(res.get()) == PGRES_EMPTY_QUERY) continue;
    if (!typed) {
      out.Results.push_back(textResult(res.get()));
      continue;
    }
    auto rs = typedResult(res.get());
    if (!rs) {
      out.Err = rs.error();
      co_return out;
    }
    out.Results.push_back(std::move(*rs));
  }
  co_return out;
}

// Opens a new session in place of a lost one. An error also means "nothing was reopened", which
// query relies on: with a live session it gets an error here and so does not send the statement
// again.
asio::awaitable<base::Result<void>> Conn::redial(const base::Ctx& ctx) {
  if (closed_) co_return base::Error("ravodb: session is closed");
  if (pg_ && pg_->alive()) co_return base::Error("ravodb: session is live");  // the failure was the statement's own
  auto s = co_await openSession(ctx, cfg_);
  // On failure the dead session stays in place, so the next statement finds it not alive and tries
  // again.
  if (!s) co_return base::Errorf("ravodb: reconnect %s/%s: %w", cfg_.Addr, cfg_.DB, classify(s.error()));
  if (pg_) pg_->close();
  pg_ = std::move(*s);
  // The engine may have changed between the two sessions, so the version is read anew.
  setEngineVer(pg_->parameter("ravo_db_version"));
  co_return base::Ok();
}

asio::awaitable<base::Result<ResultSet>> Conn::query(const base::Ctx& ctx, std::string sql) {
  auto self = shared_from_this();
  if (!gate_) co_return co_await queryAll(ctx, sql);
  // The permit lives until the coroutine ends, so no other statement can slip in between a
  // failure, the redial and the second attempt.
  RAVO_CO_TRY_ASSIGN(auto permit, co_await gate_->sem.Acquire(ctx));
  // A session known to be lost (an earlier statement cut short, a redial that failed) is
  // reopened before anything is sent: nothing of this statement has reached the engine, and
  // if that fails, its reason (a deadline, an engine out of reach) is the statement's.
  if (cfg_.Reconnect && !(pg_ && pg_->alive())) RAVO_CO_TRY(co_await redial(ctx));
  auto r = co_await queryAll(ctx, sql);
  // The redial comes before the replaySafe test so that the next statement finds an open session
  // even when this one is not repeated. There is one repeat at most, and if it does not take place
  // the first error is returned.
  if (!r && cfg_.Reconnect && (co_await redial(ctx)) && replaySafe(sql)) r = co_await queryAll(ctx, sql);
  co_return r;
}

asio::awaitable<BatchResult> Conn::multi(const base::Ctx& ctx, std::string text, bool typed) {
  auto self = shared_from_this();
  if (!gate_) co_return co_await multiExec(ctx, std::move(text), typed);
  auto permit = co_await gate_->sem.Acquire(ctx);
  // A failed wait for the gate, such as one ended by the context, is reported with no results and
  // nothing sent.
  if (!permit) co_return BatchResult{{}, permit.error()};
  if (cfg_.Reconnect && !(pg_ && pg_->alive())) {
    if (auto r = co_await redial(ctx); !r) co_return BatchResult{{}, r.error()};
  }
  auto r = co_await multiExec(ctx, std::move(text), typed);
  // A batch is never re-sent: part of it may have been applied.
  if (!r && cfg_.Reconnect) co_await redial(ctx);
  co_return r;
}

asio::awaitable<base::Result<ResultSet>> Conn::Query(const base::Ctx& ctx, std::string sql) {
  co_return co_await query(ctx, std::move(sql));
}

asio::awaitable<base::Result<void>> Conn::Exec(const base::Ctx& ctx, std::string sql) {
  // The rows are discarded but still decoded, so an unreadable cell makes Exec fail as well.
  auto r = co_await query(ctx, std::move(sql));
  if (!r) co_return r.error();
  co_return base::Ok();
}

asio::awaitable<BatchResult> Conn::Multi(const base::Ctx& ctx, std::vector<std::string> stmts) {
  if (stmts.empty()) co_return BatchResult{};
  std::string text;
  for (std::size_t i = 0; i < stmts.size(); ++i) {
    // Statements are joined into one text and sent in a single exchange: {"BEGIN", "COMMIT"}
    // becomes "BEGIN; COMMIT", and two results are expected.
    if (i > 0) text += "; ";
    text += stmts[i];
  }
  co_return co_await multiOf(ctx, std::move(text), stmts.size());
}

asio::awaitable<BatchResult> Conn::multiOf(const base::Ctx& ctx, std::string text, std::size_t statements,
                                           bool typed) {
  auto r = co_await multi(ctx, std::move(text), typed);
  // Checked only when the batch succeeded, so an engine error is not overwritten. "SELECT 1"
  // joined with an empty statement fails here, with one result for two statements; the results
  // stay in place beside the error.
  if (r && r.Results.size() != statements) {
    r.Err = base::Errorf("ravodb: multi answered %d results for %d statements", r.Results.size(), statements);
  }
  co_return r;
}

asio::awaitable<base::Result<std::string>> Conn::Durability(const base::Ctx& ctx) {
  auto r = co_await query(ctx, "SHOW DURABILITY");
  if (!r) co_return classify(r.error());
  co_return durabilityOf(*r);
}

base::Result<std::string> durabilityOf(const ResultSet& rs) {
  if (rs.Rows.empty() || rs.Rows[0].empty()) return base::Error("ravodb: empty SHOW DURABILITY answer");
  std::string mode;
  // A first cell that is not text leaves mode empty, which strictGate then rejects.
  if (const auto* t = std::get_if<std::string>(&rs.Rows[0][0])) mode = trimSpace(*t);
  return base::Result<std::string>(boost::system::in_place_value, std::move(mode));
}

base::Result<void> strictGate(const std::string& db, const std::string& mode) {
  // Exact and case-sensitive: anything else is an engine this system was not checked against.
  if (mode == "strict") return base::Ok();
  return base::Errorf("ravodb: database %q durability is %q, need strict (ALTER DATABASE %s SET DURABILITY STRICT)", db,
                      mode, db);
}

// Decides by the first keyword alone whether query may send a statement a second time after losing
// the session. A word not in the list, such as INSERT or WITH, means no.
bool replaySafe(std::string_view sql) {
  sql = trimSpace(sql);
  while (sql.substr(0, 2) == "--") {
    auto nl = sql.find('\n');
    if (nl == std::string_view::npos) return false;
    sql = trimSpace(sql.substr(nl + 1));
  }
  // The parenthesis and semicolon end the word as well, so "VALUES(1)" and "SHOW;" are recognised.
  // With no delimiter the whole text is the word.
  auto end = sql.find_first_of(" \t\n(;");
  std::string word(sql.substr(0, end));
  for (auto& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const char* const safe[] = {"DROP", "SHOW", "ALTER", "TABLE", "CREATE", "SELECT", "VALUES", "EXPLAIN"};
  return std::any_of(std::begin(safe), std::end(safe), [&word](const char* w) { return word == w; });
}

}  // namespace ravo::ravodb
