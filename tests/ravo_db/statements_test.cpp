// Every statement form of the engine dialect through libpq against a real ravo-db, plus
// notifications and concurrent synced inserts.
#include "tests/support/engine_process.hpp"
#include "tests/support/pg_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <thread>

namespace ravo::testsupport {
namespace {

// PostgreSQL's own type OIDs. PgConn reports one per column, and the checks below show that an INT
// column reaches libpq as int8 and a BYTES column as bytea.
constexpr unsigned kBool = 16, kBytea = 17, kInt8 = 20, kText = 25;

// The suite starts one engine and shares it, so whatever a test creates is still there for the
// next. Tests stay apart by working in a database of their own (forms, notif, seqs) or under a
// table name of their own (r_stop); a new test needs unused names too. Durability is relaxed on
// forms only, because the thousand-session test expects the default database to answer "strict".
class Statements : public ::testing::Test {
 protected:
  // db is set before Start runs, so after a failed start TearDownTestSuite still has the process
  // object to delete.
  static void SetUpTestSuite() {
    db = new EngineProcess();
    auto r = db->Start();
    ASSERT_TRUE(r) << r.error().message();
  }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }
  static EngineProcess* db;
};
EngineProcess* Statements::db = nullptr;

TEST_F(Statements, EveryFormRoundTrips) {
  {
    // forms does not exist yet, so it is created through the default database; c can connect to it
    // only afterwards.
    PgConn m(db->ConnInfo());
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m.Exec1("CREATE DATABASE forms").tag, "CREATE DATABASE");
  }
  PgConn c(db->ConnInfo("forms"));
  ASSERT_TRUE(c.ok()) << c.error();

  struct Case {
    std::string sql;
    std::string tag;      // expected tag, or empty when an error is expected
    std::string errHas;   // expected inside the error message
  };
  // The order matters, since every statement runs on one session and builds on those before it:
  // the row with n = 42 becomes 43 and is read back after the loop, the row with n = -7 is deleted
  // once and then matches nothing, and q_feed is filled further down.
  const Case cases[] = {
      {"SHOW DURABILITY", "SHOW", ""},
      {"CREATE ROWS TABLE r_things (name TEXT, n INT, blob BYTES)", "CREATE TABLE", ""},
      {"CREATE ROWS TABLE r_things (name TEXT)", "", "already exist"},
      {"INSERT INTO r_things (name, n, blob) VALUES ('it''s \\ here', 42, '\\x00ff'), (NULL, -7, NULL)", "INSERT 0 2", ""},
      {"SELECT name, n FROM r_things WHERE n = 42", "SELECT 1", ""},
      {"UPDATE r_things SET n = 43 WHERE n = 42", "UPDATE 1", ""},
      {"DELETE FROM r_things WHERE n = -7", "DELETE 1", ""},
      {"DELETE FROM r_things WHERE n = -7", "DELETE 0", ""},
      {"ALTER TABLE r_things ADD COLUMN extra TEXT", "ALTER TABLE", ""},
      {"SHOW SYNC FROM r_things", "", "r_rev"},
      {"CREATE TABLE q_feed (subject TEXT, headers TEXT, body BYTES, idem_key TEXT) WITH (RETENTION 7 d, SYNC)",
       "CREATE TABLE", ""},
      {"ALTER TABLE q_feed SET RETENTION 3 d", "ALTER TABLE", ""},
      {"LISTEN r_data", "LISTEN", ""},
      {"SHOW TABLES", "SHOW", ""},
      {"SHOW COLUMNS FROM q_feed", "SHOW", ""},
      {"DROP TABLE nothing_here", "", "no such"},
      {"SELEC 1", "", ""},
      {"INSERT INTO r_things (name, n) VALUES ('x''); DROP TABLE r_things; --', 7)", "INSERT 0 1", ""},
  };
  for (const auto& k : cases) {
    auto r = c.Exec(k.sql);
    ASSERT_FALSE(r.empty()) << k.sql;
    const auto& last = r.back();
    if (!k.tag.empty()) {
      EXPECT_TRUE(last.ok()) << k.sql << ": " << last.error;
      // Only the start of the tag is compared, so "SHOW" also accepts a tag that goes on after
      // that word.
      EXPECT_EQ(last.tag.substr(0, k.tag.size()), k.tag) << k.sql;
    } else {
      EXPECT_FALSE(last.ok()) << k.sql;
      EXPECT_EQ(last.sqlstate.size(), 5u) << k.sql;
      EXPECT_NE(last.error.find(k.errHas), std::string::npos) << k.sql << ": " << last.error;
    }
  }

