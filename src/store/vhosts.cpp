// Vhosts (engine databases) and topics (synced tables), their registry rows and the
// dead-letter topic names.
#include "store/internal.hpp"

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"


namespace ravo::store {

using base::Errorf;
using base::Sprintf;

namespace {

// CreateTopic and UpdateTopic fall back to this when the caller passes zero or a negative number.
// Vhost rows don't use it: their retention is stored exactly as given.
constexpr std::int64_t kDefaultRetentionDays = 3;
// Counts only when EnsureDLQTopic really creates the topic; a dead-letter topic that already
// exists keeps the retention it has.
constexpr std::int64_t kDLQRetentionDays = 30;

// The table name is derived here and not stored in r_m_topics, so changing the prefix would cut
// existing topics off from their tables. The prefix also gives a name that starts with a digit a
// leading letter: "7days" becomes "q_7days".
std::string topicTable(std::string_view name) { return "q_" + std::string(name); }

}  // namespace

// Looks at single bytes, so upper case and every byte of a non-ASCII character are refused
// whatever the locale. CreateTopic and UpdateTopic put the resulting table name into SQL without
// quotes and depend on this check.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 58) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char ch = name[i];
    // An underscore may not lead: "_a" fails at i = 0, while "a_" and "7a" pass.
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || (ch == '_' && i > 0);
    if (!ok) return false;
  }
  return true;
}

// The result depends on nothing but the two arguments, which lets EnsureDLQTopic find the same
// topic again on a later call. "orders" and "billing" give "orders__billing__dlq". The fixed parts
// take 7 characters, so valid names that together exceed 51 go over the limit of 58 and get the
// hashed form.
std::string dlqName(std::string_view topic, std::string_view sub) {
  std::string candidate = std::string(topic) + "__" + std::string(sub) + "__dlq";
  if (ValidName(candidate)) return candidate;
  // ValidName refuses "/", so between valid names the separator keeps "ab" with "c" apart from "a"
  // with "bc" before hashing.
  std::string digest = base::Sha256(std::string(topic) + "/" + std::string(sub));
  // Eight digest bytes make 16 hex digits, so this form is 20 characters long and fits the limit
  // however long the inputs were.
  return "dlq_" + base::HexEncode(std::string_view(digest).substr(0, 8));
}

// ---- vhosts -----------------------------------------------------------------------------------

Task<std::vector<Vhost>> Store::ListVhosts(const Ctx& ctx) {
  RAVO_CO_TRY_ASSIGN(auto rs,
                     co_await c_->Query(ctx, "SELECT name, dbname, retention_days, description, created FROM r_m_vhosts"));
  std::map<std::string, std::int64_t> counts;
  // The counts are an extra: if this query fails, the vhosts are still returned, with Topics at 0.
  // A failure of the query above ends the call instead.
  if (auto topics = co_await c_->Query(ctx, "SELECT vhost FROM r_m_topics")) {
    for (const auto& row : topics->Rows) {
      if (row.empty()) continue;
      std::string v = textOf(row[0]);
      if (!v.empty()) counts[v]++;
    }
  }
  std::vector<Vhost> out;
  for (const auto& row : rs.Rows) {
    // Guards the indexing up to row[4] below.
    if (row.size() < 5) continue;
    std::string name = textOf(row[0]);
    if (name.empty()) continue;
    Vhost v;
    v.Name = name;
    v.DBName = textOf(row[1]);
    v.RetentionDays = ravodb::AsInt64(row[2]);
    v.Description = textOf(row[3]);
    v.Created = ravodb::AsInt64(row[4]);
    // For a vhost without topics the map lookup inserts and returns 0.
    v.Topics = counts[name];
    // Worked out from the name and not read from the registry; CreateVhost and DeleteVhost refuse
    // the same name.
    v.Anchor = name == "main";
    out.push_back(std::move(v));
  }
  co_return out;
}

