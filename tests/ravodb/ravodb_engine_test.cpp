// ravodb against a real ravo-db: sessions, answers, batches, synced inserts, guarded updates,
// feeds, notifications, deadlines and reconnection.
#include "ravodb/ravodb.hpp"

#include "base/async.hpp"
#include "base/format.hpp"
#include "tests/support/engine_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <mutex>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace ravo::ravodb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::EngineOptions;
using testsupport::EngineProcess;

base::Runtime*& runtimeSlot() {
  static base::Runtime* rt = nullptr;
  return rt;
}

base::Runtime& runtime() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The fixture finds the engine through RAVO_BUILD_DIR; run by hand, default to this build.
    setenv("RAVO_BUILD_DIR", RAVO_BUILD_DIR_DEFAULT, 0);
    runtimeSlot() = new base::Runtime(2);
    runtimeSlot()->Start();
  });
  return *runtimeSlot();
}

// After the last test, stop and join the runtime's threads before static destructors run: a
// task still waiting would otherwise read the library's error values as they are destroyed.
class joinRuntimeAtEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    delete runtimeSlot();
    runtimeSlot() = nullptr;
  }
};
::testing::Environment* const joinRegistered = ::testing::AddGlobalTestEnvironment(new joinRuntimeAtEnd);

// Runs one operation on a strand of the shared runtime and waits for its answer.
template <typename T>
T run(asio::awaitable<T> op) {
  return asio::co_spawn(runtime().Strand(), std::move(op), asio::use_future).get();
}

// Every wait in these tests is bounded, so a hang shows up as a failure, not a stuck run.
base::Ctx ctx() { return base::Ctx::Background().WithTimeout(30s); }

Config configFor(const EngineProcess& db, const std::string& database = "") {
  Config c;
  c.Addr = db.Addr();
  c.User = db.user();
  c.Pass = db.password();
  c.DB = database.empty() ? db.user() : database;
  return c;
}

std::shared_ptr<Conn> mustConnect(const Config& cfg) {
  auto c = run(Connect(ctx(), cfg));
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c : nullptr;
}

std::vector<std::string> texts(const std::vector<Cells>& rows, std::size_t col) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(std::get<std::string>(r.at(col)));
  return out;
}

template <typename T>
std::string errorText(const base::Result<T>& r) {
  return r ? std::string("(no error)") : r.error().message();
}

constexpr const char* kSyncedCols = "(subject TEXT, headers TEXT, body BYTES, idem_key TEXT)";

// One engine for the tests that leave it running as it is.
class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime();
    db_ = new EngineProcess();
    auto r = db_->Start();
    if (!r) startError_ = r.error().message();
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(startError_.empty()) << "ravo-db did not start: " << startError_;
    conn_ = mustConnect(configFor(*db_));
    ASSERT_TRUE(conn_);
  }
  // A fresh table name per use, so tests never see each other's rows.
  static std::string fresh(const std::string& prefix) { return prefix + "_" + std::to_string(++seq_); }

  void exec(const std::string& sql) {
    auto r = run(conn_->Exec(ctx(), sql));
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  static EngineProcess* db_;
  static std::string startError_;
  static std::atomic<int> seq_;
  std::shared_ptr<Conn> conn_;
};

EngineProcess* EngineTest::db_ = nullptr;
std::string EngineTest::startError_;
std::atomic<int> EngineTest::seq_{0};

