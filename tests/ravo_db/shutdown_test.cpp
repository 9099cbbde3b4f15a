// SIGTERM while a large write runs: the write commits and its answer still reaches the
// client before the engine closes the connection (a writer that saw the connection drop would
// retry a stored batch into duplicates).
#include "tests/support/engine_process.hpp"
#include "tests/support/pg_client.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace ravo::testsupport {
namespace {

TEST(GracefulStop, WriteInFlightAtSigtermIsAnswered) {
  // The grace is far longer than the insert runs, even on a slow sanitizer build.
  EngineOptions opts;
  opts.extraArgs = {"--stop-grace", "120"};
  EngineProcess db(opts);
  ASSERT_TRUE(db.Start()) << db.Log();
  PgConn c(db.ConnInfo());
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_TRUE(c.Exec1("CREATE TABLE q_big (body TEXT) WITH (SYNC)").ok());
  PgConn idle(db.ConnInfo());
  ASSERT_TRUE(idle.ok()) << idle.error();

  constexpr int kRows = 400000;
  std::string sql = "INSERT INTO q_big (body) VALUES ";
  sql.reserve(kRows * 10);
  for (int i = 0; i < kRows; ++i) sql += i ? ",('x')" : "('x')";
  ASSERT_EQ(PQsendQuery(c.raw(), sql.c_str()), 1) << c.error();
  // Long enough for the request to have arrived and to be running, far shorter than it runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(PQconsumeInput(c.raw()), 1);
  bool answeredBeforeSignal = !PQisBusy(c.raw());
  ASSERT_EQ(::kill(db.pid(), SIGTERM), 0);

  std::vector<std::pair<ExecStatusType, std::string>> got;
  while (PGresult* r = PQgetResult(c.raw())) {
    got.emplace_back(PQresultStatus(r), PQcmdStatus(r) ? PQcmdStatus(r) : "");
    PQclear(r);
  }
  ASSERT_FALSE(got.empty()) << "no answer at all";
  EXPECT_EQ(got[0].first, PGRES_COMMAND_OK) << PQerrorMessage(c.raw()) << db.Log();
  EXPECT_EQ(got[0].second, "INSERT 0 " + std::to_string(kRows));
  if (answeredBeforeSignal) GTEST_SKIP() << "the insert finished before SIGTERM: nothing was in flight";

  // An idle connection is told why it is closed.
  PGresult* r = PQexec(idle.raw(), "SHOW TABLES");
  EXPECT_NE(PQresultStatus(r), PGRES_TUPLES_OK);
  PQclear(r);

  db.Stop();
  ASSERT_TRUE(db.Start()) << db.Log();
  PgConn after(db.ConnInfo());
  EXPECT_EQ(after.Exec1("SHOW SYNC FROM q_big").cell(0, 2), std::to_string(kRows));
}

}  // namespace
}  // namespace ravo::testsupport
