/*
 * Talks to PostgreSQL through libpq, from building parameters to pooling connections. A
 * statement's values are gathered as parallel arrays, its text is prepared once per connection,
 * and it then runs alone or as a step of a pipeline, with results read back in text format.
 * Failures travel as SqlError values carrying a SQLSTATE. A lease takes a connection from the pool
 * and gives it back at the end of its scope, and the pool keeps it only if it is still usable and
 * outside a transaction.
 */
#include "engine/storage/postgres/pg.hpp"

#include <cstring>

namespace ravo::engine::storage::postgres {
namespace {

constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kText = 25;
// Distinct statement texts kept prepared per connection; past it the cache starts over
// (texts vary with the number of rows of an INSERT and with WHERE shapes).
constexpr std::size_t kMaxPrepared = 400;

// r may be null, in which case the text comes from the connection. Call this before sending
// anything else on c, since that text describes its latest failure.
SqlError FromResult(PGconn* c, const PGresult* r) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const char* msg = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string m = msg ? msg : PQerrorMessage(c);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  // No SQLSTATE means the connection itself failed.
  return SqlError{state ? state : "08006", m.empty() ? "connection to PostgreSQL lost" : m};
}

}  // namespace

std::string Q(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // An embedded quote is doubled, so a"b becomes "a""b" and cannot end the identifier early.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// vals_ points into own_ and nums_, so the arrays and the storage behind them are emptied
// together.
void Params::Clear() {
  types_.clear();
  vals_.clear();
  lens_.clear();
  fmts_.clear();
  own_.clear();
  nums_.clear();
}

void Params::Null(Oid type) {
  types_.push_back(type);
  vals_.push_back(nullptr);
  lens_.push_back(0);
  fmts_.push_back(0);
}

// Binary bigint is big-endian, so the loop fills from the last byte: 258 ends in the bytes 1, 2.
// nums_ is a deque because appending to it leaves earlier elements in place, which keeps the
// pointers already in vals_ valid.
void Params::Int8(std::int64_t v) {
  auto& b = nums_.emplace_back();
  auto u = static_cast<std::uint64_t>(v);
  for (int i = 7; i >= 0; --i) {
    b[static_cast<std::size_t>(i)] = static_cast<char>(u & 0xff);
    u >>= 8;
  }
  types_.push_back(kInt8);
  vals_.push_back(b.data());
  lens_.push_back(8);
  fmts_.push_back(1);
}

void Params::Bool(bool v) {
  auto& b = nums_.emplace_back();
  b[0] = v ? 1 : 0;
  types_.push_back(kBool);
  vals_.push_back(b.data());
  lens_.push_back(1);
  fmts_.push_back(1);
}

void Params::Text(std::string_view v) {
  types_.push_back(kText);
  // Text parameters go in text format, which needs no terminator when a length is given
  // only for binary; keep a terminated copy when the view is not terminated.
  own_.emplace_back(v);
  vals_.push_back(own_.back().c_str());
  lens_.push_back(static_cast<int>(v.size()));
  fmts_.push_back(0);
}

void Params::OwnedText(std::string v) {
  own_.push_back(std::move(v));
  types_.push_back(kText);
  vals_.push_back(own_.back().c_str());
  lens_.push_back(static_cast<int>(own_.back().size()));
  fmts_.push_back(0);
}

void Params::Untyped(std::string v) {
  own_.push_back(std::move(v));
  // Type 0 leaves the choice to the server, which infers it from the statement, for example from a
  // cast like $2::bigint[].
  types_.push_back(0);
  vals_.push_back(own_.back().c_str());
  lens_.push_back(static_cast<int>(own_.back().size()));
  fmts_.push_back(0);
}

void Params::Bytes(std::string_view v) {
  types_.push_back(kBytea);
  // libpq takes a null pointer as SQL NULL, so an empty view without data is sent as "" with
  // length 0 and stays an empty bytea.
  vals_.push_back(v.data() ? v.data() : "");
  lens_.push_back(static_cast<int>(v.size()));
  fmts_.push_back(1);
}

void Params::Add(const Bound& b, sql::ColType t) {
  switch (b.k) {
    case Bound::K::Null:
      // NULL takes the column's type because Prepare caches by text alone: the types fixed at
      // first use must also suit a later run that has a value in this place.
      Null(t == sql::ColType::Int ? kInt8 : t == sql::ColType::Bool ? kBool : t == sql::ColType::Bytes ? kBytea : kText);
      return;
    case Bound::K::Int:
      // The column decides how an integer travels: any nonzero value is true for a Bool column,
      // and 42 becomes "42" for a Text column.
      if (t == sql::ColType::Bool) {
        Bool(b.i != 0);
      } else if (t == sql::ColType::Text) {
        OwnedText(std::to_string(b.i));
      } else {
        Int8(b.i);
      }
      return;
    case Bound::K::Text:
      if (t == sql::ColType::Bytes) {
        Bytes(b.bytes());
      } else {
        Text(b.bytes());
      }
      return;
    case Bound::K::Blob:
      Bytes(b.bytes());
      return;
  }
}

std::int64_t PgResult::i64(int row, int col) const {
  // NULL reads as 0, so callers that must tell them apart check null() first.
  if (null(row, col)) return 0;
  return std::strtoll(PQgetvalue(r, row, col), nullptr, 10);
}

std::int64_t PgResult::affected() const {
  const char* n = PQcmdTuples(r);
  // PQcmdTuples gives an empty string for commands without a row count, which is answered as 0.
  return n && *n ? std::strtoll(n, nullptr, 10) : 0;
}

// The name handed back points into prepared_. Adding entries does not move it, but clearing the
// cache invalidates it.
std::optional<SqlError> Conn::Prepare(const std::string& text, const Params& p, const std::string*& name) {
  auto it = prepared_.find(text);
  if (it == prepared_.end()) {
    if (prepared_.size() >= kMaxPrepared) {
      PgResult d(PQexec(c_, "DEALLOCATE ALL"));
      prepared_.clear();
    }
    // Entries are only added or cleared all at once, so size plus one is not in use in the map:
    // the first text gets r1, and after a clear numbering starts at r1 again.
    std::string n = "r" + std::to_string(prepared_.size() + 1);
    PgResult r(PQprepare(c_, n.c_str(), text.c_str(), p.size(), p.types_.data()));
    if (PQresultStatus(r.r) != PGRES_COMMAND_OK) return FromResult(c_, r.r);
    it = prepared_.emplace(text, std::move(n)).first;
  }
  name = &it->second;
  return std::nullopt;
}

std::optional<SqlError> Conn::Exec(const std::string& text, const Params& p, PgResult& out) {
  const std::string* name = nullptr;
  if (auto e = Prepare(text, p, name)) return e;
  // The final 0 asks for text results, which i64 relies on when it parses digits.
  out = PgResult(PQexecPrepared(c_, name->c_str(), p.size(), p.vals_.data(), p.lens_.data(), p.fmts_.data(), 0));
  auto st = PQresultStatus(out.r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return FromResult(c_, out.r);
  return std::nullopt;
}

std::optional<SqlError> Conn::Pipeline(const std::vector<Step>& steps, std::vector<PgResult>& out, std::size_t& failedAt) {
  out.clear();
  // An index equal to steps.size() means that no single step is to blame, as when the connection
  // is lost.
  failedAt = steps.size();
  std::vector<const std::string*> names(steps.size(), nullptr);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].params) continue;
    // Preparing comes before pipeline mode because PQprepare is a blocking call, which libpq
    // refuses inside a pipeline.
    if (auto e = Prepare(*steps[i].text, *steps[i].params, names[i])) {
      failedAt = i;
      return e;
    }
  }
  auto lost = [&] {
    // Leaving midway can strand the connection in pipeline mode or with unread results; the flag
    // makes Broken() true, so the pool drops it.
    spoiled_ = true;
    std::string m = PQerrorMessage(c_);
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return SqlError{"08006", m.empty() ? "connection to PostgreSQL lost" : m};
  };
  if (PQenterPipelineMode(c_) != 1) return lost();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Params* p = steps[i].params;
    int ok = p ? PQsendQueryPrepared(c_, names[i]->c_str(), p->size(), p->vals_.data(), p->lens_.data(),
                                     p->fmts_.data(), 0)
               : PQsendQueryParams(c_, steps[i].text->c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    if (ok != 1) return lost();
  }
  if (PQpipelineSync(c_) != 1) return lost();
  std::optional<SqlError> first;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    PgResult r(PQgetResult(c_));
    if (!r.r) return lost();
    auto st = PQresultStatus(r.r);
    // Once a step fails, the server reports the later ones as aborted. The loop still reads them
    // all to reach the sync point. If the third of five steps fails, failedAt is 2 and out holds
    // two results.
    if (st != PGRES_PIPELINE_ABORTED && st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && !first) {
      first = FromResult(c_, r.r);
      failedAt = i;
    }
    if (!first) out.push_back(std::move(r));
    // Each step's results end with a null.
    if (PGresult* end = PQgetResult(c_)) {
      PQclear(end);
      return lost();
    }
  }
  PgResult sync(PQgetResult(c_));
  // Pipeline mode can be left only after every result, the sync included, has been read. After
  // that the connection is usable again even when a step failed.
  if (!sync.r || PQresultStatus(sync.r) != PGRES_PIPELINE_SYNC || PQexitPipelineMode(c_) != 1) return lost();
  return first;
}