TEST_F(EngineTest, ConnectReportsVersionAndRefusesAMissingDatabase) {
  EXPECT_FALSE(conn_->EngineVersion().empty());

  auto missing = run(Connect(ctx(), configFor(*db_, "nosuchdb")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("ravodb: connect " + db_->Addr() + "/nosuchdb: ", 0), 0u)
      << missing.error().message();
  EXPECT_TRUE(missing.error().Is(ErrNoDatabase)) << missing.error().message();

  auto cfg = configFor(*db_);
  cfg.Pass = "wrong' password=" + db_->password();  // quoting keeps this one password
  auto badPass = run(Connect(ctx(), cfg));
  ASSERT_FALSE(badPass);
  EXPECT_FALSE(badPass.error().Is(ErrNoDatabase));
}

TEST_F(EngineTest, SingleStatementsAreTypedAndBatchesAreText) {
  auto t = fresh("cells");
  exec("CREATE ROWS TABLE " + t + " (name TEXT, n INT, b BYTES, flag BOOL)");
  const std::string bin("\x00\x01\xfe\xff'\\", 6);
  auto ins = NewInsert(t, {"name", "n", "b", "flag"});
  ASSERT_TRUE(ins);
  ASSERT_TRUE(ins->Row({"it's \\ here", std::int64_t{-42}, Bytes{bin}, true}));
  ASSERT_TRUE(ins->Row({Null, Null, Null, Null}));
  auto done = run(conn_->ExecInsert(ctx(), *ins));
  ASSERT_TRUE(done) << done.error().message();

  const std::string sel = "SELECT name, n, b, flag, r_rev FROM " + t + " WHERE name = " + Lit("it's \\ here");
  auto q = run(conn_->Query(ctx(), sel));
  ASSERT_TRUE(q) << q.error().message();
  ASSERT_EQ(q->Rows.size(), 1u);
  EXPECT_EQ(q->Cols, (std::vector<std::string>{"name", "n", "b", "flag", "r_rev"}));
  const auto& row = q->Rows[0];
  EXPECT_EQ(std::get<std::string>(row[0]), "it's \\ here");
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(row[1]) || std::holds_alternative<std::int32_t>(row[1]));
  EXPECT_EQ(AsInt64(row[1]), -42);
  ASSERT_TRUE(std::holds_alternative<Bytes>(row[2]));
  EXPECT_EQ(DecodeBytes(row[2]), bin);
  ASSERT_TRUE(std::holds_alternative<bool>(row[3]));
  EXPECT_TRUE(AsBool(row[3]));
  EXPECT_GT(AsInt64(row[4]), 0);

  // The same row through a batch: text or null only, and the readers accept both forms.
  auto m = run(conn_->Multi(ctx(), {sel, "SELECT name, n, b, flag FROM " + t + " WHERE n = NULL"}));
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->size(), 2u);
  const auto& trow = (*m)[0].Rows.at(0);
  for (const auto& cell : trow) EXPECT_TRUE(std::holds_alternative<std::string>(cell));
  EXPECT_EQ(AsInt64(trow[1]), -42);
  EXPECT_EQ(DecodeBytes(trow[2]), bin);
  EXPECT_TRUE(AsBool(trow[3]));

  auto nulls = run(conn_->Query(ctx(), "SELECT name, n, b, flag FROM " + t));
  ASSERT_TRUE(nulls) << nulls.error().message();
  ASSERT_EQ(nulls->Rows.size(), 2u);
  bool sawNullRow = false;
  for (const auto& r : nulls->Rows) {
    if (!std::holds_alternative<std::monostate>(r[0])) continue;
    sawNullRow = true;
    for (const auto& cell : r) EXPECT_TRUE(std::holds_alternative<std::monostate>(cell));
  }
  EXPECT_TRUE(sawNullRow);
}

TEST_F(EngineTest, MultiCountsResults) {
  auto t = fresh("multi");
  exec("CREATE ROWS TABLE " + t + " (name TEXT)");

  auto none = run(conn_->Multi(ctx(), {}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto three = run(conn_->Multi(ctx(), {"INSERT INTO " + t + " (name) VALUES ('a'),('b')",
                                        "SELECT name FROM " + t, "UPDATE " + t + " SET name = 'c' WHERE name = 'a'"}));
  ASSERT_TRUE(three) << three.error().message();
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[0].Tag, "INSERT 0 2");
  EXPECT_EQ((*three)[1].Rows.size(), 2u);
  EXPECT_EQ((*three)[1].Cols, std::vector<std::string>{"name"});
  EXPECT_EQ((*three)[2].Tag, "UPDATE 1");

  // One "statement" that is really two: the engine answers twice and the count is refused.
  auto two = run(conn_->Multi(ctx(), {"SELECT name FROM " + t + "; SELECT name FROM " + t}));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "ravodb: multi answered 2 results for 1 statements");
  EXPECT_EQ(two->size(), 2u) << "the results come with the count mismatch";

  // A failing statement fails the batch with the engine's own error, unclassified.
  auto bad = run(conn_->Multi(ctx(), {"SELECT name FROM " + t, "CREATE ROWS TABLE " + t + " (name TEXT)"}));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("already exist"), std::string::npos) << bad.error().message();
  EXPECT_FALSE(bad.error().Is(ErrExists));
  EXPECT_TRUE(classify(bad.error()).Is(ErrExists));
  // ... together with the results gathered before it.
  ASSERT_EQ(bad->size(), 1u);
  EXPECT_EQ((*bad)[0].Tag, "SELECT 2");

  // The session is usable after the failure.
  auto after = run(conn_->Query(ctx(), "SELECT name FROM " + t));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->Rows.size(), 2u);
}

