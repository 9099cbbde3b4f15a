// kill -9 while synced batches are being inserted: after a restart every answered insert is
// there exactly once, where its answer said, and the sequence continues without reuse.
#include "tests/support/engine_process.hpp"
#include "tests/support/pg_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace ravo::testsupport {
namespace {

// Writers note the seqs of their answered batches until the kill; afterwards the whole table is
// read back and compared with those notes.
TEST(CrashSafety, AnsweredInsertsSurviveKillNineExactlyOnce) {
  EngineProcess db;
  ASSERT_TRUE(db.Start()) << db.Log();
  {
    PgConn m(db.ConnInfo());
    ASSERT_TRUE(m.Exec1("CREATE DATABASE crash").ok());
    PgConn c(db.ConnInfo("crash"));
    ASSERT_TRUE(c.Exec1("CREATE TABLE q_c (subject TEXT, body BYTES, idem_key TEXT) WITH (RETENTION 1 d, SYNC)").ok());
  }
  // Read before the crash, to be compared after the restart and used to select the rows.
  std::string epoch;
  {
    PgConn c(db.ConnInfo("crash"));
    epoch = c.Exec1("SHOW SYNC FROM q_c").cell(0, 1);
  }

  // keys are in insertion order, so keys[i] is expected at seq first + i.
  struct Answered {
    long long first;
    std::vector<std::string> keys;
  };
  std::mutex mu;
  std::vector<Answered> answered;
  std::atomic<int> count{0};
  constexpr int kWriters = 4;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop variable changes while the threads run.
    writers.emplace_back([&, w] {
      PgConn c(db.ConnInfo("crash"));
      if (!c.ok()) return;
      std::mt19937 rng(100 + w);
      for (int b = 0;; ++b) {
        int n = 1 + static_cast<int>(rng() % 64);
        std::vector<std::string> keys;
        std::string sql = "INSERT INTO q_c (subject, body, idem_key) VALUES ";
        for (int i = 0; i < n; ++i) {
          // Writer, batch and row make the key unique, as in "w2-5-0", so a key found twice means
          // a row stored twice.
          keys.push_back("w" + std::to_string(w) + "-" + std::to_string(b) + "-" + std::to_string(i));
          sql += (i ? ", " : "") + std::string("('s', '\\x0102', '") + keys.back() + "')";
        }
        // Sent in one request with the insert, so the seq it reports is the one this batch ends at
        // and not one moved on by another writer.
        sql += "; SHOW SYNC FROM q_c";
        auto r = c.Exec(sql);
        // Anything but a full answer means the engine went away: this batch counts as unanswered.
        if (r.size() != 2 || !r[1].ok()) return;
        long long last = std::stoll(r[1].cell(0, 2));
        std::lock_guard lk(mu);
        // The answer gives the last seq: with last = 10 and n = 4 the batch began at 7.
        answered.push_back({last - n + 1, std::move(keys)});
        ++count;
      }
    });
  }
  while (count.load() < 60) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The kill must come before the joins, since a writer leaves its loop only when an answer fails
  // to arrive.
  db.Kill();
  for (auto& t : writers) t.join();

  ASSERT_TRUE(db.Restart()) << db.Log();
  PgConn c(db.ConnInfo("crash"));
  ASSERT_TRUE(c.ok()) << c.error();
  auto sync = c.Exec1("SHOW SYNC FROM q_c");
  ASSERT_TRUE(sync.ok()) << sync.error;
  EXPECT_EQ(sync.cell(0, 1), epoch) << "a restart is not a re-creation";
  long long high = std::stoll(sync.cell(0, 2));

  auto feed = c.Exec1("SELECT r_seq, idem_key FROM q_c WHERE r_epoch = " + epoch + " AND r_seq > 0 LIMIT 1000000");
  ASSERT_TRUE(feed.ok()) << feed.error;
  std::map<std::string, long long> seqOf;
  for (std::size_t i = 0; i < feed.rows.size(); ++i) {
    ASSERT_EQ(feed.cell(i, 0), std::to_string(i + 1)) << "seqs must run 1..n without holes";
    // emplace does not overwrite: for a key already present, fresh is false and it points to the
    // earlier row.
    auto [it, fresh] = seqOf.emplace(feed.cell(i, 1), i + 1);
    ASSERT_TRUE(fresh) << "row stored twice: " << it->first;
  }
  ASSERT_EQ(static_cast<long long>(feed.rows.size()), high);
  // Only answered batches are looked up. One cut off by the kill may or may not be stored, and
  // either is accepted as long as the seqs have no holes.
  for (const auto& a : answered) {
    for (std::size_t i = 0; i < a.keys.size(); ++i) {
      auto it = seqOf.find(a.keys[i]);
      ASSERT_NE(it, seqOf.end()) << "answered row lost: " << a.keys[i];
      EXPECT_EQ(it->second, a.first + static_cast<long long>(i)) << a.keys[i];
    }
  }

  auto next = c.Exec("INSERT INTO q_c (subject, idem_key) VALUES ('after', 'after-1'); SHOW SYNC FROM q_c");
  ASSERT_EQ(next.size(), 2u);
  ASSERT_TRUE(next[1].ok()) << next[1].error;
  // One row was added, so reusing a seq or skipping one after the crash would both show here.
  EXPECT_EQ(std::stoll(next[1].cell(0, 2)), high + 1);
}

}  // namespace
}  // namespace ravo::testsupport