std::optional<SqlError> Conn::Simple(const char* text) {
  PgResult r(PQexec(c_, text));
  auto st = PQresultStatus(r.r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return FromResult(c_, r.r);
  return std::nullopt;
}

std::optional<SqlError> Conn::Simple(const std::string& text, PgResult& out) {
  out = PgResult(PQexec(c_, text.c_str()));
  auto st = PQresultStatus(out.r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return FromResult(c_, out.r);
  return std::nullopt;
}

std::variant<std::unique_ptr<Conn>, SqlError> Connect(const std::string& conninfo) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string m = PQerrorMessage(c);
    // A failed attempt still leaves an object to free, and its message has to be copied first.
    PQfinish(c);
    while (!m.empty() && m.back() == '\n') m.pop_back();
    return SqlError{"08001", "cannot connect to PostgreSQL: " + m};
  }
  // Notices ("schema already exists, skipping") are not for the engine's log or stderr.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  // From here conn owns c, so the early return below also closes it.
  auto conn = std::make_unique<Conn>(c);
  // Cells are read back in text format: bytea as "\x..", the engine's own cell format.
  // Strict durability is the default of every transaction; relaxed databases lower it per
  // transaction.
  if (auto e = conn->Simple("SET bytea_output = 'hex'; SET synchronous_commit = on; SET client_encoding = 'UTF8'; "
                            "SET standard_conforming_strings = on")) {
    return *e;
  }
  return conn;
}