TEST_F(EngineTest, ExistsIsClassifiedAndIgnored) {
  auto d = fresh("db");
  exec("CREATE DATABASE " + d);
  auto again = run(conn_->Exec(ctx(), "CREATE DATABASE " + d));
  ASSERT_FALSE(again);
  EXPECT_TRUE(classify(again.error()).Is(ErrExists));
  EXPECT_TRUE(IgnoreExists(again));

  auto dbs = run(conn_->Databases(ctx()));
  ASSERT_TRUE(dbs) << dbs.error().message();
  EXPECT_NE(std::find(dbs->begin(), dbs->end(), d), dbs->end());
  EXPECT_NE(std::find(dbs->begin(), dbs->end(), db_->user()), dbs->end());

  auto other = mustConnect(configFor(*db_, d));
  ASSERT_TRUE(other);
  auto tables = run(other->Tables(ctx()));
  ASSERT_TRUE(tables) << tables.error().message();
  EXPECT_TRUE(tables->empty());
}

TEST_F(EngineTest, DurabilityGate) {
  auto d = run(conn_->Durability(ctx()));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, "strict");

  auto cfg = configFor(*db_);
  cfg.AssertStrict = true;
  ASSERT_TRUE(mustConnect(cfg));

  auto relaxed = fresh("relaxed");
  exec("CREATE DATABASE " + relaxed);
  exec("ALTER DATABASE " + relaxed + " SET DURABILITY RELAXED");
  auto rcfg = configFor(*db_, relaxed);
  auto plain = mustConnect(rcfg);
  ASSERT_TRUE(plain);
  auto mode = run(plain->Durability(ctx()));
  ASSERT_TRUE(mode) << mode.error().message();
  rcfg.AssertStrict = true;
  auto refused = run(Connect(ctx(), rcfg));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), base::Sprintf("ravodb: database %q durability is %q, need strict (ALTER "
                                                     "DATABASE %s SET DURABILITY STRICT)",
                                                     relaxed, *mode, relaxed));
}

