// Two ravo-db processes in front of one PostgreSQL database: inserts through both get
// consecutive, unique seqs, and a write through one wakes a LISTEN r_data on the other.
#include "engine/storage/postgres/test_server.hpp"
#include "tests/support/engine_process.hpp"
#include "tests/support/pg_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

namespace ravo::testsupport {
namespace {

class TwoEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto* server = engine::storage::postgres::TestServer::Get(&why);
    ASSERT_TRUE(server) << why;
    std::string pg = server->NewDatabase();
    EngineOptions o;
    o.pg = pg;
    a_ = std::make_unique<EngineProcess>(o);
    b_ = std::make_unique<EngineProcess>(o);
    // Both start against a fresh PostgreSQL database at once: one creates the catalog.
    auto ra = a_->Start();
    auto rb = b_->Start();
    ASSERT_TRUE(ra) << a_->Log();
    ASSERT_TRUE(rb) << b_->Log();
  }

  std::unique_ptr<EngineProcess> a_, b_;
};

TEST_F(TwoEngines, ConsecutiveSeqsAcrossProcessesAndCrossWakeups) {
  {
    PgConn m(a_->ConnInfo());
    ASSERT_TRUE(m.Exec1("CREATE DATABASE multi").ok());
    // The database made through one engine is there through the other.
    PgConn mb(b_->ConnInfo());
    auto again = mb.Exec1("CREATE DATABASE multi");
    EXPECT_EQ(again.sqlstate, "42P04");
    PgConn c(b_->ConnInfo("multi"));
    ASSERT_TRUE(c.Exec1("CREATE TABLE q_t (subject TEXT, body BYTES) WITH (RETENTION 3 d, SYNC)").ok());
  }

  PgConn listener(b_->ConnInfo("multi"));
  ASSERT_TRUE(listener.Exec1("LISTEN r_data").ok());
  {
    PgConn w(a_->ConnInfo("multi"));
    ASSERT_TRUE(w.Exec1("INSERT INTO q_t (subject) VALUES ('wake')").ok());
  }
  // A hang guard, not a timing assertion.
  auto n = listener.WaitNotify(20000);
  ASSERT_TRUE(n) << "a write through one engine did not wake a listener of the other";
  EXPECT_EQ(n->first, "r_data");

  std::mutex mu;
  std::vector<std::pair<long long, long long>> ranges{{1, 1}};  // the 'wake' row
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([&, t] {
      PgConn c((t % 2 ? a_ : b_)->ConnInfo("multi"));
      std::mt19937 rng(t);
      for (int b = 0; b < 25; ++b) {
        int k = 1 + static_cast<int>(rng() % 100);
        std::string q = "INSERT INTO q_t (subject, body) VALUES ";
        for (int i = 0; i < k; ++i) q += (i ? "," : "") + std::string("('t") + std::to_string(t) + "','\\x0a0b')";
        // The seq the request ends at, read in the same transaction as its insert.
        auto r = c.Exec(q + "; SHOW SYNC FROM q_t");
        if (r.size() != 2 || !r[1].ok()) {
          ++failures;
          continue;
        }
        long long last = std::stoll(r[1].cell(0, 2));
        std::lock_guard lk(mu);
        ranges.emplace_back(last - k + 1, last);
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_EQ(failures.load(), 0);
  std::sort(ranges.begin(), ranges.end());
  long long next = 1;
  for (const auto& [first, last] : ranges) {
    ASSERT_EQ(first, next) << "seq ranges of the two engines overlap or leave a hole";
    next = last + 1;
  }
  // Each engine's feed returns every seq once, in order.
  for (auto* e : {a_.get(), b_.get()}) {
    PgConn c(e->ConnInfo("multi"));
    auto sync = c.Exec1("SHOW SYNC FROM q_t");
    EXPECT_EQ(std::stoll(sync.cell(0, 2)), next - 1);
    auto feed = c.Exec1("SELECT r_seq FROM q_t WHERE r_epoch = " + sync.cell(0, 1) + " AND r_seq > 0 LIMIT 100000");
    ASSERT_TRUE(feed.ok()) << feed.error;
    ASSERT_EQ(feed.rows.size(), static_cast<std::size_t>(next - 1));
    for (std::size_t i = 0; i < feed.rows.size(); ++i) ASSERT_EQ(feed.cell(i, 0), std::to_string(i + 1));
  }
}

// A compare-and-set by revision decided across processes: of two engines racing on one row
// with the same revision, exactly one wins.
TEST_F(TwoEngines, CompareAndSetHasOneWinnerAcrossProcesses) {
  PgConn ca(a_->ConnInfo()), cb(b_->ConnInfo());
  ASSERT_TRUE(ca.Exec1("CREATE ROWS TABLE reg (owner TEXT)").ok());
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(ca.Exec1("INSERT INTO reg (owner) VALUES ('')").ok());
    auto row = cb.Exec1("SELECT rid, r_rev FROM reg WHERE owner = '' LIMIT 1");
    ASSERT_EQ(row.rows.size(), 1u);
    std::string cas = "UPDATE reg SET owner = '%' WHERE rid = '" + row.cell(0, 0) + "' AND r_rev = " + row.cell(0, 1);
    std::string tagA, tagB;
    std::thread ta([&] { tagA = ca.Exec1(std::string(cas).replace(cas.find('%'), 1, "a")).tag; });
    std::thread tb([&] { tagB = cb.Exec1(std::string(cas).replace(cas.find('%'), 1, "b")).tag; });
    ta.join();
    tb.join();
    EXPECT_TRUE((tagA == "UPDATE 1" && tagB == "UPDATE 0") || (tagA == "UPDATE 0" && tagB == "UPDATE 1"))
        << tagA << " / " << tagB;
  }
}

}  // namespace
}  // namespace ravo::testsupport