  // A quote inside a literal stays inside it.
  EXPECT_EQ(c.Exec1("SELECT name FROM r_things WHERE n = 7").cell(0, 0), "x'); DROP TABLE r_things; --");

  // Cells and types as libpq sees them.
  auto rows = c.Exec1("SELECT rid, name, n, blob, r_rev, r_deleted FROM r_things WHERE n = 43");
  ASSERT_TRUE(rows.ok()) << rows.error;
  ASSERT_EQ(rows.rows.size(), 1u);
  // The doubled quote in the literal was stored as one, while the backslash is an ordinary
  // character and stays single.
  EXPECT_EQ(rows.cell(0, 1), "it's \\ here");
  EXPECT_EQ(rows.cell(0, 2), "43");
  EXPECT_EQ(rows.cell(0, 3), "\\x00ff");
  EXPECT_EQ(rows.types, (std::vector<unsigned>{kText, kText, kInt8, kBytea, kInt8, kBool}));
  EXPECT_EQ(rows.cell(0, 5), "f");

  // Revision-guarded update: only the first writer with the current r_rev wins.
  std::string cas = "UPDATE r_things SET name = 'x' WHERE rid = '" + rows.cell(0, 0) + "' AND r_rev = " + rows.cell(0, 4);
  EXPECT_EQ(c.Exec1(cas).tag, "UPDATE 1");
  // The first run changed r_rev, so the same guard now matches no row. Losing the race shows as a
  // count of zero, not as an error.
  EXPECT_EQ(c.Exec1(cas).tag, "UPDATE 0");

  // Synced table: consecutive seqs reported by SHOW SYNC in the same request, a feed read.
  auto ins = c.Exec("INSERT INTO q_feed (subject, body, idem_key) VALUES ('a', '\\x01', 'k1'), ('b', NULL, 'k2'), "
                    "('c', '\\x', 'k3'); SHOW SYNC FROM q_feed");
  // One result per statement: ins[0] is the INSERT, ins[1] the SHOW SYNC row, whose cells used
  // here are the enabled flag, the epoch and the last seq.
  ASSERT_EQ(ins.size(), 2u);
  EXPECT_EQ(ins[0].tag, "INSERT 0 3");
  ASSERT_TRUE(ins[1].ok()) << ins[1].error;
  EXPECT_TRUE(ins[1].cell(0, 0) == "t" || ins[1].cell(0, 0) == "true");
  // q_feed held no rows before, so three inserted rows bring the last seq to 3.
  EXPECT_EQ(ins[1].cell(0, 2), "3");
  std::string epoch = ins[1].cell(0, 1);
  // With r_seq > 1 the row 'a' (seq 1) is left out, and 'b' (seq 2) and 'c' (seq 3) remain.
  auto feed = c.Exec1("SELECT r_seq, subject, body, entity, ts, r_epoch FROM q_feed WHERE r_epoch = " + epoch +
                      " AND r_seq > 1 LIMIT 10");
  ASSERT_TRUE(feed.ok()) << feed.error;
  ASSERT_EQ(feed.rows.size(), 2u);
  EXPECT_EQ(feed.cell(0, 0), "2");
  // A null body and an empty one must stay distinct: PgConn shows the null as NULL, while zero
  // bytes arrive as a bare \x prefix.
  EXPECT_EQ(feed.cell(0, 2), "NULL");
  EXPECT_EQ(feed.cell(1, 2), "\\x");
  EXPECT_EQ(feed.types[0], kInt8);
  EXPECT_EQ(feed.types[4], kInt8);

