// A thin libpq wrapper for the tests: every result of a simple query, as text.
#pragma once

#include <libpq-fe.h>

#include <optional>
#include <string>
#include <vector>

namespace ravo::testsupport {

struct PgResult {
  ExecStatusType status = PGRES_FATAL_ERROR;
  std::string tag;       // command tag
  std::string sqlstate;  // for errors
  std::string error;     // primary message for errors
  std::vector<std::string> columns;
  std::vector<unsigned> types;  // type OIDs
  std::vector<std::vector<std::optional<std::string>>> rows;
  bool ok() const { return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK; }
  // The cell at (row, col), "NULL" for null; "" when out of range.
  std::string cell(std::size_t row, std::size_t col) const;
};

class PgConn {
 public:
  explicit PgConn(const std::string& conninfo);
  ~PgConn();
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  bool ok() const { return PQstatus(c_) == CONNECTION_OK; }
  std::string error() const { return PQerrorMessage(c_); }
  PGconn* raw() { return c_; }

  // Every result of one simple query, in order; a lost connection gives one
  // PGRES_FATAL_ERROR result with the libpq message.
  std::vector<PgResult> Exec(const std::string& sql);
  // The single result of a one-statement query.
  PgResult Exec1(const std::string& sql);
  // Waits for a notification up to waitMs; nullopt when none came.
  std::optional<std::pair<std::string, std::string>> WaitNotify(int waitMs);

 private:
  PGconn* c_;
};

}  // namespace ravo::testsupport