// Each lookup reads the registry afresh through ListVhosts, so a vhost that was just created or
// deleted is seen at once, at the price of both of its queries.
Task<std::string> Store::vhostDB(const Ctx& ctx, std::string vhost) {
  RAVO_CO_TRY_ASSIGN(auto vhosts, co_await ListVhosts(ctx));
  for (const auto& v : vhosts) {
    if (v.Name == vhost) co_return base::Value(v.DBName);
  }
  // The wire code searches error texts for "no vhost" to choose its not-found answers, so these
  // words matter beyond the log.
  co_return base::Error(Sprintf("no vhost named %q", vhost));
}

Task<ravodb::Config> Store::VhostClientConfig(const Ctx& ctx, std::string vhost) {
  RAVO_CO_TRY_ASSIGN(auto db, co_await vhostDB(ctx, vhost));
  co_return clientConfig(*eng_, db, true);
}

// Everything that can refuse the request runs before CREATE DATABASE, and the registry row is
// written last. A failed creation therefore leaves no row that points to a database which was
// never made.
Task<Vhost> Store::CreateVhost(const Ctx& ctx, std::string name, std::int64_t retentionDays,
                               std::string description) {
  if (!ValidName(name)) co_return base::Error("vhost names are lowercase letters, digits and _ (max 58 chars)");
  // "main" would pass ValidName, so it needs a refusal of its own.
  if (name == "main") co_return base::Error(Sprintf("%q is the anchor vhost", name));
  RAVO_CO_TRY_ASSIGN(auto vhosts, co_await ListVhosts(ctx));
  for (const auto& v : vhosts) {
    if (v.Name == name) co_return base::Error(Sprintf("vhost %q already exists", name));
  }
  std::string db = "murl_" + name;
  // The name goes unquoted into CREATE DATABASE, so the whole identifier is checked as well as the
  // part the caller chose. With a 58-character vhost name it reaches 63 characters.
  RAVO_CO_TRY(ravodb::ValidIdent("database", db));
  auto maint = co_await maintenanceSession(ctx, *eng_);
  if (!maint) co_return Errorf("engine: %w", maint.error());
  // Declared as soon as the session is known to exist, so it covers every co_return below, the
  // error paths included.
  sessionCloser closer(*maint);
  // The registry check above can't see a database that has no row; this one stops the new vhost
  // from colliding with it.
  auto dbs = co_await (*maint)->Databases(ctx);
  if (!dbs) co_return Errorf("engine: %w", dbs.error());
  for (const auto& d : *dbs) {
    if (d == db) co_return base::Error(Sprintf("database %q already exists on the engine — pick another vhost name", db));
  }
  auto created = co_await (*maint)->Exec(ctx, "CREATE DATABASE " + db);
  if (!created) co_return Errorf("create database %s: %w", db, created.error());
  // Taken once, so the stored row and the returned Vhost carry the same creation time.
  std::int64_t now = nowSeconds();
  std::map<std::string, Cell> row{{"name", Cell(name)},
                                  {"dbname", Cell(db)},
                                  {"retention_days", Cell(retentionDays)},
                                  {"description", Cell(description)},
                                  {"created", Cell(now)}};
  RAVO_CO_TRY(co_await upsertRegistry(ctx, *c_, "r_m_vhosts", "name", name, std::move(row)));
  Vhost v;
  v.Name = name;
  v.DBName = db;
  v.RetentionDays = retentionDays;
  v.Description = description;
  v.Created = now;
  co_return v;
}

// Changes the registry row alone. No engine session is opened and no table is altered, so the
// topics of this vhost keep their retention.
Task<void> Store::UpdateVhost(const Ctx& ctx, std::string name, std::int64_t retentionDays,
                              std::string description) {
  RAVO_CO_TRY_ASSIGN(auto rid, co_await findRID(ctx, *c_, "r_m_vhosts", "name", name));
  if (!rid) co_return base::Error(Sprintf("no vhost named %q", name));
  // The description is free text from the caller, so it goes into the statement as a literal made
  // by ravodb::Lit.
  co_return co_await c_->Exec(ctx, Sprintf("UPDATE r_m_vhosts SET retention_days = %s, description = %s WHERE rid = %s",
                                           ravodb::Literal(Cell(retentionDays)), ravodb::Lit(description),
                                           ravodb::Lit(*rid)));
}