  EXPECT_EQ(c.Exec1("DROP TABLE q_feed").tag, "DROP TABLE");
  PgConn m(db->ConnInfo());
  EXPECT_EQ(m.Exec1("ALTER DATABASE forms SET DURABILITY RELAXED").tag.substr(0, 5), "ALTER");
  // c was opened before the change made through m, so this shows that the setting reaches sessions
  // that are already open.
  EXPECT_EQ(c.Exec1("SHOW DURABILITY").cell(0, 0), "relaxed");
}

TEST_F(Statements, AnErrorStopsTheRestOfTheRequest) {
  PgConn c(db->ConnInfo());
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_TRUE(c.Exec1("CREATE ROWS TABLE r_stop (n INT)").ok());
  auto r = c.Exec("INSERT INTO r_stop (n) VALUES (1); SELECT n FROM no_such_table; INSERT INTO r_stop (n) VALUES (3)");
  // The INSERT and the error each give a result; the third statement gives none because it never
  // ran.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].tag, "INSERT 0 1");
  EXPECT_FALSE(r[1].ok());
  auto after = c.Exec1("SELECT n FROM r_stop WHERE n = 3");
  ASSERT_TRUE(after.ok()) << after.error;
  EXPECT_TRUE(after.rows.empty());
  // Empty requests answer EmptyQueryResponse; the session carries on.
  EXPECT_EQ(c.Exec1("").status, PGRES_EMPTY_QUERY);
  EXPECT_TRUE(c.Exec1("SHOW TABLES").ok());
}

TEST_F(Statements, ListenerIsNotifiedOfAnotherSessionsInsert) {
  PgConn m(db->ConnInfo());
  ASSERT_TRUE(m.Exec1("CREATE DATABASE notif").ok());
  PgConn listener(db->ConnInfo("notif")), writer(db->ConnInfo("notif"));
  ASSERT_TRUE(listener.ok() && writer.ok());
  ASSERT_TRUE(writer.Exec1("CREATE TABLE q_n (subject TEXT) WITH (RETENTION 1 d, SYNC)").ok());
  // LISTEN has to be answered before the INSERT is sent, or the notification could come before
  // anyone listens for it.
  ASSERT_EQ(listener.Exec1("LISTEN r_data").tag, "LISTEN");
  ASSERT_EQ(writer.Exec1("INSERT INTO q_n (subject) VALUES ('hello')").tag, "INSERT 0 1");
  // Bounded only so that a missing notification fails rather than hangs.
  auto n = listener.WaitNotify(30000);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->first, "r_data");
}