TEST_F(EngineTest, SyncedInsertsAndTimestampFeeds) {
  auto t = fresh("topic");
  exec(base::Sprintf("CREATE TABLE %s %s WITH (RETENTION 7 d, SYNC)", t, kSyncedCols));

  auto cols = run(conn_->Columns(ctx(), t));
  ASSERT_TRUE(cols) << cols.error().message();
  EXPECT_EQ(*cols, (std::vector<std::string>{"subject", "headers", "body", "idem_key"}));

  auto st0 = run(conn_->Sync(ctx(), t));
  ASSERT_TRUE(st0) << st0.error().message();
  EXPECT_TRUE(st0->Enabled);

  auto b = NewInsert(t, {"subject", "headers", "body", "idem_key"});
  ASSERT_TRUE(b);
  auto empty = run(conn_->InsertSynced(ctx(), *b));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "ravodb: empty insert batch");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(b->Row({"s" + std::to_string(i), Null, Bytes{std::string("\x00\xff", 2) + char('a' + i)}, Null}));
  }
  auto st = run(conn_->InsertSynced(ctx(), *b));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Epoch, st0->Epoch);
  EXPECT_EQ(st->Seq, st0->Seq + 3);

  auto feed = run(conn_->OpenFeed(ctx(), t, 0, st0->Seq));
  ASSERT_TRUE(feed) << feed.error().message();
  EXPECT_EQ(feed->Mode, "ts");
  EXPECT_EQ(feed->Epoch, st->Epoch);
  auto rows = run(feed->Next(ctx(), 0));
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const auto& r = (*rows)[static_cast<std::size_t>(i)];
    ASSERT_EQ(r.size(), 7u);  // entity, ts, four columns, r_seq
    EXPECT_EQ(std::get<std::string>(r[2]), "s" + std::to_string(i));
    EXPECT_EQ(DecodeBytes(r[4]), std::string("\x00\xff", 2) + char('a' + i));
    EXPECT_EQ(AsInt64(r[6]), st->Seq - 2 + i);  // the insert's seqs, in insertion order
  }
  EXPECT_EQ(feed->Cursor(), st->Seq);

  // Nothing new: no rows, the cursor stays.
  auto none = run(feed->Next(ctx(), 10));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(feed->Cursor(), st->Seq);

  // A page limit, and a column subset.
  auto b2 = NewInsert(t, {"subject"});
  ASSERT_TRUE(b2);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b2->Row({"more"}));
  auto st2 = run(conn_->InsertSynced(ctx(), *b2));
  ASSERT_TRUE(st2) << st2.error().message();
  auto subset = run(conn_->OpenFeed(ctx(), t, st->Epoch, st->Seq, {"subject"}));
  ASSERT_TRUE(subset) << subset.error().message();
  auto page = run(subset->Next(ctx(), 2));
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].size(), 4u);  // entity, ts, subject, r_seq
  EXPECT_EQ(subset->Cursor(), st->Seq + 2);

  // The status read with the rows, in one request and one snapshot: it reaches the last row.
  SyncStatus with;
  auto rest = run(subset->NextSynced(ctx(), 0, with));
  ASSERT_TRUE(rest) << rest.error().message();
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_TRUE(with.Enabled);
  EXPECT_EQ(with.Epoch, st2->Epoch);
  EXPECT_EQ(with.Seq, st2->Seq);
  EXPECT_EQ(AsInt64((*rest)[0].back()), st2->Seq);
  EXPECT_EQ(subset->Cursor(), st2->Seq);
  auto after = run(subset->NextSynced(ctx(), 0, with));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE(after->empty());
  EXPECT_EQ(with.Seq, st2->Seq);

  // A cursor from another epoch is refused before any read.
  auto stale = run(conn_->OpenFeed(ctx(), t, st->Epoch + 7, 0));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(ErrResyncInFull));
  EXPECT_EQ(stale.error().message(),
            base::Sprintf("ravodb: %q sync epoch is %d, cursor holds %d: ravodb: cursor refused, resync in full", t,
                          st->Epoch, st->Epoch + 7));

  auto bad = run(conn_->OpenFeed(ctx(), t, 0, 0, {"subject", "Body"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "ravodb: invalid column name \"Body\"");
}

TEST_F(EngineTest, LargeStatementsGoOutWhole) {
  // Far more than a socket buffer: the send has to wait for the engine to read.
  auto t = fresh("large");
  exec(base::Sprintf("CREATE TABLE %s %s WITH (RETENTION 1 d, SYNC)", t, kSyncedCols));
  std::string body(4 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) >> 3);
  auto b = NewInsert(t, {"subject", "body"});
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Row({"big", Bytes{body}}));
  auto st = run(conn_->InsertSynced(ctx(), *b));
  ASSERT_TRUE(st) << st.error().message();
  auto feed = run(conn_->OpenFeed(ctx(), t, st->Epoch, st->Seq - 1, {"body"}));
  ASSERT_TRUE(feed) << feed.error().message();
  auto rows = run(feed->Next(ctx(), 1));
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  auto got = DecodeBytes((*rows)[0][2]);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == body);
}