// The registry row goes first and the database second. From that point a failure is reported with
// "registry updated, but", which tells the caller that the vhost is already unlisted and only the
// engine side is left.
Task<void> Store::DeleteVhost(const Ctx& ctx, std::string name) {
  if (name == "main") co_return base::Error("the anchor vhost cannot be deleted");
  RAVO_CO_TRY_ASSIGN(auto vhosts, co_await ListVhosts(ctx));
  // Points into vhosts, which must stay unchanged for as long as found is used.
  const Vhost* found = nullptr;
  for (const auto& v : vhosts) {
    if (v.Name == name) {
      found = &v;
      break;
    }
  }
  if (!found) co_return base::Error(Sprintf("no vhost named %q", name));
  if (found->Topics > 0) {
    co_return base::Error(Sprintf("vhost %q still has %d topic(s) — retire them first", name, found->Topics));
  }
  std::string db = found->DBName;
  RAVO_CO_TRY_ASSIGN(auto rid, co_await findRID(ctx, *c_, "r_m_vhosts", "name", name));
  // The row was listed a moment ago but may have been removed between the two queries.
  if (!rid) co_return base::Error(Sprintf("no vhost named %q", name));
  RAVO_CO_TRY(co_await c_->Exec(ctx, Sprintf("DELETE FROM r_m_vhosts WHERE rid = %s", ravodb::Lit(*rid))));
  // The database name comes from the registry row; it is spliced into the statement only
  // when it is a plain identifier.
  if (auto v = ravodb::ValidIdent("database", db); !v) {
    co_return Errorf("registry updated, but DROP DATABASE %s: %w", db, v.error());
  }
  auto maint = co_await maintenanceSession(ctx, *eng_);
  if (!maint) co_return Errorf("registry updated, but engine unreachable for DROP DATABASE %s: %w", db, maint.error());
  sessionCloser closer(*maint);
  auto dropped = co_await (*maint)->Exec(ctx, "DROP DATABASE " + db);
  // A database that is already gone is the wanted end state, so that one error counts as success.
  if (!dropped && !ravodb::classify(dropped.error()).Is(ravodb::ErrNoDatabase)) {
    co_return Errorf("registry updated, but DROP DATABASE %s: %w", db, dropped.error());
  }
  co_return base::Ok();
}

// ---- topics -----------------------------------------------------------------------------------

Task<std::vector<Topic>> Store::ListTopics(const Ctx& ctx, std::string vhost) {
  RAVO_CO_TRY_ASSIGN(auto rs,
                     co_await c_->Query(ctx, "SELECT vhost, name, retention_days, description, created FROM r_m_topics"));
  std::map<std::string, std::int64_t> counts;
  if (auto subs = co_await c_->Query(ctx, "SELECT vhost, topic FROM r_m_subs")) {
    for (const auto& row : subs->Rows) {
      if (row.size() < 2) continue;
      // One row is one subscription: two rows for vhost "main" and topic "orders" bring
      // "main/orders" to 2. The key must be built the same way where the count is read below.
      counts[textOf(row[0]) + "/" + textOf(row[1])]++;
    }
  }
  std::vector<Topic> out;
  for (const auto& row : rs.Rows) {
    if (row.size() < 5) continue;
    Topic t;
    t.Vhost = textOf(row[0]);
    t.Name = textOf(row[1]);
    if (t.Name.empty()) continue;
    if (!vhost.empty() && t.Vhost != vhost) continue;
    t.Table = topicTable(t.Name);
    t.RetentionDays = ravodb::AsInt64(row[2]);
    t.Description = textOf(row[3]);
    t.Created = ravodb::AsInt64(row[4]);
    t.Subscriptions = counts[t.Vhost + "/" + t.Name];
    out.push_back(std::move(t));
  }
  co_return out;
}

