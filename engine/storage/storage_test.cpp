#include "engine/storage/postgres/test_server.hpp"
#include "engine/storage/postgres_engine.hpp"
#include "engine/storage/sqlite_engine.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

namespace ravo::engine::storage {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("ravo-storage-test-" + std::to_string(rd()) + std::to_string(::getpid()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

// Collects notifications so a test can wait for them.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  NotifyFn fn() {
    return [this](const std::string& channel, const std::string&) {
      std::lock_guard lk(mu);
      if (channel == "r_data") ++count;
      cv.notify_all();
    };
  }
  // Waits (for at most 10 s, a hang guard, not a timing assertion) for at least n.
  int waitFor(int n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return count >= n; });
    return count;
  }
  int get() {
    std::lock_guard lk(mu);
    return count;
  }
};

// Every contract test runs on each backend; the PostgreSQL one gets a fresh PostgreSQL
// database of a throwaway server per test.
enum class Backend { Sqlite, Postgres };

class StorageTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::Postgres) {
      std::string why;
      auto* server = postgres::TestServer::Get(&why);
      ASSERT_TRUE(server) << why;
      conninfo_ = server->NewDatabase();
    }
    Open();
  }

  // (Re)opens the engine on the same data; a short sweep interval runs retention at once.
  void Open(std::chrono::milliseconds sweepEvery = std::chrono::hours(1),
            std::chrono::milliseconds tombstonesKeptFor = std::chrono::hours(24 * 7)) {
    engine_.reset();
    base::Result<std::unique_ptr<Engine>> e = base::Error("no backend");
    if (GetParam() == Backend::Postgres) {
      PostgresOptions o;
      o.conninfo = conninfo_;
      o.user = "ravo";
      o.retentionSweepEvery = sweepEvery;
      o.tombstonesKeptFor = tombstonesKeptFor;
      e = OpenPostgresEngine(o);
    } else {
      SqliteOptions o;
      o.dataDir = dir_.str();
      o.user = "ravo";
      o.retentionSweepEvery = sweepEvery;
      o.tombstonesKeptFor = tombstonesKeptFor;
      e = OpenSqliteEngine(o);
    }
    ASSERT_TRUE(e) << e.error().message();
    engine_ = std::move(*e);
  }

  std::unique_ptr<Session> Connect(const std::string& db, NotifyFn fn = nullptr) {
    auto s = engine_->Connect(db, std::move(fn));
    if (auto* e = std::get_if<SqlError>(&s)) {
      ADD_FAILURE() << "connect " << db << ": " << e->message;
      return nullptr;
    }
    return std::get<std::unique_ptr<Session>>(std::move(s));
  }

  // Runs a request that must succeed; answers its results.
  static std::vector<StatementResult> Ok(Session& s, std::string_view q) {
    ExecOutcome o = s.Execute(q);
    EXPECT_FALSE(o.error) << q << " -> " << (o.error ? o.error->sqlstate + " " + o.error->message : "");
    return std::move(o.results);
  }
  // Runs a request that must fail; answers the error.
  static SqlError Fails(Session& s, std::string_view q) {
    ExecOutcome o = s.Execute(q);
    EXPECT_TRUE(o.error) << q << " unexpectedly succeeded";
    return o.error.value_or(SqlError{});
  }
  static std::string Tag(Session& s, std::string_view q) {
    auto r = Ok(s, q);
    return r.empty() ? "" : r.back().tag;
  }
  static std::vector<std::string> Col(const StatementResult& r, std::size_t i = 0) {
    std::vector<std::string> out;
    for (const auto& row : r.rows) out.push_back(row.at(i).value_or("NULL"));
    return out;
  }

  TempDir dir_;
  std::string conninfo_;
  std::unique_ptr<Engine> engine_;
};

TEST_P(StorageTest, MaintenanceDatabaseAndCatalog) {
  auto m = Connect("ravo");
  ASSERT_TRUE(m);
  auto missing = engine_->Connect("nope", nullptr);
  ASSERT_TRUE(std::holds_alternative<SqlError>(missing));
  EXPECT_EQ(std::get<SqlError>(missing).sqlstate, "3D000");
  EXPECT_NE(std::get<SqlError>(missing).message.find("no such database"), std::string::npos);

  EXPECT_EQ(Tag(*m, "CREATE DATABASE murl_a"), "CREATE DATABASE");
  SqlError e = Fails(*m, "CREATE DATABASE murl_a");
  EXPECT_EQ(e.sqlstate, "42P04");
  EXPECT_NE(e.message.find("already exist"), std::string::npos);
  EXPECT_EQ(Col(Ok(*m, "SHOW DATABASES").at(0)), (std::vector<std::string>{"murl_a", "ravo"}));
  EXPECT_EQ(Fails(*m, "CREATE DATABASE x; SHOW TABLES").sqlstate, "25001");
  EXPECT_EQ(Fails(*m, "DROP DATABASE ravo").sqlstate, "55006");

  auto a = Connect("murl_a");
  ASSERT_TRUE(a);
  Ok(*a, "CREATE TABLE q_t (subject TEXT) WITH (RETENTION 3 d, SYNC)");
  EXPECT_EQ(Tag(*m, "DROP DATABASE murl_a"), "DROP DATABASE");
  // A session left on a dropped database is told so, and the name is free again.
  EXPECT_EQ(Fails(*a, "SHOW TABLES").sqlstate, "3D000");
  e = Fails(*m, "DROP DATABASE murl_a");
  EXPECT_NE(e.message.find("no such database"), std::string::npos);
  Ok(*m, "CREATE DATABASE murl_a");
  auto a2 = Connect("murl_a");
  EXPECT_TRUE(Col(Ok(*a2, "SHOW TABLES").at(0)).empty());
}