std::variant<std::unique_ptr<Conn>, SqlError> Pool::Take() {
  {
    std::unique_lock lk(mu_);
    // A caller blocks here while max_ connections are out, so a thread that holds one and asks for
    // another may wait on itself.
    cv_.wait(lk, [&] { return !idle_.empty() || out_ < max_; });
    // The slot is claimed before the lock is released, because connecting happens outside it and
    // other threads could otherwise exceed max_.
    ++out_;
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  auto c = Connect(conninfo_);
  if (std::holds_alternative<SqlError>(c)) {
    std::lock_guard lk(mu_);
    // No connection came of it, so the slot goes back and one waiter may try.
    --out_;
    cv_.notify_one();
  }
  return c;
}

void Pool::Give(std::unique_ptr<Conn> c) {
  std::lock_guard lk(mu_);
  --out_;
  // A connection still inside a transaction is not kept, or its next user would inherit that
  // transaction. The slot is freed either way.
  if (c && !c->Broken() && PQtransactionStatus(c->raw()) == PQTRANS_IDLE) idle_.push_back(std::move(c));
  cv_.notify_one();
}

Lease::Lease(Pool& p) : pool_(p) {
  auto c = p.Take();
  if (auto* e = std::get_if<SqlError>(&c)) {
    // conn stays null here, so users of a lease check err first. Take has already returned the
    // slot, and the empty own_ keeps the destructor from returning it twice.
    err = *e;
    return;
  }
  own_ = std::get<std::unique_ptr<Conn>>(std::move(c));
  conn = own_.get();
}

Lease::~Lease() {
  if (own_) pool_.Give(std::move(own_));
}

}  // namespace ravo::engine::storage::postgres