// A topic is identified by vhost and name together, so the rows are compared on both columns here.
// An empty optional means that no row matched, an error that the query failed; callers answer the
// two differently.
Task<std::optional<std::string>> Store::findTopicRID(const Ctx& ctx, Conn& conn, std::string vhost,
                                                     std::string name) {
  RAVO_CO_TRY_ASSIGN(auto rs, co_await conn.Query(ctx, "SELECT rid, vhost, name FROM r_m_topics"));
  for (const auto& row : rs.Rows) {
    // A cell that is not text is skipped before textOf converts it, so it can't match by accident.
    if (row.size() < 3 || !isText(row[1]) || !isText(row[2])) continue;
    if (textOf(row[1]) != vhost || textOf(row[2]) != name) continue;
    std::string rid = textOf(row[0]);
    // A match without a usable rid counts as not found, which keeps callers from building a WHERE
    // clause on an empty value.
    if (rid.empty()) co_return std::nullopt;
    co_return std::optional<std::string>(std::move(rid));
  }
  co_return std::nullopt;
}

namespace {

// Sends a plain insert and looks for no earlier row; CreateTopic has to rule out duplicates first.
// The cells must stay in the order of the column list.
Task<void> upsertTopicRow(const Ctx& ctx, Conn& conn, const Topic& t) {
  RAVO_CO_TRY_ASSIGN(auto ins,
                     ravodb::NewInsert("r_m_topics", {"vhost", "name", "retention_days", "description", "created"}));
  RAVO_CO_TRY(ins.Row({Cell(t.Vhost), Cell(t.Name), Cell(t.RetentionDays), Cell(t.Description), Cell(t.Created)}));
  co_return co_await conn.ExecInsert(ctx, ins);
}

}  // namespace

// Follows the order of CreateVhost: look in the registry, look on the engine, create, then record.
// The topic is listed only once its table exists.
Task<Topic> Store::CreateTopic(const Ctx& ctx, std::string vhost, std::string name, std::int64_t retentionDays,
                               std::string description) {
  if (!ValidName(name)) co_return base::Error("topic names are lowercase letters, digits and _ (max 58 chars)");
  RAVO_CO_TRY_ASSIGN(auto db, co_await vhostDB(ctx, vhost));
  RAVO_CO_TRY_ASSIGN(auto topics, co_await ListTopics(ctx, vhost));
  for (const auto& t : topics) {
    // EnsureDLQTopic recognises this case by the words "already exists", so they must survive any
    // rewording.
    if (t.Name == name) co_return base::Error(Sprintf("topic %q already exists in vhost %q", name, vhost));
  }
  auto conn = co_await adminSession(ctx, *eng_, db);
  if (!conn) co_return Errorf("vhost database %s: %w", db, conn.error());
  sessionCloser closer(*conn);
  std::string table = topicTable(name);
  RAVO_CO_TRY_ASSIGN(auto tables, co_await (*conn)->Tables(ctx));
  // Catches a table that is present in the database although no registry row names it.
  for (const auto& t : tables) {
    if (t == table) {
      co_return base::Error(Sprintf("table %q already exists in database %s — pick another topic name", table, db));
    }
  }
  // Settled before the statement and the row are built, so both hold the same number: 0 gives
  // RETENTION 3 d and a stored 3.
  if (retentionDays <= 0) retentionDays = kDefaultRetentionDays;
  auto created = co_await (*conn)->Exec(
      ctx, Sprintf("CREATE TABLE %s (subject TEXT, headers TEXT, body BYTES, idem_key TEXT) WITH (RETENTION %d d, SYNC)",
                   table, retentionDays));
  if (!created) co_return Errorf("create table %s: %w", table, created.error());
  Topic t;
  t.Vhost = vhost;
  t.Name = name;
  t.Table = table;
  t.RetentionDays = retentionDays;
  t.Description = description;
  t.Created = nowSeconds();
  RAVO_CO_TRY(co_await upsertTopicRow(ctx, *c_, t));
  co_return t;
}

