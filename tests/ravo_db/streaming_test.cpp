// Read answers stream to their clients in chunks, as fast as each client reads: clients that
// send a large SELECT and then do not read stall only themselves, and their answers are whole
// once they read. (Peak memory under such clients: bench/engine_memory_bench.)
#include "tests/support/engine_process.hpp"
#include "tests/support/pg_client.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ravo::testsupport {
namespace {

// What one result of a query said, in short.
struct Got {
  ExecStatusType status;
  int rows;
  std::string sqlstate;
  std::string firstCell;
};

// Reads every result of the query sent last on c.
std::vector<Got> Collect(PGconn* c) {
  std::vector<Got> out;
  while (PGresult* r = PQgetResult(c)) {
    const char* st = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    out.push_back(Got{PQresultStatus(r), PQntuples(r), st ? st : "",
                      PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : ""});
    PQclear(r);
  }
  return out;
}

// A table of `rows` rows whose bodies answer 128 KiB each (64 KiB of bytes, hex).
void Fill(PgConn& c, const std::string& table, int rows) {
  ASSERT_TRUE(c.Exec1("CREATE TABLE " + table + " (n INT, body BYTES)").ok());
  std::string hex(128 << 10, 'a');
  for (int i = 0; i < rows; ++i) {
    auto r = c.Exec1("INSERT INTO " + table + " (n, body) VALUES (" + std::to_string(i) + ", '\\x" + hex + "')");
    ASSERT_TRUE(r.ok()) << r.error;
  }
}

class Streaming : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.Start()) << db_.Log();
    admin_ = std::make_unique<PgConn>(db_.ConnInfo());
    ASSERT_TRUE(admin_->ok()) << admin_->error();
  }

  EngineProcess db_;
  std::unique_ptr<PgConn> admin_;
};

// More stalled readers than a database has read connections: a paused answer holds its
// snapshot but no pooled connection and no thread, so everybody else goes on.
TEST_F(Streaming, StalledReadersStallOnlyThemselves) {
  constexpr int kRows = 128;  // 16 MiB per answer: far past what socket buffers take
  ASSERT_NO_FATAL_FAILURE(Fill(*admin_, "m", kRows));

  std::vector<std::unique_ptr<PgConn>> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(std::make_unique<PgConn>(db_.ConnInfo()));
    ASSERT_TRUE(stalled.back()->ok());
    ASSERT_EQ(PQsendQuery(stalled.back()->raw(), "SELECT n, body FROM m; SHOW TABLES; SELECT n FROM m"), 1);
  }

  // Reads and writes of the same database, and a large read of its own, all answered.
  PgConn other(db_.ConnInfo());
  auto all = other.Exec("SELECT n, body FROM m; SELECT n FROM m WHERE n = 7");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].rows.size(), static_cast<std::size_t>(kRows)) << all[0].error;
  EXPECT_EQ(all[1].cell(0, 0), "7");
  auto ins = other.Exec1("INSERT INTO m (n, body) VALUES (1000, '\\x00')");
  EXPECT_TRUE(ins.ok()) << ins.error;
  EXPECT_TRUE(other.Exec1("SHOW TABLES").ok());

  // Each stalled answer is whole, in order, and from its snapshot (taken before the INSERT).
  for (auto& c : stalled) {
    auto got = Collect(c->raw());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].status, PGRES_TUPLES_OK);
    EXPECT_EQ(got[0].rows, kRows);
    EXPECT_EQ(got[0].firstCell, "0");
    EXPECT_EQ(got[1].status, PGRES_TUPLES_OK);
    EXPECT_EQ(got[2].rows, kRows);
    // The connection serves the next request as usual.
    auto again = c->Exec1("SELECT n FROM m WHERE n = 1000");
    EXPECT_EQ(again.cell(0, 0), "1000") << again.error;
  }
}

TEST_F(Streaming, ErrorAfterAStreamedResultKeepsTheResultsBeforeIt) {
  ASSERT_NO_FATAL_FAILURE(Fill(*admin_, "m", 40));
  auto res = admin_->Exec("SELECT n, body FROM m; SELECT nope FROM m; SELECT n FROM m");
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0].rows.size(), 40u);
  EXPECT_EQ(res[1].sqlstate, "42703") << res[1].error;
  EXPECT_TRUE(admin_->Exec1("SELECT n FROM m WHERE n = 3").ok());
}

// Clients that go away in the middle of an answer, and a database dropped under a paused
// answer: nothing hangs and the engine serves on.
TEST_F(Streaming, AbandonedAndDroppedAnswers) {
  ASSERT_TRUE(admin_->Exec1("CREATE DATABASE d2").ok());
  {
    PgConn d2(db_.ConnInfo("d2"));
    ASSERT_TRUE(d2.ok()) << d2.error();
    ASSERT_NO_FATAL_FAILURE(Fill(d2, "m", 128));
  }
  for (int i = 0; i < 6; ++i) {
    PgConn gone(db_.ConnInfo("d2"));
    ASSERT_EQ(PQsendQuery(gone.raw(), "SELECT body FROM m"), 1);
  }  // closed unread

  PgConn paused(db_.ConnInfo("d2"));
  ASSERT_EQ(PQsendQuery(paused.raw(), "SELECT body FROM m"), 1);
  PgConn reader(db_.ConnInfo("d2"));
  EXPECT_EQ(reader.Exec1("SELECT n FROM m").rows.size(), 128u);

  auto drop = admin_->Exec1("DROP DATABASE d2");
  ASSERT_TRUE(drop.ok()) << drop.error;
  // The paused answer ends early with "no such database" (or, had it been sent whole before
  // the drop, complete): never a torn result presented as whole.
  auto got = Collect(paused.raw());
  ASSERT_EQ(got.size(), 1u);
  if (got[0].status == PGRES_TUPLES_OK) {
    EXPECT_EQ(got[0].rows, 128);
  } else {
    EXPECT_EQ(got[0].sqlstate, "3D000");
  }
  EXPECT_TRUE(db_.Running()) << db_.Log();
  EXPECT_TRUE(admin_->Exec1("SHOW DATABASES").ok());
}

}  // namespace
}  // namespace ravo::testsupport