TEST_P(StorageTest, DropDatabaseWhileItsSessionsWork) {
  auto m = Connect("ravo");
  Ok(*m, "CREATE DATABASE busy");
  auto setup = Connect("busy");
  Ok(*setup, "CREATE TABLE q_t (subject TEXT) WITH (SYNC)");
  std::atomic<int> gone{0};
  std::vector<std::thread> ts;
  // Sessions are open before the drop starts (connecting after it is refused, rightly).
  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < 4; ++i) sessions.push_back(Connect("busy"));
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      auto& s = sessions[static_cast<std::size_t>(i)];
      for (;;) {
        ExecOutcome o = s->Execute(i % 2 ? "INSERT INTO q_t (subject) VALUES ('x'); SHOW SYNC FROM q_t"
                                         : "SELECT subject FROM q_t LIMIT 10");
        if (o.error) {
          if (o.error->sqlstate == "3D000") ++gone;
          return;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Tag(*m, "DROP DATABASE busy"), "DROP DATABASE");
  for (auto& t : ts) t.join();
  EXPECT_EQ(gone.load(), 4);
  EXPECT_EQ(Fails(*setup, "SHOW TABLES").sqlstate, "3D000");
  EXPECT_EQ(Col(Ok(*m, "SHOW DATABASES")[0]), std::vector<std::string>{"ravo"});
}

TEST_P(StorageTest, DurabilityIsPerDatabaseAndPersists) {
  auto m = Connect("ravo");
  Ok(*m, "CREATE DATABASE d1");
  EXPECT_EQ(Col(Ok(*m, "SHOW DURABILITY").at(0)), std::vector<std::string>{"strict"});
  EXPECT_EQ(Tag(*m, "ALTER DATABASE d1 SET DURABILITY RELAXED"), "ALTER DATABASE");
  auto d = Connect("d1");
  EXPECT_EQ(Col(Ok(*d, "SHOW DURABILITY").at(0)), std::vector<std::string>{"relaxed"});
  EXPECT_EQ(Col(Ok(*m, "SHOW DURABILITY").at(0)), std::vector<std::string>{"strict"});
  EXPECT_EQ(Fails(*m, "ALTER DATABASE nope SET DURABILITY STRICT").sqlstate, "3D000");
  d.reset();
  m.reset();
  engine_.reset();
  Open();
  d = Connect("d1");
  EXPECT_EQ(Col(Ok(*d, "SHOW DURABILITY").at(0)), std::vector<std::string>{"relaxed"});
  Ok(*d, "ALTER DATABASE d1 SET DURABILITY STRICT");
  EXPECT_EQ(Col(Ok(*d, "SHOW DURABILITY").at(0)), std::vector<std::string>{"strict"});
}

TEST_P(StorageTest, RegistryRowsTable) {
  auto s = Connect("ravo");
  EXPECT_EQ(Tag(*s, "CREATE ROWS TABLE r_m_subs (vhost TEXT, topic TEXT, sub TEXT, epoch INT, cursor INT, owner "
                    "TEXT, fence INT, state TEXT, created INT, filter TEXT)"),
            "CREATE TABLE");
  SqlError e = Fails(*s, "CREATE ROWS TABLE r_m_subs (a TEXT)");
  EXPECT_EQ(e.sqlstate, "42P07");
  EXPECT_NE(e.message.find("already exist"), std::string::npos);
  e = Fails(*s, "ALTER TABLE r_m_subs ADD COLUMN filter TEXT");
  EXPECT_NE(e.message.find("already exist"), std::string::npos);
  EXPECT_EQ(Tag(*s, "ALTER TABLE r_m_subs ADD COLUMN note TEXT"), "ALTER TABLE");

  EXPECT_EQ(Tag(*s, "INSERT INTO r_m_subs (vhost, topic, sub, epoch, cursor, owner, fence, state, created, filter) "
                    "VALUES ('main','orders','billing',0,0,'',0,'',1700000000,''),"
                    "('main','orders','audit',0,0,'',0,'',1700000001,NULL)"),
            "INSERT 0 2");
  auto r = Ok(*s,
              "SELECT rid, vhost, topic, sub, epoch, cursor, created, state, owner, fence, filter, r_rev FROM r_m_subs "
              "WHERE vhost = 'main' AND topic = 'orders' AND sub = 'billing'");
  ASSERT_EQ(r.at(0).rows.size(), 1u);
  EXPECT_EQ(r[0].tag, "SELECT 1");
  const Row row = r[0].rows[0];
  EXPECT_EQ(r[0].columns[11].type, TypeOid::Int8);
  EXPECT_EQ(r[0].columns[0].type, TypeOid::Text);
  EXPECT_FALSE(row[10].has_value() && row[10]->empty() == false);
  std::string rid = *row[0], rev = *row[11];

  // Compare-and-set by revision: the first writer wins, a second with the same revision loses.
  std::string cas = "UPDATE r_m_subs SET owner = 'b1', fence = 1 WHERE rid = '" + rid + "' AND r_rev = " + rev;
  EXPECT_EQ(Tag(*s, cas), "UPDATE 1");
  EXPECT_EQ(Tag(*s, cas), "UPDATE 0");
  r = Ok(*s, "SELECT r_rev, owner FROM r_m_subs WHERE rid = '" + rid + "'");
  std::string rev2 = *r[0].rows.at(0)[0];
  EXPECT_GT(std::stoll(rev2), std::stoll(rev));
  // Guarded save: right revision, wrong owner loses.
  EXPECT_EQ(Tag(*s, "UPDATE r_m_subs SET cursor = 120, epoch = 3, state = 's' WHERE rid = '" + rid +
                    "' AND r_rev = " + rev2 + " AND owner = 'b2'"),
            "UPDATE 0");
  EXPECT_EQ(Tag(*s, "UPDATE r_m_subs SET cursor = 120, epoch = 3, state = 's' WHERE rid = '" + rid +
                    "' AND r_rev = " + rev2 + " AND owner = 'b1'"),
            "UPDATE 1");

  // Revisions grow across the table; the rows feed returns them in order and sees tombstones.
  EXPECT_EQ(Tag(*s, "DELETE FROM r_m_subs WHERE rid = '" + rid + "'"), "DELETE 1");
  EXPECT_EQ(Tag(*s, "DELETE FROM r_m_subs WHERE rid = '" + rid + "'"), "DELETE 0");
  EXPECT_EQ(Col(Ok(*s, "SELECT sub FROM r_m_subs").at(0)), std::vector<std::string>{"audit"});
  r = Ok(*s, "SELECT rid, sub, r_deleted, r_rev FROM r_m_subs WHERE r_rev > 0 LIMIT 10");
  ASSERT_EQ(r[0].rows.size(), 2u);
  EXPECT_EQ(*r[0].rows[0][1], "audit");
  EXPECT_EQ(*r[0].rows[1][2], "t");
  EXPECT_EQ(r[0].columns[2].type, TypeOid::Bool);
  EXPECT_LT(std::stoll(*r[0].rows[0][3]), std::stoll(*r[0].rows[1][3]));

  e = Fails(*s, "SHOW SYNC FROM r_m_subs");
  EXPECT_NE(e.message.find("r_rev"), std::string::npos);
  EXPECT_EQ(Fails(*s, "UPDATE r_m_subs SET r_rev = 5").sqlstate, "428C9");
  EXPECT_EQ(Fails(*s, "INSERT INTO r_m_subs (rid) VALUES ('x')").sqlstate, "428C9");

  EXPECT_EQ(Col(Ok(*s, "SHOW COLUMNS FROM r_m_subs").at(0)).size(), 14u);
  EXPECT_EQ(Tag(*s, "DROP TABLE r_m_subs"), "DROP TABLE");
  e = Fails(*s, "DROP TABLE r_m_subs");
  EXPECT_EQ(e.sqlstate, "42P01");
  EXPECT_NE(e.message.find("no such"), std::string::npos);
}