TEST_F(EngineTest, RowsTablesFeedByRevisionAndUpdateByCompareAndSet) {
  auto t = fresh("rows");
  exec("CREATE ROWS TABLE " + t + " (name TEXT, owner TEXT, cursor INT)");
  exec("INSERT INTO " + t + " (name, owner, cursor) VALUES ('a', 'b1', 0)");

  auto st = run(conn_->Sync(ctx(), t));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrRowsFeed)) << st.error().message();

  auto feed = run(conn_->OpenFeed(ctx(), t, 0, 0));
  ASSERT_TRUE(feed) << feed.error().message();
  EXPECT_EQ(feed->Mode, "rows");
  EXPECT_EQ(feed->Columns, (std::vector<std::string>{"name", "owner", "cursor"}));
  auto rows = run(feed->Next(ctx(), 0));
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = (*rows)[0];
  ASSERT_EQ(row.size(), 6u);  // rid, three columns, r_deleted, r_rev
  std::string rid = std::get<std::string>(row[0]);
  std::int64_t rev = AsInt64(row[5]);
  EXPECT_EQ(feed->Cursor(), rev);
  SyncStatus none;
  auto synced = run(feed->NextSynced(ctx(), 0, none));
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().message(), "ravodb: NextSynced needs a synced table feed");

  struct Step {
    const char* name;
    std::int64_t rev;  // 0: the row's current revision
    std::map<std::string, Cell> guard;
    bool won;
  };
  const Step steps[] = {
      {"guard mismatch", 0, {{"owner", "b2"}}, false},
      {"current revision and guard", 0, {{"owner", "b1"}}, true},
      {"stale revision", rev, {}, false},
      {"current revision, no guard", 0, {}, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto cur = run(conn_->Query(ctx(), "SELECT r_rev FROM " + t + " WHERE rid = " + Lit(rid)));
    ASSERT_TRUE(cur) << cur.error().message();
    std::int64_t useRev = s.rev != 0 ? s.rev : AsInt64(cur->Rows.at(0).at(0));
    auto won = run(conn_->UpdateCASGuarded(ctx(), t, rid, useRev, {{"cursor", std::int64_t{5}}, {"name", "x'y"}},
                                           s.guard));
    ASSERT_TRUE(won) << won.error().message();
    EXPECT_EQ(*won, s.won);
  }

  auto emptySet = run(conn_->UpdateCAS(ctx(), t, rid, rev, {}));
  ASSERT_FALSE(emptySet);
  EXPECT_EQ(emptySet.error().message(), "ravodb: UpdateCAS with empty SET");
  auto badCol = run(conn_->UpdateCAS(ctx(), t, rid, rev, {{"Name", "x"}}));
  ASSERT_FALSE(badCol);
  EXPECT_EQ(badCol.error().message(), "ravodb: invalid column name \"Name\"");

  // The two winning updates moved the row: the feed sees its newest revision once.
  auto more = run(feed->Next(ctx(), 0));
  ASSERT_TRUE(more) << more.error().message();
  ASSERT_EQ(more->size(), 1u);
  EXPECT_EQ(std::get<std::string>((*more)[0][1]), "x'y");
  EXPECT_GT(feed->Cursor(), rev);
}

