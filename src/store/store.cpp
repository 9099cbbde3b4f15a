// Install, open, schema, settings, status and the registry-row pattern.
#include "store/internal.hpp"

#include "base/format.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cctype>
#include <ctime>

namespace ravo::store {

using base::Errorf;

const base::Error ErrNotInstalled = base::Error::Sentinel("store: engine database is not an installed ravo-murl anchor");
const base::Error ErrFenceLost = base::Error::Sentinel("store: subscription fence lost");
const base::Error ErrNoUser = base::Error::Sentinel("store: no such user");

namespace {

// The registry, in creation order. The engine adds rid, r_rev and r_deleted to each.
const char* const kCreates[] = {
    "CREATE ROWS TABLE r_m_settings (skey TEXT, sval TEXT)",
    "CREATE ROWS TABLE r_m_users (username TEXT, role TEXT, hash TEXT, vhosts TEXT, created INT)",
    "CREATE ROWS TABLE r_m_vhosts (name TEXT, dbname TEXT, retention_days INT, description TEXT, created INT)",
    "CREATE ROWS TABLE r_m_topics (vhost TEXT, name TEXT, retention_days INT, created INT)",
    "CREATE ROWS TABLE r_m_subs (vhost TEXT, topic TEXT, sub TEXT, epoch INT, cursor INT, owner TEXT, "
    "fence INT, state TEXT, created INT, filter TEXT)",
    "CREATE ROWS TABLE r_m_tokens (name TEXT, digest TEXT, vhosts TEXT, created INT)",
    "CREATE ROWS TABLE r_m_amqp_exchanges (vhost TEXT, name TEXT, kind TEXT, created INT)",
    "CREATE ROWS TABLE r_m_amqp_bindings (vhost TEXT, exchange TEXT, queue TEXT, rkey TEXT, created INT)",
};

// Columns that older anchors lack, added after the creates.
const char* const kUpgrades[] = {
    "ALTER TABLE r_m_vhosts ADD COLUMN retention_days INT",
    "ALTER TABLE r_m_vhosts ADD COLUMN description TEXT",
    "ALTER TABLE r_m_topics ADD COLUMN description TEXT",
    "ALTER TABLE r_m_users ADD COLUMN vhosts TEXT",
    "ALTER TABLE r_m_subs ADD COLUMN created INT",
    "ALTER TABLE r_m_subs ADD COLUMN filter TEXT",
};

// Open passes this number to the ckPool constructor and also opens this many connections. Keep the
// two equal: withCkConn reports an empty idle list as a closed pool.
constexpr std::size_t kCheckpointConns = 8;

// Major, minor and patch of a dotted version; pieces without leading digits read as 0.
std::array<std::int64_t, 3> versionParts(std::string_view v) {
  // Starts at zero so that missing pieces compare as 0: "0.2" gives {0, 2, 0}.
  std::array<std::int64_t, 3> out{0, 0, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    // A trailing dot leaves v empty after remove_prefix: "1." stores 1, then stops here with the
    // other two parts still 0.
    if (v.empty() && i > 0) break;
    auto dot = v.find('.');
    std::string_view piece = v.substr(0, dot);
    std::int64_t n = 0;
    for (char ch : piece) {
      // Stops at the first non-digit, so "34-rc1" reads as 34 and "v1" as 0.
      if (ch < '0' || ch > '9') break;
      // Bounds the number instead of letting it overflow: the last step accepted starts below
      // 1,000,000,000, so n ends at 9,999,999,999 at the highest, and further digits are ignored.
      if (n < 1'000'000'000) n = n * 10 + (ch - '0');
    }
    out[i] = n;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

// Wall-clock time, so it can jump when the system clock is set; it suits "created" columns, not
// measuring intervals.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool isText(const Cell& c) { return std::holds_alternative<std::string>(c); }

// Gives empty text for a cell of another type too. Where that differs from a stored empty string,
// test isText first, as findRID does.
std::string textOf(const Cell& c) {
  if (const auto* s = std::get_if<std::string>(&c)) return *s;
  return {};
}

base::Result<void> CheckEngineVersion(std::string_view v) {
  if (v.empty()) {
    return base::Error(base::Sprintf(
        "this ravo-db engine is too old: it does not report a version (pre-%s) — upgrade ravo-db to %s or newer",
        kMinEngineVersion, kMinEngineVersion));
  }
  auto have = versionParts(v);
  auto want = versionParts(kMinEngineVersion);
  // Compares as numbers from the major part down, and the first difference decides. Against
  // 0.1.34, "0.1.9" fails because 9 < 34, though it would sort higher as text, and "0.2.0" passes
  // at the second part without looking at the patch. Equal versions fall through to Ok.
  for (std::size_t i = 0; i < 3; ++i) {
    if (have[i] > want[i]) return base::Ok();
    if (have[i] < want[i]) {
      return base::Error(base::Sprintf("this ravo-db engine is %s; RAVO Murl needs %s or newer — upgrade ravo-db",
                                       v, kMinEngineVersion));
    }
  }
  return base::Ok();
}

ravodb::Config clientConfig(const config::Engine& e, std::string_view db, bool strict) {
  ravodb::Config c;
  c.Addr = e.Addr;
  c.User = e.User;
  c.Pass = e.Pass;
  c.TLS = e.TLS;
  c.DB = std::string(db);
  c.AssertStrict = strict;
  return c;
}

// Connects to the database named after the engine user, because e.DB may not exist yet when Probe
// and Install need a session.
Task<std::shared_ptr<Conn>> maintenanceSession(const Ctx& ctx, const config::Engine& e) {
  co_return co_await ravodb::Connect(ctx, clientConfig(e, e.User, false));
}

// Leaves the strict durability gate off, so probing, installing and schema upgrades are not held
// to the setting that Open demands.
Task<std::shared_ptr<Conn>> adminSession(const Ctx& ctx, const config::Engine& e, std::string_view db) {
  co_return co_await ravodb::Connect(ctx, clientConfig(e, db, false));
}

// ---- registry rows -------------------------------------------------------------------------

Task<std::optional<std::string>> findRID(const Ctx& ctx, Conn& conn, std::string table, std::string keyCol,
                                         std::string key) {
  // Both names go into the statement unquoted, so they must pass the identifier rule before the
  // text is built.
  RAVO_CO_TRY(ravodb::ValidIdent("table", table));
  RAVO_CO_TRY(ravodb::ValidIdent("column", keyCol));
  RAVO_CO_TRY_ASSIGN(auto rs, co_await conn.Query(ctx, base::Sprintf("SELECT rid, %s FROM %s", keyCol, table)));
  for (const auto& row : rs.Rows) {
    // The isText test keeps a non-text cell from matching an empty key, since textOf turns such a
    // cell into "". With duplicate keys the first row returned wins.
    if (row.size() < 2 || !isText(row[1]) || textOf(row[1]) != key) continue;
    std::string rid = textOf(row[0]);
    // Without a usable rid no UPDATE could address the row, so this answers the same as no match.
    if (rid.empty()) co_return std::nullopt;
    co_return std::optional<std::string>(std::move(rid));
  }
  co_return std::nullopt;
}

// Looks the key up with findRID, then either updates that row by its rid or inserts a new one. An
// update touches just the columns present in row; the others keep their stored values.
Task<void> upsertRegistry(const Ctx& ctx, Conn& conn, std::string table, std::string keyCol, std::string key,
                          std::map<std::string, Cell> row) {
  RAVO_CO_TRY_ASSIGN(auto rid, co_await findRID(ctx, conn, table, keyCol, key));
  if (rid) {
    std::string sets;
    for (const auto& [col, val] : row) {
      // The row was found by this column, so it already holds the key.
      if (col == keyCol) continue;
      RAVO_CO_TRY(ravodb::ValidIdent("column", col));
      if (!sets.empty()) sets += ", ";
      sets += col + " = " + ravodb::Literal(val);
    }
    // A row map with nothing but the key leaves nothing to change, and an UPDATE with an empty SET
    // list would not be a valid statement.
    if (sets.empty()) co_return base::Ok();
    co_return co_await conn.Exec(
        ctx, base::Sprintf("UPDATE %s SET %s WHERE rid = %s", table, sets, ravodb::Lit(*rid)));
  }
  // Overrides whatever the caller put under keyCol, so the inserted row is the one a later findRID
  // with this key will look for.
  row[keyCol] = Cell(key);
  std::vector<std::string> cols;
  ravodb::Cells vals;
  // Columns and values are collected in one pass, so position i in cols belongs to position i in
  // vals.
  for (auto& [col, val] : row) {
    cols.push_back(col);
    vals.push_back(val);
  }
  RAVO_CO_TRY_ASSIGN(auto ins, ravodb::NewInsert(table, cols));
  RAVO_CO_TRY(ins.Row(vals));
  co_return co_await conn.ExecInsert(ctx, ins);
}

Task<std::map<std::string, std::string>> readSettings(const Ctx& ctx, Conn& conn) {
  auto rs = co_await conn.Query(ctx, "SELECT skey, sval FROM r_m_settings");
  if (!rs) {
    // A database without the registry has no settings at all.
    if (rs.error().message().find("r_m_settings") != std::string::npos) co_return std::map<std::string, std::string>{};
    co_return rs.error();
  }
  std::map<std::string, std::string> out;
  for (const auto& row : rs->Rows) {
    if (row.size() < 2) continue;
    std::string key = textOf(row[0]);
    // A key that is empty or not text cannot name a setting, so the row is passed over.
    if (key.empty()) continue;
    // A value that is not text is kept as "", which GetSetting then reports as absent. A repeated
    // key takes the value of the later row.
    out[key] = textOf(row[1]);
  }
  co_return out;
}

Task<void> setSetting(const Ctx& ctx, Conn& conn, std::string key, std::string value) {
  RAVO_CO_TRY_ASSIGN(auto rid, co_await findRID(ctx, conn, "r_m_settings", "skey", key));
  if (rid) {
    co_return co_await conn.Exec(ctx, base::Sprintf("UPDATE r_m_settings SET sval = %s WHERE rid = %s",
                                                    ravodb::Lit(value), ravodb::Lit(*rid)));
  }
  RAVO_CO_TRY_ASSIGN(auto ins, ravodb::NewInsert("r_m_settings", {"skey", "sval"}));
  RAVO_CO_TRY(ins.Row({Cell(key), Cell(value)}));
  co_return co_await conn.ExecInsert(ctx, ins);
}

// Safe to repeat, because IgnoreExists turns "already exists" into success. The creates must come
// first, as the upgrades alter their tables. Even a new anchor needs the second loop: the
// description column of r_m_topics is listed in kUpgrades alone.
Task<void> ensureSchema(const Ctx& ctx, Conn& conn) {
  for (const char* stmt : kCreates) {
    auto r = ravodb::IgnoreExists(co_await conn.Exec(ctx, stmt));
    // Forty characters keep the message short and still show the table: "CREATE ROWS TABLE " takes
    // 18 and the longest name, r_m_amqp_exchanges, another 18.
    if (!r) co_return Errorf("store: %s: %w", std::string_view(stmt).substr(0, 40), r.error());
  }
  for (const char* stmt : kUpgrades) {
    auto r = ravodb::IgnoreExists(co_await conn.Exec(ctx, stmt));
    if (!r) co_return Errorf("store: %s: %w", stmt, r.error());
  }
  co_return base::Ok();
}

// ---- probe, install, open -------------------------------------------------------------------

Task<State> Probe(const Ctx& ctx, const config::Engine& e) {
  auto conn = co_await adminSession(ctx, e, e.DB);
  if (!conn) {
    // Just this error means that the engine answered and the database is missing. Any other
    // failure goes back to the caller instead of being taken for an empty engine.
    if (!conn.error().Is(ravodb::ErrNoDatabase)) co_return Errorf("engine: %w", conn.error());
    auto maint = co_await maintenanceSession(ctx, e);
    if (!maint) co_return Errorf("engine unreachable: %w", maint.error());
    State st;
    st.Reachable = true;
    st.Empty = true;
    st.EngineVersion = (*maint)->EngineVersion();
    (*maint)->Close();
    co_return st;
  }
  sessionCloser closer(*conn);
  State st;
  st.Reachable = true;
  st.DBExists = true;
  st.EngineVersion = (*conn)->EngineVersion();
  RAVO_CO_TRY_ASSIGN(auto tables, co_await (*conn)->Tables(ctx));
  st.Empty = true;
  for (const auto& t : tables) {
    // rfind with position 0 is a prefix test: "r_m_users" leaves Empty true, while "q_orders"
    // clears it.
    if (t.rfind("r_m_", 0) != 0) st.Empty = false;
  }
  RAVO_CO_TRY_ASSIGN(auto settings, co_await readSettings(ctx, **conn));
  // operator[] yields "" for a missing key, so a database without a registry reads as not
  // installed and has no administrator name.
  st.Installed = settings["installation_status"] == "complete";
  st.AdminUser = settings["admin_username"];
  co_return st;
}

Task<void> Install(const Ctx& ctx, std::string adminUser, std::string adminHash,
                   std::map<std::string, std::string> settings, const config::Engine& e) {
  // The name is joined to CREATE DATABASE without quotes, so it is checked before any connection
  // is made.
  RAVO_CO_TRY(ravodb::ValidIdent("database", e.DB));
  {
    // This session lives in its own block, so its closer runs before the anchor session is opened.
    auto maint = co_await maintenanceSession(ctx, e);
    if (!maint) co_return Errorf("engine: %w", maint.error());
    sessionCloser closer(*maint);
    auto created = ravodb::IgnoreExists(co_await (*maint)->Exec(ctx, "CREATE DATABASE " + e.DB));
    if (!created) co_return Errorf("create database %s: %w", e.DB, created.error());
  }
  auto conn = co_await adminSession(ctx, e, e.DB);
  if (!conn) co_return Errorf("anchor %s: %w", e.DB, conn.error());
  sessionCloser closer(*conn);
  Conn& c = **conn;
  RAVO_CO_TRY(co_await ensureSchema(ctx, c));
  // The user, the vhost and the settings are all written by key, so a repeated install updates the
  // rows of an interrupted one instead of adding second copies.
  RAVO_CO_TRY(co_await upsertUser(ctx, c, adminUser, "admin", adminHash));
  std::map<std::string, Cell> mainRow{{"name", Cell(std::string("main"))},
                                      {"dbname", Cell(e.DB)},
                                      {"retention_days", Cell(std::int64_t{3})},
                                      {"description", Cell(std::string("anchor vhost"))},
                                      {"created", Cell(nowSeconds())}};
  RAVO_CO_TRY(co_await upsertRegistry(ctx, c, "r_m_vhosts", "name", "main", std::move(mainRow)));
  for (const auto& [k, v] : settings) {
    RAVO_CO_TRY(co_await setSetting(ctx, c, k, v));
  }
  // Last: until this row exists the anchor does not count as installed.
  co_return co_await setSetting(ctx, c, "installation_status", "complete");
}

Task<void> EnsureSchema(const Ctx& ctx, const config::Engine& e) {
  RAVO_CO_TRY_ASSIGN(auto conn, co_await adminSession(ctx, e, e.DB));
  sessionCloser closer(conn);
  co_return co_await ensureSchema(ctx, *conn);
}

Task<std::shared_ptr<Store>> Open(const Ctx& ctx, const config::Engine& e) {
  ravodb::Config cfg = clientConfig(e, e.DB, true);
  cfg.Serialize = true;
  cfg.Reconnect = true;
  auto main = co_await ravodb::Connect(ctx, cfg);
  if (!main) co_return Errorf("store: %w", main.error());
  std::shared_ptr<Conn> c = *main;
  // Until the Store exists nothing else closes this connection, so each failure from here to the
  // install check closes it by hand.
  if (auto v = CheckEngineVersion(c->EngineVersion()); !v) {
    c->Close();
    co_return v.error();
  }
  auto settings = co_await readSettings(ctx, *c);
  if (!settings) {
    c->Close();
    co_return settings.error();
  }
  if ((*settings)["installation_status"] != "complete") {
    c->Close();
    co_return ErrNotInstalled;
  }
  auto ex = co_await asio::this_coro::executor;
  auto pool = std::make_shared<Store::ckPool>(ex, kCheckpointConns);
  auto st = std::make_shared<Store>(e, c, pool);
  // Not serialised, unlike the main connection: withCkConn takes a connection out of the idle
  // list, so one lease at a time uses it.
  ravodb::Config ck = clientConfig(e, e.DB, true);
  ck.Reconnect = true;
  for (std::size_t i = 0; i < kCheckpointConns; ++i) {
    auto pc = co_await ravodb::Connect(ctx, ck);
    if (!pc) {
      // The Store owns the main connection and the pool by now, so one Close covers both. If the
      // fourth connect fails, the three already idle are closed with it.
      st->Close();
      co_return Errorf("store: checkpoint pool: %w", pc.error());
    }
    // Locked after the await and released at the end of the pass, so the mutex is not held while
    // the coroutine is suspended.
    std::lock_guard lk(pool->mu);
    pool->idle.push_back(std::move(*pc));
  }
  co_return st;
}

// ---- the store handle -------------------------------------------------------------------------

Store::Store(const config::Engine& e, std::shared_ptr<ravodb::Conn> main, std::shared_ptr<ckPool> pool)
    : eng_(std::make_unique<config::Engine>(e)), c_(std::move(main)), ckPool_(std::move(pool)) {}

// Defined here because the header only forward-declares config::Engine, and unique_ptr needs the
// complete type to delete it. It does not call Close itself.
Store::~Store() = default;

void Store::Close() {
  if (c_) c_->Close();
  if (ckPool_) ckPool_->close();
}

std::string Store::EngineVersion() const { return c_->EngineVersion(); }

// Closes just the idle connections. Those out on lease are closed by ~ckLease when it sees the
// closed flag: with 8 open and 2 leased, 6 close here and 2 on return. The list is swapped out
// first so that no Close runs under the lock.
void Store::ckPool::close() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(mu);
    closed = true;
    conns.swap(idle);
  }
  for (auto& c : conns) c->Close();
}

ckLease::~ckLease() {
  // A lease without a connection, such as one that was moved from, has nothing to give back.
  if (!c_) return;
  bool closeIt = false;
  {
    std::lock_guard lk(pool_->mu);
    if (pool_->closed) {
      closeIt = true;
    } else {
      pool_->idle.push_back(c_);
    }
  }
  if (closeIt) c_->Close();
  // permit_ is released after this body, once the connection is back in the pool.
}

// Waits for a permit first and takes a connection second, so callers queue on the semaphore and
// not on the mutex.
Task<ckLease> withCkConn(const Ctx& ctx, std::shared_ptr<Store::ckPool> pool) {
  RAVO_CO_TRY_ASSIGN(auto permit, co_await pool->sem.Acquire(ctx));
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(pool->mu);
    // Checked after the wait, since the pool may have been closed while this caller was queued.
    if (pool->closed || pool->idle.empty()) co_return Error("store: checkpoint pool is closed");
    c = std::move(pool->idle.back());
    pool->idle.pop_back();
  }
  co_return ckLease(std::move(pool), std::move(c), std::move(permit));
}

asio::awaitable<std::optional<std::string>> Store::GetSetting(const Ctx& ctx, std::string key) {
  auto settings = co_await readSettings(ctx, *c_);
  if (!settings) co_return std::nullopt;
  auto it = settings->find(key);
  // An empty value counts as absent, so storing "" through SetSetting has the effect of clearing
  // the setting for readers of this method.
  if (it == settings->end() || it->second.empty()) co_return std::nullopt;
  co_return std::optional<std::string>(it->second);
}

Task<void> Store::SetSetting(const Ctx& ctx, std::string key, std::string value) {
  co_return co_await setSetting(ctx, *c_, std::move(key), std::move(value));
}

// Fetches one column of the whole table and counts the rows here. The names go into the statement
// unchecked, so pass constants, as Status does. A failed query counts as 0.
asio::awaitable<std::int64_t> Store::countRows(const Ctx& ctx, std::string table, std::string col) {
  auto rs = co_await c_->Query(ctx, base::Sprintf("SELECT %s FROM %s", col, table));
  if (!rs) co_return 0;
  co_return static_cast<std::int64_t>(rs->Rows.size());
}

asio::awaitable<store::Status> Store::Status(const Ctx& ctx) {
  store::Status st;
  st.EngineAddr = eng_->Addr;
  st.Anchor = eng_->DB;
  // Doubles as the health test: if it fails, the answer carries just the address and the anchor
  // name, with OK still false. The counts that follow do not change OK, so a 0 there can also mean
  // that one query failed.
  auto d = co_await c_->Durability(ctx);
  if (!d) co_return st;
  st.OK = true;
  st.Durability = *d;
  st.VHosts = co_await countRows(ctx, "r_m_vhosts", "name");
  st.Topics = co_await countRows(ctx, "r_m_topics", "name");
  st.Subscriptions = co_await countRows(ctx, "r_m_subs", "sub");
  st.Users = co_await countRows(ctx, "r_m_users", "username");
  co_return st;
}

}  // namespace ravo::store