TEST_F(Statements, ConcurrentBatchesGetDisjointConsecutiveSeqs) {
  PgConn m(db->ConnInfo());
  ASSERT_TRUE(m.Exec1("CREATE DATABASE seqs").ok());
  PgConn setup(db->ConnInfo("seqs"));
  ASSERT_TRUE(setup.Exec1("CREATE TABLE q_s (subject TEXT, body BYTES, idem_key TEXT) WITH (RETENTION 1 d, SYNC)").ok());

  constexpr int kWriters = 8, kBatches = 20;
  // Both ends are inclusive.
  struct Range {
    long long first, last;
    int writer;
  };
  // Both vectors have their full size before the threads start and each thread touches only slot
  // w, so no lock is needed; the main thread reads them after the joins.
  std::vector<std::vector<Range>> got(kWriters);
  std::vector<std::string> failures(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      PgConn c(db->ConnInfo("seqs"));
      if (!c.ok()) {
        failures[w] = c.error();
        return;
      }
      // Seeding with the writer's number gives the same batch sizes on each run.
      std::mt19937 rng(w);
      for (int b = 0; b < kBatches; ++b) {
        // Between 1 and 256 rows, so the VALUES list is never empty.
        int n = 1 + static_cast<int>(rng() % 256);
        std::string sql = "INSERT INTO q_s (subject, idem_key) VALUES ";
        for (int i = 0; i < n; ++i) {
          sql += (i ? ", " : "") + std::string("('w") + std::to_string(w) + "', 'w" + std::to_string(w) + "-" +
                 std::to_string(b) + "-" + std::to_string(i) + "')";
        }
        // Asked in the same request, the last seq must be that of this batch, even while other
        // writers insert.
        sql += "; SHOW SYNC FROM q_s";
        auto r = c.Exec(sql);
        if (r.size() != 2 || !r[1].ok() || r[0].tag != "INSERT 0 " + std::to_string(n)) {
          failures[w] = "batch failed: " + (r.empty() ? "" : r.back().error);
          return;
        }
        // The batch's first seq is worked back from its last: with last = 300 and n = 50 it covers
        // 251 to 300.
        long long last = std::stoll(r[1].cell(0, 2));
        got[w].push_back({last - n + 1, last, w});
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) ASSERT_EQ(f, "");

  std::vector<Range> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
  // Seqs of a new table start at 1, and each range must begin right after the one before: after 1
  // to 50 comes 51.
  long long expect = 1;
  for (const auto& r : all) {
    ASSERT_EQ(r.first, expect) << "hole or overlap before seq " << r.first;
    expect = r.last + 1;
  }
  long long total = expect - 1;

  // The feed returns every row once, in seq order, each where its batch said it would be.
  auto epoch = setup.Exec1("SHOW SYNC FROM q_s").cell(0, 1);
  // The limit is ten above the expected total, so surplus rows would show up as a wrong count
  // instead of being cut off.
  auto feed = setup.Exec1("SELECT r_seq, idem_key FROM q_s WHERE r_epoch = " + epoch + " AND r_seq > 0 LIMIT " +
                          std::to_string(total + 10));
  ASSERT_TRUE(feed.ok()) << feed.error;
  ASSERT_EQ(static_cast<long long>(feed.rows.size()), total);
  for (long long i = 0; i < total; ++i) ASSERT_EQ(feed.cell(static_cast<std::size_t>(i), 0), std::to_string(i + 1));
  for (const auto& r : all) {
    // Seq 1 is at index 0, hence first - 1. The key found there must start with the number of the
    // writer that claimed the range.
    std::string key = feed.cell(static_cast<std::size_t>(r.first - 1), 1);
    EXPECT_EQ(key.rfind("w" + std::to_string(r.writer) + "-", 0), 0u) << key;
  }
}

TEST_F(Statements, ServesAThousandConcurrentSessions) {
  constexpr int kSessions = 1000;
  // Holding the connections here keeps all the sessions open until the test ends.
  std::vector<std::unique_ptr<PgConn>> conns;
  conns.reserve(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    conns.push_back(std::make_unique<PgConn>(db->ConnInfo()));
    ASSERT_TRUE(conns.back()->ok()) << i << ": " << conns.back()->error();
  }
  // Every session has a query in flight at once.
  for (auto& c : conns) ASSERT_TRUE(PQsendQuery(c->raw(), "SHOW DURABILITY"));
  int answered = 0;
  for (auto& c : conns) {
    // libpq needs results read until null before a connection's query counts as finished, and each
    // result must be cleared.
    while (PGresult* r = PQgetResult(c->raw())) {
      if (PQresultStatus(r) == PGRES_TUPLES_OK && std::string(PQgetvalue(r, 0, 0)) == "strict") ++answered;
      PQclear(r);
    }
  }
  EXPECT_EQ(answered, kSessions);
}

}  // namespace
}  // namespace ravo::testsupport