TEST_F(EngineTest, ListingsAndNameChecks) {
  auto t = fresh("listed");
  exec(base::Sprintf("CREATE TABLE %s %s WITH (RETENTION 1 d, SYNC)", t, kSyncedCols));
  auto tables = run(conn_->Tables(ctx()));
  ASSERT_TRUE(tables) << tables.error().message();
  EXPECT_NE(std::find(tables->begin(), tables->end(), t), tables->end());

  // Names are checked before anything is sent.
  const std::pair<std::string, std::string> cases[] = {
      {errorText(run(conn_->Sync(ctx(), "Bad"))), "ravodb: invalid table name \"Bad\""},
      {errorText(run(conn_->Columns(ctx(), "x;y"))), "ravodb: invalid table name \"x;y\""},
      {errorText(run(conn_->Listen(ctx(), "r-data"))), "ravodb: invalid channel name \"r-data\""},
      {errorText(run(conn_->OpenFeed(ctx(), "_t", 0, 0))), "ravodb: invalid table name \"_t\""},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST_F(EngineTest, SerializedConnectionIsSharedByManyTasks) {
  auto t = fresh("shared");
  exec("CREATE ROWS TABLE " + t + " (name TEXT)");
  auto cfg = configFor(*db_);
  cfg.Serialize = true;
  auto shared = mustConnect(cfg);
  ASSERT_TRUE(shared);

  // Tasks on separate strands, running on two threads, all on one session.
  constexpr int kTasks = 24;
  constexpr int kEach = 5;
  std::vector<std::future<int>> done;
  for (int i = 0; i < kTasks; ++i) {
    auto task = [](std::shared_ptr<Conn> c, std::string table, int id) -> asio::awaitable<int> {
      int ok = 0;
      for (int j = 0; j < kEach; ++j) {
        auto ctx30 = base::Ctx::Background().WithTimeout(30s);
        auto ins = co_await c->Exec(ctx30, base::Sprintf("INSERT INTO %s (name) VALUES ('t%d_%d')", table, id, j));
        auto sel = co_await c->Query(ctx30, base::Sprintf("SELECT name FROM %s WHERE name = 't%d_%d'", table, id, j));
        if (ins && sel && sel->Rows.size() == 1) ++ok;
      }
      co_return ok;
    };
    done.push_back(asio::co_spawn(runtime().Strand(), task(shared, t, i), asio::use_future));
  }
  for (auto& f : done) EXPECT_EQ(f.get(), kEach);
  auto all = run(conn_->Query(ctx(), "SELECT name FROM " + t));
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->Rows.size(), static_cast<std::size_t>(kTasks * kEach));
}

TEST_F(EngineTest, WaitNotification) {
  auto t = fresh("notified");
  exec(base::Sprintf("CREATE TABLE %s %s WITH (RETENTION 1 d, SYNC)", t, kSyncedCols));
  auto listener = mustConnect(configFor(*db_));
  ASSERT_TRUE(listener);
  ASSERT_TRUE(run(listener->Listen(ctx(), "r_data")));

  // Nothing happens: false, no error.
  auto quiet = run(listener->WaitNotification(ctx(), 200ms));
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_FALSE(*quiet);

  // Another session's committed insert wakes the waiter.
  // Spawned, not awaited in one expression: the context must outlive the spawned wait.
  auto wctx = ctx();
  auto waiting = asio::co_spawn(runtime().Strand(), listener->WaitNotification(wctx, 25s), asio::use_future);
  exec("INSERT INTO " + t + " (subject) VALUES ('wake')");
  auto got = waiting.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got);

  // The caller's cancellation ends a long wait with the cancellation, not false.
  auto [cctx, cancel] = base::Ctx::Background().WithCancel();
  auto cancelled = asio::co_spawn(runtime().Strand(), listener->WaitNotification(cctx, 1h), asio::use_future);
  std::this_thread::sleep_for(50ms);
  cancel();
  ASSERT_EQ(cancelled.wait_for(30s), std::future_status::ready);
  auto c = cancelled.get();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::ErrCanceled)) << c.error().message();

  // The caller's own deadline, shorter than d, is an error too.
  auto short_ = run(listener->WaitNotification(base::Ctx::Background().WithTimeout(100ms), 1h));
  ASSERT_FALSE(short_);
  EXPECT_TRUE(short_.error().Is(base::ErrDeadlineExceeded));

  // A notification that arrived while the listener ran a statement is not lost.
  exec("INSERT INTO " + t + " (subject) VALUES ('during')");
  ASSERT_TRUE(run(listener->Query(ctx(), "SELECT subject FROM " + t)));
  auto pending = run(listener->WaitNotification(ctx(), 25s));
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_TRUE(*pending);

  // Taking without waiting: nothing yet; then what came with a statement's answer, once.
  auto none = listener->TakeNotifications();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  exec("INSERT INTO " + t + " (subject) VALUES ('taken')");
  ASSERT_TRUE(run(listener->Query(ctx(), "SELECT subject FROM " + t)));
  auto taken = listener->TakeNotifications();
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_TRUE(*taken);
  auto again = listener->TakeNotifications();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "a notification was taken twice";
  // And one still unread in the socket, which a later wait must not see again.
  exec("INSERT INTO " + t + " (subject) VALUES ('unread')");
  bool came = false;
  for (int i = 0; i < 2000 && !came; ++i) {
    auto r = listener->TakeNotifications();
    ASSERT_TRUE(r) << r.error().message();
    came = *r;
    if (!came) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(came) << "the socket's notification was never taken";
  auto after = run(listener->WaitNotification(ctx(), 200ms));
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);

  listener->Close();
  auto closed = run(listener->WaitNotification(ctx(), 1s));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "ravodb: WaitNotification needs a live connection");
  EXPECT_FALSE(listener->TakeNotifications());
}