// Write requests whose SELECTs fill the writer's statement cache just before a rows INSERT:
// the INSERT's prepared statement must survive the statements prepared after it (the cache
// once finalized everything when full, and the INSERT then ran on a freed statement). Each
// fresh database gets one more distinct SELECT, so some count lands exactly on the full cache.
TEST_P(StorageTest, FullStatementCacheKeepsTheStatementsOfARunningRequest) {
  auto m = Connect("ravo");
  static const char* kCols[] = {"entity", "ts", "c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "r_seq", "r_epoch"};
  static const char* kOps[] = {"=", "<>", "<", "<=", ">", ">="};
  auto shape = [](int k) {
    return std::string("SELECT ") + kCols[k % 12] + " FROM x WHERE c" + std::to_string(k / 12 % 8) + " " +
           kOps[k / 96 % 6] + " 0";
  };
  // PostgreSQL connections keep up to 400 prepared texts and then start over: one request
  // across that line covers it (and the 46 databases below would take minutes there).
  int lo = 240, hi = 265;
  if (GetParam() == Backend::Postgres) lo = hi = 450;
  for (int distinct = lo; distinct <= hi; ++distinct) {
    std::string db = "cache_" + std::to_string(distinct);
    Ok(*m, "CREATE DATABASE " + db);
    Ok(*m, "ALTER DATABASE " + db + " SET DURABILITY RELAXED");  // many commits, none needs the disk
    auto s = Connect(db);
    ASSERT_TRUE(s);
    Ok(*s, "CREATE TABLE x (c0 INT, c1 INT, c2 INT, c3 INT, c4 INT, c5 INT, c6 INT, c7 INT)");
    Ok(*s, "CREATE ROWS TABLE r (v TEXT)");
    for (int k = 0; k < distinct; ++k) Ok(*s, "INSERT INTO x (c0) VALUES (1); " + shape(k));
    std::string v = "after " + std::to_string(distinct);
    EXPECT_EQ(Tag(*s, "INSERT INTO r (v) VALUES ('" + v + "')"), "INSERT 0 1");
    EXPECT_EQ(Col(Ok(*s, "SELECT v FROM r").at(0)), std::vector<std::string>{v});
    // Deletes of a rows table share one statement and keep working past the cache's size.
    for (int k = 0; k < 3; ++k) Ok(*s, "INSERT INTO r (v) VALUES ('x'); DELETE FROM r WHERE v = 'x'");
    EXPECT_EQ(Col(Ok(*s, "SELECT v FROM r").at(0)), std::vector<std::string>{v});
  }
}

// A write that must wait for its database's writer does not hold the submitting thread: of
// two writes queued while the writer cannot commit (another process holds the file's write
// lock), one thread leads and waits, the other gets its thread back before any answer.
TEST_P(StorageTest, WaitingForABusyWriterHoldsNoThread) {
  if (GetParam() != Backend::Sqlite) GTEST_SKIP() << "another process holding the file's write lock is the SQLite backend's case";
  auto m = Connect("ravo");
  Ok(*m, "CREATE DATABASE busy_w");
  auto a = Connect("busy_w"), b = Connect("busy_w");
  Ok(*a, "CREATE TABLE q (v TEXT) WITH (SYNC)");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.str() + "/busy_w.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  struct Submitter {
    std::atomic<bool> returned{false}, answered{false}, answeredBeforeReturn{false};
    std::optional<ExecOutcome> outcome;
    std::mutex mu;
    std::condition_variable cv;
  };
  Submitter sa, sb;
  auto submit = [](Session& s, Submitter& st) {
    s.Submit("INSERT INTO q (v) VALUES ('x')", [&st](ExecOutcome o) {
      std::lock_guard lk(st.mu);
      st.answeredBeforeReturn = !st.returned.load();
      st.outcome = std::move(o);
      st.answered = true;
      st.cv.notify_all();
    });
    st.returned = true;
  };
  std::thread ta([&] { submit(*a, sa); }), tb([&] { submit(*b, sb); });
  // Hang guard well below the writer's 10 s busy timeout, not a timing assertion.
  for (int i = 0; i < 5000 && !sa.returned && !sb.returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bool oneReturned = sa.returned || sb.returned;
  bool answeredMeanwhile = sa.answered || sb.answered;
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  ta.join();
  tb.join();
  EXPECT_TRUE(oneReturned) << "both submitters waited for the writer";
  EXPECT_FALSE(answeredMeanwhile);
  for (Submitter* st : {&sa, &sb}) {
    std::unique_lock lk(st->mu);
    st->cv.wait_for(lk, std::chrono::seconds(10), [&] { return st->answered.load(); });
    ASSERT_TRUE(st->outcome);
    EXPECT_FALSE(st->outcome->error) << st->outcome->error->message;
    ASSERT_EQ(st->outcome->results.size(), 1u);
    EXPECT_EQ(st->outcome->results[0].tag, "INSERT 0 1");
  }
  EXPECT_EQ(Col(Ok(*a, "SHOW SYNC FROM q").at(0), 2), std::vector<std::string>{"2"});
}

// A network thread may queue a write behind a commit under way (TryJoin), and only that:
// with no commit running, for reads and for engine-level statements it takes nothing.
TEST_P(StorageTest, OnlyWritesJoinACommitUnderWay) {
  if (GetParam() != Backend::Sqlite) GTEST_SKIP() << "the SQLite backend's writer queue";
  auto m = Connect("ravo");
  Ok(*m, "CREATE DATABASE join_w");
  auto a = Connect("join_w"), b = Connect("join_w");
  Ok(*a, "CREATE TABLE q (v TEXT) WITH (SYNC)");
  std::atomic<int> strays{0};
  auto stray = [&](ExecOutcome) { ++strays; };
  EXPECT_FALSE(b->TryJoin("INSERT INTO q (v) VALUES ('idle')", stray)) << "no commit is under way";

  // Another process's write lock holds a's commit at its start, so a's leader stays busy.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.str() + "/join_w.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ExecOutcome> answers;
  auto answer = [&](ExecOutcome o) {
    std::lock_guard lk(mu);
    answers.push_back(std::move(o));
    cv.notify_all();
  };
  std::thread leader([&] { a->Submit("INSERT INTO q (v) VALUES ('a')", answer); });
  bool joined = false;
  // The joined request's text is the caller's to reuse once TryJoin returns: the queued
  // statements keep what they need of it (literals long enough to live outside the string
  // itself, one with a doubled quote, one without).
  const std::string plain = "b" + std::string(40, 'p'), quoted = "it's " + std::string(40, 'q');
  std::string joining = "INSERT INTO q (v) VALUES ('" + plain + "'), ('it''s " + std::string(40, 'q') + "'); SHOW SYNC FROM q";
  // Hang guard well below the writer's 10 s busy timeout, not a timing assertion.
  for (int i = 0; i < 5000 && !joined; ++i) {
    joined = b->TryJoin(joining, answer);
    if (!joined) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(joined);
  std::fill(joining.begin(), joining.end(), 'X');
  for (const char* q : {"SELECT v FROM q", "SHOW SYNC FROM q", "LISTEN r_data", "SHOW DATABASES", "", "INSERT INTO",
                        "INSERT INTO q (v) VALUES ('x'); CREATE DATABASE nope"}) {
    EXPECT_FALSE(b->TryJoin(q, stray)) << q;
  }
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  leader.join();
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return answers.size() == 2; });
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& o : answers) EXPECT_FALSE(o.error) << o.error->message;
  }
  EXPECT_EQ(strays.load(), 0);
  EXPECT_EQ(Col(Ok(*a, "SHOW SYNC FROM q").at(0), 2), std::vector<std::string>{"3"});
  EXPECT_EQ(Col(Ok(*a, "SELECT v FROM q").at(0)), (std::vector<std::string>{"a", plain, quoted}));
}