Task<void> Store::UpdateTopic(const Ctx& ctx, std::string vhost, std::string name, std::int64_t retentionDays,
                              std::string description) {
  // The name is spliced into ALTER TABLE below, and a registry row alone doesn't prove that it has
  // the right form.
  if (!ValidName(name)) co_return base::Error("topic names are lowercase letters, digits and _ (max 58 chars)");
  RAVO_CO_TRY_ASSIGN(auto rid, co_await findTopicRID(ctx, *c_, vhost, name));
  if (!rid) co_return base::Error(Sprintf("no topic %q in vhost %q", name, vhost));
  RAVO_CO_TRY_ASSIGN(auto db, co_await vhostDB(ctx, vhost));
  auto conn = co_await adminSession(ctx, *eng_, db);
  if (!conn) co_return Errorf("vhost database %s: %w", db, conn.error());
  sessionCloser closer(*conn);
  // Zero does not mean "leave as it is": it sets the topic back to the default of 3 days.
  if (retentionDays <= 0) retentionDays = kDefaultRetentionDays;
  // The engine is altered before the registry, so if this fails the row still shows the retention
  // that is in force.
  auto altered = co_await (*conn)->Exec(ctx, Sprintf("ALTER TABLE %s SET RETENTION %d d", topicTable(name), retentionDays));
  if (!altered) co_return Errorf("alter retention: %w", altered.error());
  co_return co_await c_->Exec(ctx, Sprintf("UPDATE r_m_topics SET retention_days = %s, description = %s WHERE rid = %s",
                                           ravodb::Literal(Cell(retentionDays)), ravodb::Lit(description),
                                           ravodb::Lit(*rid)));
}

Task<void> Store::DeleteTopic(const Ctx& ctx, std::string vhost, std::string name) {
  RAVO_CO_TRY_ASSIGN(auto topics, co_await ListTopics(ctx, vhost));
  const Topic* found = nullptr;
  for (const auto& t : topics) {
    if (t.Name == name) {
      found = &t;
      break;
    }
  }
  if (!found) co_return base::Error(Sprintf("no topic %q in vhost %q", name, vhost));
  if (found->Subscriptions > 0) {
    co_return base::Error(
        Sprintf("topic %q still has %d subscription(s) — delete them first", name, found->Subscriptions));
  }
  // Looked up before the row is deleted, so a vhost that can't be resolved stops the call with
  // nothing changed.
  RAVO_CO_TRY_ASSIGN(auto db, co_await vhostDB(ctx, vhost));
  RAVO_CO_TRY_ASSIGN(auto rid, co_await findTopicRID(ctx, *c_, vhost, name));
  if (!rid) co_return base::Error(Sprintf("no topic %q in vhost %q", name, vhost));
  RAVO_CO_TRY(co_await c_->Exec(ctx, Sprintf("DELETE FROM r_m_topics WHERE rid = %s", ravodb::Lit(*rid))));
  std::string table = topicTable(name);
  // A registry row can carry any name; only a plain identifier is spliced into DROP TABLE.
  if (auto v = ravodb::ValidIdent("table", table); !v) {
    co_return Errorf("registry updated, but DROP TABLE %s: %w", table, v.error());
  }
  auto conn = co_await adminSession(ctx, *eng_, db);
  if (!conn) co_return Errorf("registry updated, but vhost database %s unreachable for DROP TABLE: %w", db, conn.error());
  sessionCloser closer(*conn);
  auto dropped = co_await (*conn)->Exec(ctx, "DROP TABLE " + table);
  // A table that is already missing counts as dropped. The case is told by the message text here,
  // where DeleteVhost uses an error class.
  if (!dropped && dropped.error().message().find("no such") == std::string::npos) {
    co_return Errorf("registry updated, but DROP TABLE %s: %w", table, dropped.error());
  }
  co_return base::Ok();
}

// Can be called again for the same pair: it tries to create the topic and accepts that it is
// already there, returning the name either way.
Task<std::string> Store::EnsureDLQTopic(const Ctx& ctx, std::string vhost, std::string topic, std::string sub) {
  std::string name = dlqName(topic, sub);
  auto t = co_await CreateTopic(ctx, vhost, name, kDLQRetentionDays, "dead letters of " + topic + "/" + sub);
  if (!t && t.error().message().find("already exists") == std::string::npos) co_return t.error();
  co_return base::Value(std::move(name));
}

}  // namespace ravo::store