TEST(EngineTLS, ConnectsWithTLS) {
  runtime();
  EngineOptions opts;
  opts.tls = true;
  EngineProcess db(opts);
  auto started = db.Start();
  ASSERT_TRUE(started) << started.error().message();
  auto cfg = configFor(db);
  cfg.TLS = true;
  cfg.AssertStrict = true;
  auto conn = mustConnect(cfg);
  ASSERT_TRUE(conn);
  auto tables = run(conn->Tables(ctx()));
  EXPECT_TRUE(tables) << tables.error().message();
}

TEST(EngineDeadline, AStoppedEngineYieldsDeadlineErrors) {
  runtime();
  EngineProcess db;
  auto started = db.Start();
  ASSERT_TRUE(started) << started.error().message();
  auto plain = mustConnect(configFor(db));
  ASSERT_TRUE(plain);
  auto recfg = configFor(db);
  recfg.Reconnect = true;
  auto reconnecting = mustConnect(recfg);
  ASSERT_TRUE(reconnecting);
  auto spare = mustConnect(configFor(db));
  ASSERT_TRUE(spare);
  auto scfg = configFor(db);
  scfg.Serialize = true;
  scfg.Reconnect = true;
  auto serial = mustConnect(scfg);
  ASSERT_TRUE(serial);

  ASSERT_TRUE(db.Pause());
  auto q = run(plain->Query(base::Ctx::Background().WithTimeout(300ms), "SHOW TABLES"));
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().Is(base::ErrDeadlineExceeded)) << q.error().message();
  auto m = run(reconnecting->Multi(base::Ctx::Background().WithTimeout(300ms), {"SHOW TABLES"}));
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(base::ErrDeadlineExceeded)) << m.error().message();
  // The next statement first reopens the lost session, and that too ends at its deadline.
  auto reopened = run(reconnecting->Query(base::Ctx::Background().WithTimeout(300ms), "SHOW TABLES"));
  ASSERT_FALSE(reopened);
  EXPECT_TRUE(reopened.error().Is(base::ErrDeadlineExceeded)) << reopened.error().message();
  EXPECT_EQ(reopened.error().message().rfind("ravodb: reconnect ", 0), 0u) << reopened.error().message();
  auto c = run(Connect(base::Ctx::Background().WithTimeout(300ms), configFor(db)));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::ErrDeadlineExceeded)) << c.error().message();
  EXPECT_EQ(c.error().message().rfind("ravodb: connect ", 0), 0u);

  // Cancellation ends a statement at once.
  auto [cctx, cancel] = base::Ctx::Background().WithTimeout(30s).WithCancel();
  auto cancelled = asio::co_spawn(runtime().Strand(), spare->Query(cctx, "SHOW TABLES"), asio::use_future);
  std::this_thread::sleep_for(50ms);
  cancel();
  ASSERT_EQ(cancelled.wait_for(30s), std::future_status::ready);
  auto c2 = cancelled.get();
  ASSERT_FALSE(c2);
  EXPECT_TRUE(c2.error().Is(base::ErrCanceled)) << c2.error().message();

  // Two tasks on one serialised connection: whichever waits for the other's turn still ends
  // at its own deadline.
  auto firstCtx = base::Ctx::Background().WithTimeout(1s);
  auto first = asio::co_spawn(runtime().Strand(), serial->Query(firstCtx, "SHOW TABLES"), asio::use_future);
  auto second = run(serial->Query(base::Ctx::Background().WithTimeout(200ms), "SHOW TABLES"));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(base::ErrDeadlineExceeded)) << second.error().message();
  auto firstDone = first.get();
  ASSERT_FALSE(firstDone);
  EXPECT_TRUE(firstDone.error().Is(base::ErrDeadlineExceeded)) << firstDone.error().message();
  ASSERT_TRUE(db.Resume());

  // A statement cut short leaves the session unusable: closed without Reconnect, reopened
  // by the next call with it.
  auto after = run(plain->Query(ctx(), "SHOW TABLES"));
  EXPECT_FALSE(after);
  auto again = run(reconnecting->Query(ctx(), "SHOW TABLES"));
  EXPECT_TRUE(again) << again.error().message();
}

