/*
 * Sends SQL through libpq and copies each result into plain C++ values, so nothing returned refers
 * to libpq memory. PgConn owns the connection; Exec drains the results through convert, and Exec1
 * builds on it. Failures come back as PgResult values with an error text, not as exceptions.
 */
#include "tests/support/pg_client.hpp"

#include <poll.h>

#include <chrono>

namespace ravo::testsupport {

std::string PgResult::cell(std::size_t row, std::size_t col) const {
  if (row >= rows.size() || col >= rows[row].size()) return "";
  return rows[row][col].value_or("NULL");
}

// A failed connect still yields a handle that needs PQfinish, so callers check ok() first.
PgConn::PgConn(const std::string& conninfo) : c_(PQconnectdb(conninfo.c_str())) {}
PgConn::~PgConn() { PQfinish(c_); }

namespace {
PgResult convert(PGresult* r) {
  PgResult out;
  out.status = PQresultStatus(r);
  out.tag = PQcmdStatus(r);
  if (out.status == PGRES_FATAL_ERROR || out.status == PGRES_NONFATAL_ERROR) {
    // Either field can be null, for example when libpq itself raised the error, and a std::string
    // must not be built from null.
    const char* st = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    out.sqlstate = st != nullptr ? st : "";
    out.error = msg != nullptr ? msg : PQresultErrorMessage(r);
  }
  for (int i = 0; i < PQnfields(r); ++i) {
    out.columns.push_back(PQfname(r, i));
    out.types.push_back(PQftype(r, i));
  }
  for (int row = 0; row < PQntuples(r); ++row) {
    std::vector<std::optional<std::string>> cells;
    for (int col = 0; col < PQnfields(r); ++col) {
      if (PQgetisnull(r, row, col)) {
        cells.emplace_back(std::nullopt);
      } else {
        cells.emplace_back(std::string(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col))));
      }
    }
    out.rows.push_back(std::move(cells));
  }
  return out;
}
}  // namespace

std::vector<PgResult> PgConn::Exec(const std::string& sql) {
  std::vector<PgResult> out;
  if (!PQsendQuery(c_, sql.c_str())) {
    PgResult e;
    e.error = PQerrorMessage(c_);
    return {e};
  }
  // libpq accepts the next query only after PQgetResult has returned null. "SELECT 1; SELECT 2"
  // gives two results here.
  while (PGresult* r = PQgetResult(c_)) {
    out.push_back(convert(r));
    PQclear(r);
  }
  if (out.empty() || PQstatus(c_) != CONNECTION_OK) {
    if (PQstatus(c_) != CONNECTION_OK) {
      PgResult e;
      e.error = PQerrorMessage(c_);
      out.push_back(e);
    }
  }
  return out;
}

PgResult PgConn::Exec1(const std::string& sql) {
  auto all = Exec(sql);
  if (all.size() != 1) {
    PgResult e;
    e.error = "expected one result, got " + std::to_string(all.size());
    for (const auto& r : all) e.error += " [" + r.tag + r.error + "]";
    return e;
  }
  return all.front();
}

std::optional<std::pair<std::string, std::string>> PgConn::WaitNotify(int waitMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    // PQnotifies only returns what has already been read, so input is consumed first.
    PQconsumeInput(c_);
    if (PGnotify* n = PQnotifies(c_)) {
      std::pair<std::string, std::string> got{n->relname, n->extra};
      PQfreemem(n);
      return got;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    // Any input wakes poll, so the loop checks again with the time left until the fixed deadline.
    pollfd p{PQsocket(c_), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
}

}  // namespace ravo::testsupport