// Writers that try to join and fall back to Submit when they cannot, from many threads at
// once, as network threads do: every write is answered (a join queued after the leader's
// last look at the queue would wait forever) and lands exactly once.
TEST_P(StorageTest, EveryJoinedOrSubmittedWriteIsAnswered) {
  auto m = Connect("ravo");
  Ok(*m, "CREATE TABLE q_j (v TEXT) WITH (SYNC)");
  constexpr int kThreads = 6, kEach = 150;
  std::atomic<int> joined{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto s = Connect("ravo");
      for (int i = 0; i < kEach; ++i) {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::function<void(ExecOutcome)> answer = [&](ExecOutcome o) {
          if (o.error) ++failed;
          std::lock_guard lk(mu);
          done = true;
          cv.notify_all();
        };
        const std::string q = "INSERT INTO q_j (v) VALUES ('" + std::to_string(t) + "-" + std::to_string(i) + "')";
        if (s->TryJoin(q, answer)) {
          ++joined;
        } else {
          s->Submit(q, answer);
        }
        std::unique_lock lk(mu);
        // Hang guard, not a timing assertion: a stranded write is never answered.
        if (!cv.wait_for(lk, std::chrono::seconds(30), [&] { return done; })) {
          ADD_FAILURE() << "write " << t << "-" << i << " was never answered";
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(Col(Ok(*m, "SHOW SYNC FROM q_j").at(0), 2), std::vector<std::string>{std::to_string(kThreads * kEach)});
  if (GetParam() == Backend::Sqlite) {
    EXPECT_GT(joined.load(), 0) << "no write ever joined a commit under way";
  }
}

TEST_P(StorageTest, SyncedTableInsertSyncAndFeed) {
  auto s = Connect("ravo");
  Ok(*s, "CREATE TABLE q_orders (subject TEXT, headers TEXT, body BYTES, idem_key TEXT) WITH (RETENTION 3 d, SYNC)");
  auto sync = Ok(*s, "SHOW SYNC FROM q_orders").at(0);
  ASSERT_EQ(sync.rows.size(), 1u);
  EXPECT_EQ(*sync.rows[0][0], "t");
  EXPECT_EQ(sync.columns[0].type, TypeOid::Bool);
  std::string epoch = *sync.rows[0][1];
  EXPECT_NE(epoch, "0");
  EXPECT_EQ(*sync.rows[0][2], "0");

  auto r = Ok(*s,
              "INSERT INTO q_orders (entity, ts, subject, headers, body, idem_key) VALUES "
              "('m',1700000000000,'a.b','{\"k\":1}','\\x00ff','i1'),('m',1700000000000,'it''s','',"
              "'\\x','');SHOW SYNC FROM q_orders");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].tag, "INSERT 0 2");
  EXPECT_EQ(*r[1].rows[0][2], "2");
  EXPECT_EQ(*r[1].rows[0][1], epoch);

  r = Ok(*s, "SELECT entity, ts, subject, headers, body, idem_key, r_seq FROM q_orders WHERE r_epoch = " + epoch +
                 " AND r_seq > 0 LIMIT 500");
  ASSERT_EQ(r[0].rows.size(), 2u);
  EXPECT_EQ(r[0].columns[4].type, TypeOid::Bytea);
  EXPECT_EQ(*r[0].rows[0][4], "\\x00ff");
  EXPECT_EQ(*r[0].rows[1][2], "it's");
  EXPECT_EQ(*r[0].rows[1][4], "\\x");
  EXPECT_EQ(*r[0].rows[1][6], "2");
  EXPECT_EQ(Ok(*s, "SELECT r_seq FROM q_orders WHERE r_epoch = " + epoch + " AND r_seq > 1 LIMIT 5")[0].rows.size(), 1u);
  EXPECT_EQ(Ok(*s, "SELECT r_seq FROM q_orders WHERE r_epoch = 12345 AND r_seq > 0 LIMIT 5")[0].rows.size(), 0u);

  // ts defaults to now; columns left out are NULL.
  Ok(*s, "INSERT INTO q_orders (subject) VALUES ('x')");
  r = Ok(*s, "SELECT ts, entity, r_seq FROM q_orders WHERE r_seq = 3");
  EXPECT_GT(std::stoll(*r[0].rows.at(0)[0]), 1700000000000);
  EXPECT_FALSE(r[0].rows[0][1].has_value());

  // A failing statement rolls back the whole request, seqs included.
  SqlError e = Fails(*s, "INSERT INTO q_orders (subject) VALUES ('y'); INSERT INTO q_orders (nope) VALUES (1)");
  EXPECT_EQ(e.sqlstate, "42703");
  EXPECT_EQ(*Ok(*s, "SHOW SYNC FROM q_orders")[0].rows[0][2], "3");
  r = Ok(*s, "INSERT INTO q_orders (subject) VALUES ('z'); SHOW SYNC FROM q_orders");
  EXPECT_EQ(*r[1].rows[0][2], "4");

  // Re-creating a table starts a new epoch.
  Ok(*s, "DROP TABLE q_orders");
  Ok(*s, "CREATE TABLE q_orders (subject TEXT) WITH (RETENTION 3 d, SYNC)");
  auto again = Ok(*s, "SHOW SYNC FROM q_orders")[0];
  EXPECT_NE(*again.rows[0][1], epoch);
  EXPECT_EQ(*again.rows[0][2], "0");
  Ok(*s, "ALTER TABLE q_orders SET RETENTION 7 d");
  EXPECT_EQ(Fails(*s, "ALTER TABLE q_orders SET RETENTION 0 d").sqlstate, "22023");

  // A table without SYNC reports sync off until it is switched on.
  Ok(*s, "CREATE TABLE plain (a INT)");
  EXPECT_EQ(*Ok(*s, "SHOW SYNC FROM plain")[0].rows[0][0], "f");
  Ok(*s, "ALTER TABLE plain SET SYNC");
  EXPECT_EQ(*Ok(*s, "SHOW SYNC FROM plain")[0].rows[0][0], "t");
  EXPECT_EQ(Col(Ok(*s, "SHOW TABLES")[0]), (std::vector<std::string>{"plain", "q_orders"}));
}

// A writer that inserted into a table keeps inserting correctly after another session
// changed the table under it: each insert lands by the table's current columns, sync flag
// and epoch.
TEST_P(StorageTest, InsertsFollowATableChangedByAnotherSession) {
  auto a = Connect("ravo");
  auto b = Connect("ravo");
  Ok(*a, "CREATE TABLE shifty (subject TEXT)");
  Ok(*b, "INSERT INTO shifty (subject) VALUES ('1')");
  Ok(*b, "INSERT INTO shifty (subject) VALUES ('2')");
  struct Case {
    std::string change, insert, check, want;
  };
  std::vector<Case> cases = {
      {"ALTER TABLE shifty ADD COLUMN n INT", "INSERT INTO shifty (subject, n) VALUES ('3', 7)",
       "SELECT n FROM shifty WHERE subject = '3'", "7"},
      {"ALTER TABLE shifty SET SYNC", "INSERT INTO shifty (subject) VALUES ('4'),('5')",
       "SELECT r_seq FROM shifty WHERE subject = '5'", "2"},
      {"DROP TABLE shifty; CREATE TABLE shifty (other TEXT, subject TEXT) WITH (SYNC)",
       "INSERT INTO shifty (subject, other) VALUES ('6', 'o')", "SELECT other, r_seq FROM shifty WHERE subject = '6'",
       "o"},
      // Made again with the same columns: only its id and epoch differ.
      {"DROP TABLE shifty; CREATE TABLE shifty (other TEXT, subject TEXT) WITH (SYNC)",
       "INSERT INTO shifty (subject, other) VALUES ('6', 'p')", "SELECT other, r_seq FROM shifty WHERE subject = '6'",
       "p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    Ok(*a, c.change);
    EXPECT_EQ(Ok(*b, c.insert).at(0).tag.substr(0, 9), "INSERT 0 ");
    auto r = Ok(*b, c.check).at(0);
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(*r.rows[0][0], c.want);
  }
  // The re-made table numbers from 1 in its new epoch.
  auto r = Ok(*b, "SELECT r_seq, r_epoch FROM shifty WHERE subject = '6'").at(0);
  EXPECT_EQ(*r.rows.at(0)[0], "1");
  EXPECT_EQ(*r.rows[0][1], *Ok(*a, "SHOW SYNC FROM shifty").at(0).rows.at(0)[1]);
  EXPECT_EQ(*Ok(*a, "SHOW SYNC FROM shifty").at(0).rows.at(0)[2], "1");
}

TEST_P(StorageTest, LiteralsAndTypes) {
  auto s = Connect("ravo");
  Ok(*s, "CREATE ROWS TABLE t (s TEXT, n INT, b BYTES, f BOOL)");
  struct Case {
    std::string lit;
    std::string col;
    std::string want;  // the cell read back, or "ERR:<sqlstate>"
  };
  std::vector<Case> cases = {
      {"'it''s'", "s", "it's"},
      {"'back\\slash'", "s", "back\\slash"},
      {"'semi;colon -- not a comment'", "s", "semi;colon -- not a comment"},
      {"'\\x41'", "s", "\\x41"},
      {"'caf\xc3\xa9'", "s", "caf\xc3\xa9"},
      {"'\xff'", "s", "ERR:22021"},
      {"42", "s", "42"},
      {"true", "s", "true"},
      {"-9223372036854775808", "n", "-9223372036854775808"},
      {"9223372036854775808", "n", "ERR:22003"},
      {"'17'", "n", "17"},
      {"'x'", "n", "ERR:22P02"},
      {"4.2", "n", "ERR:22P02"},
      {"'\\x00ff'", "b", "\\x00ff"},
      {"'\\xABcd'", "b", "\\xabcd"},
      {"'\\x0'", "b", "ERR:22P02"},
      {"'raw'", "b", "\\x726177"},
      {"1", "b", "ERR:42804"},
      {"true", "f", "t"},
      {"'f'", "f", "f"},
      {"NULL", "f", "NULL"},
      // Quotes, escapes and hex at the edges.
      {"''", "s", ""},
      {"''''", "s", "'"},
      {"'a''''b'''", "s", "a''b'"},
      {"- 5", "n", "-5"},
      {"+ 7", "n", "7"},
      {"''", "b", "\\x"},
      {"'\\x'", "b", "\\x"},
      {"'a''b'", "b", "\\x612762"},
      {"'\\x''00'", "b", "ERR:22P02"},
      {"'\\xzz'", "b", "ERR:22P02"},
      {"'\\x' '00'", "b", "ERR:42601"},
      {"'\\x00112233445566778899aabbccddeeff0'", "b", "ERR:22P02"},
      {"'\\x00112233445566778899aabbccddeefg'", "b", "ERR:22P02"},
      {"'\\x00112233445566778899AABBCCDDEEFF'", "b", "\\x00112233445566778899aabbccddeeff"},
  };
  // Each literal goes once the way a request answered at once reads it (the request's own
  // text) and once the way a queued one does (a copy the statements keep).
  auto viaSubmit = [](Session& ss, const std::string& q) {
    std::promise<ExecOutcome> p;
    auto f = p.get_future();
    ss.Submit(q, [&p](ExecOutcome o) { p.set_value(std::move(o)); });
    return f.get();
  };
  for (const auto& c : cases) {
    for (bool submitted : {false, true}) {
      SCOPED_TRACE(c.lit + " into " + c.col + (submitted ? " (submitted)" : ""));
      const std::string q = "INSERT INTO t (" + c.col + ") VALUES (" + c.lit + ")";
      ExecOutcome o = submitted ? viaSubmit(*s, q) : s->Execute(q);
      if (c.want.rfind("ERR:", 0) == 0) {
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->sqlstate, c.want.substr(4)) << o.error->message;
        continue;
      }
      ASSERT_FALSE(o.error) << o.error->message;
      auto r = Ok(*s, "SELECT " + c.col + " FROM t WHERE r_rev > 0 LIMIT 1000");
      ASSERT_FALSE(r[0].rows.empty());
      EXPECT_EQ(r[0].rows.back()[0].value_or("NULL"), c.want);
    }
  }
  // Comparisons read the literal by the column's type too.
  Ok(*s, "INSERT INTO t (s, n, b) VALUES ('k', 5, '\\x0102')");
  EXPECT_EQ(Ok(*s, "SELECT s FROM t WHERE b = '\\x0102' AND n >= 5 AND n <> 6 AND n != 7 AND n < 6 AND n <= 5")[0]
                .rows.size(),
            1u);
  EXPECT_EQ(Ok(*s, "SELECT s FROM t WHERE s = NULL")[0].rows.size(), 0u);
  EXPECT_EQ(Ok(*s, "SELECT * FROM t LIMIT 2")[0].columns.size(), 7u);  // rid, 4 columns, r_deleted, r_rev
  EXPECT_EQ(Ok(*s, "SELECT * FROM t LIMIT 0")[0].rows.size(), 0u);
}

TEST_P(StorageTest, InjectionThroughNamesAndLiteralsChangesNothing) {
  auto s = Connect("ravo");
  Ok(*s, "CREATE ROWS TABLE victim (name TEXT)");
  Ok(*s, "INSERT INTO victim (name) VALUES ('keep')");
  const char* attempts[] = {
      "INSERT INTO victim (name) VALUES ('x''); DROP TABLE victim; --')",
      "SELECT name FROM victim WHERE name = 'a'' OR ''1''=''1'",
      "SELECT name FROM \"victim\"\"; DROP TABLE victim; --\"",
      "SELECT name FROM \"t_victim\"",
      "SELECT name FROM _ravo_tables",
      "SELECT name FROM sqlite_master",
      "CREATE ROWS TABLE \"a\"\"b\" (x TEXT)",
      "CREATE ROWS TABLE ok (\"x\"\" TEXT, y\" TEXT)",
      "CREATE DATABASE \"../escape\"",
      "CREATE DATABASE \"a/b\"",
      "UPDATE victim SET name = 'x' WHERE name = 'keep' OR 1 = 1",
      "DELETE FROM victim WHERE name = 'nope' -- '; DROP TABLE victim",
  };
  for (const char* q : attempts) {
    SCOPED_TRACE(q);
    s->Execute(q);
  }
  EXPECT_EQ(Col(Ok(*s, "SELECT name FROM victim")[0]),
            (std::vector<std::string>{"keep", "x'); DROP TABLE victim; --"}));
  EXPECT_FALSE(fs::exists(fs::path(dir_.str()).parent_path() / "escape.db"));
  EXPECT_EQ(Col(Ok(*s, "SHOW DATABASES")[0]), std::vector<std::string>{"ravo"});
  EXPECT_EQ(Col(Ok(*s, "SHOW TABLES")[0]), std::vector<std::string>{"victim"});
}

TEST_P(StorageTest, ConsecutiveSeqsUnderConcurrentWriters) {
  auto setup = Connect("ravo");
  Ok(*setup, "CREATE TABLE q_t (subject TEXT, body BYTES) WITH (RETENTION 3 d, SYNC)");
  constexpr int kThreads = 8, kBatches = 40;
  std::mutex mu;
  std::vector<std::pair<long long, long long>> ranges;  // first, last
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      auto s = Connect("ravo");
      std::mt19937 rng(t);
      for (int b = 0; b < kBatches; ++b) {
        int n = 1 + static_cast<int>(rng() % 256);
        std::string q = "INSERT INTO q_t (subject, body) VALUES ";
        for (int i = 0; i < n; ++i) q += (i ? "," : "") + std::string("('t") + std::to_string(t) + "','\\x0a0b')";
        q += "; SHOW SYNC FROM q_t";
        if (b % 7 == 3) {
          // A request that fails after its insert shares a group commit with the others: it
          // must lose its rows and its seqs, and nobody else's.
          ExecOutcome bad = s->Execute(q + "; INSERT INTO q_t (nope) VALUES (1)");
          if (!bad.error) ++failures;
        }
        ExecOutcome o = s->Execute(q);
        if (o.error || o.results.size() != 2) {
          ++failures;
          continue;
        }
        long long last = std::stoll(*o.results[1].rows.at(0)[2]);
        std::lock_guard lk(mu);
        ranges.emplace_back(last - n + 1, last);
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_EQ(failures.load(), 0);
  std::sort(ranges.begin(), ranges.end());
  long long next = 1;
  for (const auto& [first, last] : ranges) {
    ASSERT_EQ(first, next) << "ranges overlap or leave a hole";
    next = last + 1;
  }
  long long total = next - 1;
  // The feed returns every seq once, in order, page by page.
  auto epoch = *Ok(*setup, "SHOW SYNC FROM q_t")[0].rows[0][1];
  long long cursor = 0;
  for (;;) {
    auto r = Ok(*setup, "SELECT r_seq FROM q_t WHERE r_epoch = " + epoch + " AND r_seq > " + std::to_string(cursor) +
                            " LIMIT 500");
    if (r[0].rows.empty()) break;
    for (const auto& row : r[0].rows) ASSERT_EQ(std::stoll(*row[0]), ++cursor);
  }
  EXPECT_EQ(cursor, total);
  EXPECT_EQ(Ok(*setup, "SELECT r_seq FROM q_t")[0].rows.size(), static_cast<std::size_t>(total));
}

TEST_P(StorageTest, RetentionSweepAndResyncInFull) {
  auto s = Connect("ravo");
  Ok(*s, "CREATE TABLE q_old (subject TEXT) WITH (RETENTION 1 d, SYNC)");
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string old = std::to_string(now - 3 * 86'400'000LL);
  Ok(*s, "INSERT INTO q_old (ts, subject) VALUES (" + old + ",'a'),(" + old + ",'b'),(" + old + ",'c')");
  Ok(*s, "INSERT INTO q_old (subject) VALUES ('fresh')");
  std::string epoch = *Ok(*s, "SHOW SYNC FROM q_old")[0].rows[0][1];

  // Run one sweep through a short-interval engine on the same directory.
  s.reset();
  Open(std::chrono::milliseconds(10));
  s = Connect("ravo");
  std::vector<StatementResult> r;
  for (int i = 0; i < 1000; ++i) {
    r = Ok(*s, "SHOW SYNC FROM q_old");
    if (*r[0].rows[0][3] == "3") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(*r[0].rows[0][3], "3");  // the watermark: highest seq retention removed
  EXPECT_EQ(Col(Ok(*s, "SELECT subject FROM q_old")[0]), std::vector<std::string>{"fresh"});
  SqlError e = Fails(*s, "SELECT r_seq FROM q_old WHERE r_epoch = " + epoch + " AND r_seq > 1 LIMIT 10");
  EXPECT_NE(e.message.find("resync in full"), std::string::npos) << e.message;
  EXPECT_EQ(Col(Ok(*s, "SELECT r_seq FROM q_old WHERE r_epoch = " + epoch + " AND r_seq > 3 LIMIT 10")[0]),
            std::vector<std::string>{"4"});
  // Cursor 0 means "from the oldest row held": it reads on from what retention kept.
  EXPECT_EQ(Col(Ok(*s, "SELECT r_seq FROM q_old WHERE r_epoch = " + epoch + " AND r_seq > 0 LIMIT 10")[0]),
            std::vector<std::string>{"4"});
  // A cursor of another epoch is not refused: it just finds nothing.
  EXPECT_TRUE(Ok(*s, "SELECT r_seq FROM q_old WHERE r_epoch = 1 AND r_seq > 0 LIMIT 10")[0].rows.empty());
  // Cursors at the ends of the integer range are checked against the horizon without
  // overflowing: none lies between 0 and it.
  struct Edge {
    const char* where;
    std::vector<std::string> seqs;
  };
  const Edge edges[] = {
      {"r_seq >= -9223372036854775808", {"4"}},
      {"r_seq > -9223372036854775808", {"4"}},
      {"r_seq >= 9223372036854775807", {}},
      {"r_seq > 9223372036854775807", {}},
  };
  for (const auto& k : edges) {
    EXPECT_EQ(Col(Ok(*s, std::string("SELECT r_seq FROM q_old WHERE ") + k.where)[0]), k.seqs) << k.where;
  }
}

TEST_P(StorageTest, PurgedTombstonesSendRowsFeedsToResync) {
  auto s = Connect("ravo");
  Ok(*s, "CREATE ROWS TABLE reg (k TEXT)");
  Ok(*s, "INSERT INTO reg (k) VALUES ('a'),('b'),('c')");  // revs 1, 2, 3
  Ok(*s, "DELETE FROM reg WHERE k = 'a'");                // tombstone at rev 4
  s.reset();
  Open(std::chrono::milliseconds(10), std::chrono::milliseconds(0));
  s = Connect("ravo");
  ExecOutcome out;
  for (int i = 0; i < 1000; ++i) {
    out = s->Execute("SELECT rid, k, r_deleted, r_rev FROM reg WHERE r_rev > 3 LIMIT 10");
    if (out.error) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(out.error);
  EXPECT_NE(out.error->message.find("resync in full"), std::string::npos) << out.error->message;
  // A reader at the horizon or starting from nothing reads on; the live rows are untouched.
  EXPECT_EQ(Col(Ok(*s, "SELECT k FROM reg WHERE r_rev > 4 LIMIT 10")[0]).size(), 0u);
  EXPECT_EQ(Col(Ok(*s, "SELECT k FROM reg WHERE r_rev > 0 LIMIT 10")[0]), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(Col(Ok(*s, "SELECT k FROM reg WHERE r_rev >= -9223372036854775808")[0]),
            (std::vector<std::string>{"b", "c"}));
}

TEST_P(StorageTest, NotificationsForSyncedWritesOnly) {
  auto m = Connect("ravo");
  Ok(*m, "CREATE TABLE q_t (subject TEXT) WITH (RETENTION 3 d, SYNC)");
  Ok(*m, "CREATE ROWS TABLE reg (k TEXT)");
  Inbox in, other;
  auto listener = Connect("ravo", in.fn());
  EXPECT_EQ(Tag(*listener, "LISTEN r_data"), "LISTEN");
  auto idle = Connect("ravo", other.fn());  // never listens

  Ok(*m, "INSERT INTO reg (k) VALUES ('a')");
  Ok(*m, "UPDATE reg SET k = 'b'");
  Ok(*m, "INSERT INTO q_t (subject) VALUES ('x')");
  EXPECT_GE(in.waitFor(1), 1);
  // Rows-table writes above did not notify: write a synced row again and the count moves by
  // the synced writes only (bursts may coalesce, so at most two).
  int before = in.get();
  Ok(*m, "INSERT INTO reg (k) VALUES ('c')");
  Ok(*m, "INSERT INTO q_t (subject) VALUES ('y')");
  EXPECT_GE(in.waitFor(before + 1), before + 1);
  EXPECT_LE(in.get(), 2);
  EXPECT_EQ(other.get(), 0);

  // Nothing reaches a destroyed session.
  std::atomic<int> late{0};
  {
    auto gone = Connect("ravo", [&](const std::string&, const std::string&) { ++late; });
    Ok(*gone, "LISTEN r_data");
  }
  int seen = in.get();
  Ok(*m, "INSERT INTO q_t (subject) VALUES ('z')");
  EXPECT_GT(in.waitFor(seen + 1), seen);
  EXPECT_EQ(late.load(), 0);
}

TEST_P(StorageTest, ReadsAreNotBlockedByAnOpenWriteGroup) {
  auto s = Connect("ravo");
  Ok(*s, "CREATE TABLE q_t (subject TEXT) WITH (SYNC)");
  std::string big = "INSERT INTO q_t (subject) VALUES ";
  for (int i = 0; i < 50000; ++i) big += (i ? ",('" : "('") + std::to_string(i) + "')";
  std::thread writer([&] {
    auto w = Connect("ravo");
    for (int i = 0; i < 5; ++i) Ok(*w, big);
  });
  auto r = Connect("ravo");
  for (int i = 0; i < 50; ++i) Ok(*r, "SELECT subject FROM q_t LIMIT 1");
  writer.join();
  EXPECT_EQ(*Ok(*s, "SHOW SYNC FROM q_t")[0].rows[0][2], "250000");
}

TEST_P(StorageTest, DataSurvivesReopen) {
  auto s = Connect("ravo");
  Ok(*s, "CREATE TABLE q_t (subject TEXT) WITH (SYNC)");
  Ok(*s, "INSERT INTO q_t (subject) VALUES ('a'),('b')");
  s.reset();
  engine_.reset();
  Open();
  s = Connect("ravo");
  auto r = Ok(*s, "INSERT INTO q_t (subject) VALUES ('c'); SHOW SYNC FROM q_t");
  EXPECT_EQ(*r[1].rows[0][2], "3");
}

// A request whose statements change a table sees each change in the statements after it:
// the new seq after an INSERT, a column added by ALTER TABLE, a table created or dropped.
TEST_P(StorageTest, LaterStatementsOfARequestSeeWhatEarlierOnesChanged) {
  auto s = Connect("ravo");
  auto seqs = [](const std::vector<StatementResult>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) {
      if (r.tag == "SHOW") out.push_back(r.rows.at(0).at(2).value_or("NULL"));
    }
    return out;
  };
  EXPECT_EQ(seqs(Ok(*s, "CREATE TABLE q_m (subject TEXT) WITH (SYNC); SHOW SYNC FROM q_m")),
            std::vector<std::string>{"0"});
  EXPECT_EQ(seqs(Ok(*s, "SHOW SYNC FROM q_m; INSERT INTO q_m (subject) VALUES ('a'),('b'); SHOW SYNC FROM q_m;"
                        " INSERT INTO q_m (subject) VALUES ('c'); SHOW SYNC FROM q_m")),
            (std::vector<std::string>{"0", "2", "3"}));
  auto r = Ok(*s, "SHOW COLUMNS FROM q_m; ALTER TABLE q_m ADD COLUMN note TEXT; INSERT INTO q_m (subject, note) VALUES"
                  " ('d', 'n'); SELECT note, r_seq FROM q_m WHERE r_seq > 3; SHOW COLUMNS FROM q_m");
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(Col(r[3]), std::vector<std::string>{"n"});
  EXPECT_EQ(Col(r[3], 1), std::vector<std::string>{"4"});
  EXPECT_EQ(Col(r[4]).size(), Col(r[0]).size() + 1);
  EXPECT_EQ(Fails(*s, "SHOW SYNC FROM q_m; DROP TABLE q_m; SHOW SYNC FROM q_m").sqlstate, "42P01");
  EXPECT_EQ(seqs(Ok(*s, "SHOW SYNC FROM q_m")), std::vector<std::string>{"4"}) << "the failed request took nothing";
}

TEST_P(StorageTest, SessionMayOutliveTheEngine) {
  Inbox in;
  auto s = Connect("ravo", in.fn());
  Ok(*s, "CREATE TABLE q_t (subject TEXT) WITH (SYNC); LISTEN r_data");
  engine_.reset();
  EXPECT_EQ(Tag(*s, "INSERT INTO q_t (subject) VALUES ('x')"), "INSERT 0 1");
  EXPECT_GE(in.waitFor(1), 1);
  s.reset();
}

TEST_P(StorageTest, SecondEngineOnSameDirectoryIsRefused) {
  if (GetParam() != Backend::Sqlite) GTEST_SKIP() << "a data directory is the SQLite backend's";
  SqliteOptions o;
  o.dataDir = dir_.str();
  o.user = "ravo";
  auto e = OpenSqliteEngine(o);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message().find("in use"), std::string::npos);
  o.user = "Bad-Name";
  EXPECT_FALSE(OpenSqliteEngine(o));
}

INSTANTIATE_TEST_SUITE_P(Backends, StorageTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const ::testing::TestParamInfo<Backend>& i) {
                           return i.param == Backend::Sqlite ? std::string("Sqlite") : std::string("Postgres");
                         });

}  // namespace
}  // namespace ravo::engine::storage