TEST(EngineReconnect, ReplaysOnlySafeStatements) {
  runtime();
  EngineProcess db;
  auto started = db.Start();
  ASSERT_TRUE(started) << started.error().message();
  auto cfg = configFor(db);
  cfg.Reconnect = true;
  auto conn = mustConnect(cfg);
  ASSERT_TRUE(conn);
  auto plainConn = mustConnect(configFor(db));
  ASSERT_TRUE(plainConn);
  ASSERT_TRUE(run(conn->Exec(ctx(), "CREATE ROWS TABLE t (name TEXT)")));
  ASSERT_TRUE(run(conn->Exec(ctx(), "INSERT INTO t (name) VALUES ('kept')")));
  auto count = [&](const std::string& name) -> std::size_t {
    auto r = run(conn->Query(ctx(), "SELECT name FROM t WHERE name = " + Lit(name)));
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->Rows.size() : 0;
  };
  auto restart = [&] {
    auto r = db.Restart();
    ASSERT_TRUE(r) << r.error().message();
  };

  // A replay-safe statement behind a comment line: re-sent once on a new session.
  restart();
  auto q = run(conn->Query(ctx(), "-- after a restart\nSELECT name FROM t"));
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(texts(q->Rows, 0), std::vector<std::string>{"kept"});

  // A word followed directly by "(" is still the word: the statement is replayed on the
  // new session and answers there.
  restart();
  auto paren = run(conn->Query(ctx(), "SELECT(name) FROM t"));
  ASSERT_TRUE(paren) << paren.error().message();
  EXPECT_EQ(texts(paren->Rows, 0), std::vector<std::string>{"kept"});

  // An INSERT is not re-sent: its failure is returned and the row is not there; the next
  // statement runs on the new session.
  restart();
  auto ins = run(conn->Exec(ctx(), "INSERT INTO t (name) VALUES ('lost')"));
  EXPECT_FALSE(ins);
  EXPECT_EQ(count("lost"), 0u);
  EXPECT_FALSE(conn->EngineVersion().empty());

  // A batch is never re-sent, even one that begins with a replay-safe word.
  restart();
  auto batch = run(conn->Multi(ctx(), {"SELECT name FROM t", "INSERT INTO t (name) VALUES ('batch')"}));
  EXPECT_FALSE(batch);
  EXPECT_EQ(count("batch"), 0u);

  // Without Reconnect a lost session stays lost.
  auto gone = run(plainConn->Query(ctx(), "SELECT name FROM t"));
  EXPECT_FALSE(gone);
  auto stillGone = run(plainConn->Query(ctx(), "SELECT name FROM t"));
  EXPECT_FALSE(stillGone);

  // A statement's own failure on a live session is not re-sent and keeps the session: the
  // LISTEN made before it still delivers.
  ASSERT_TRUE(run(conn->Listen(ctx(), "r_data")));
  auto own = run(conn->Query(ctx(), "SELECT name FROM missing_table"));
  ASSERT_FALSE(own);
  auto writer = mustConnect(configFor(db));
  ASSERT_TRUE(writer);
  ASSERT_TRUE(run(writer->Exec(ctx(), base::Sprintf("CREATE TABLE s %s WITH (RETENTION 1 d, SYNC)", kSyncedCols))));
  ASSERT_TRUE(run(writer->Exec(ctx(), "INSERT INTO s (subject) VALUES ('x')")));
  auto woke = run(conn->WaitNotification(ctx(), 25s));
  ASSERT_TRUE(woke) << woke.error().message();
  EXPECT_TRUE(*woke);

  // Closing is final, even with Reconnect.
  conn->Close();
  auto closed = run(conn->Query(ctx(), "SELECT name FROM t"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "ravodb: session is closed");
}

}  // namespace
}  // namespace ravo::ravodb
