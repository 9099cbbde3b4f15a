// Subscription records: creation with repair of doubles, and the two guarded writes on
// which single ownership rests (take-over and cursor save).
#include "store/internal.hpp"

#include "base/format.hpp"

#include <algorithm>

namespace ravo::store {

using base::Errorf;
using base::Sprintf;

namespace {

// The column order is a contract with subFromRow, which reads cells by index from rid at 0 to
// r_rev at 11. The text ends after the table name so that subOneOn can append a WHERE clause.
constexpr const char* kSubSelect =
    "SELECT rid, vhost, topic, sub, epoch, cursor, created, state, owner, fence, filter, r_rev FROM r_m_subs";

// A row with fewer than 12 cells gives nullopt, and the callers skip it instead of failing the
// whole read. The rid and the revision go in through subAccess; TakeOverSub and SaveCursorCAS need
// both to address the exact row version they read.
std::optional<Sub> subFromRow(const ravodb::Cells& row) {
  if (row.size() < 12) return std::nullopt;
  Sub s;
  s.Vhost = textOf(row[1]);
  s.Topic = textOf(row[2]);
  s.Name = textOf(row[3]);
  s.Epoch = ravodb::AsInt64(row[4]);
  s.Cursor = ravodb::AsInt64(row[5]);
  s.Created = ravodb::AsInt64(row[6]);
  s.State = textOf(row[7]);
  s.Owner = textOf(row[8]);
  s.Fence = ravodb::AsInt64(row[9]);
  s.Filter = textOf(row[10]);
  subAccess::set(s, textOf(row[0]), ravodb::AsInt64(row[11]));
  return s;
}

// Reads the whole table; ListSubs and dedupeSub filter the result in memory.
Task<std::vector<Sub>> subRows(const Ctx& ctx, Conn& conn) {
  RAVO_CO_TRY_ASSIGN(auto rs, co_await conn.Query(ctx, kSubSelect));
  std::vector<Sub> out;
  for (const auto& row : rs.Rows) {
    if (auto s = subFromRow(row)) out.push_back(std::move(*s));
  }
  co_return out;
}

// The first row matching where (a condition built from literals), or nullopt.
Task<std::optional<Sub>> subOneOn(const Ctx& ctx, Conn& conn, std::string where) {
  RAVO_CO_TRY_ASSIGN(auto rs, co_await conn.Query(ctx, std::string(kSubSelect) + " WHERE " + where));
  for (const auto& row : rs.Rows) {
    // The query has no ORDER BY, so while doubles exist it is open which of them is returned.
    // CreateSub therefore removes doubles before it relies on this read.
    if (auto s = subFromRow(row)) co_return s;
  }
  co_return std::nullopt;
}

// Vhost, topic and name together identify a subscription. Each value passes through ravodb::Lit
// because the condition is pasted into the statement text.
std::string subKeyWhere(std::string_view vhost, std::string_view topic, std::string_view name) {
  return "vhost = " + ravodb::Lit(vhost) + " AND topic = " + ravodb::Lit(topic) + " AND sub = " + ravodb::Lit(name);
}

}  // namespace

// An empty vhost lists the subscriptions of all vhosts. Rows without a name are left out in either
// case.
Task<std::vector<Sub>> Store::ListSubs(const Ctx& ctx, std::string vhost) {
  RAVO_CO_TRY_ASSIGN(auto all, co_await subRows(ctx, *c_));
  std::vector<Sub> out;
  for (auto& s : all) {
    if (s.Name.empty()) continue;
    if (!vhost.empty() && s.Vhost != vhost) continue;
    out.push_back(std::move(s));
  }
  co_return out;
}

// Takes a connection from ckPool_, as SaveCursorCAS does, while the listing and the inserts go
// through c_. No match is an empty optional, not an error.
Task<std::optional<Sub>> Store::GetSub(const Ctx& ctx, std::string vhost, std::string topic, std::string name) {
  RAVO_CO_TRY_ASSIGN(auto conn, co_await withCkConn(ctx, ckPool_));
  co_return co_await subOneOn(ctx, *conn, subKeyWhere(vhost, topic, name));
}

// The check for an existing record and the insert are separate steps, so two creators can both
// find nothing and both insert. The order of the rest repairs that: insert, remove doubles, then
// read back the row that survived, which may be the other creator's.
Task<Sub> Store::CreateSub(const Ctx& ctx, std::string vhost, std::string topic, std::string name,
                           std::int64_t epoch, std::int64_t cursor, std::string filter) {
  if (!ValidName(name)) co_return base::Error("subscription names are lowercase letters, digits and _ (max 58 chars)");
  RAVO_CO_TRY_ASSIGN(auto existing, co_await GetSub(ctx, vhost, topic, name));
  if (existing) {
    co_return base::Error(Sprintf("subscription %q already exists on %s/%s", name, vhost, topic));
  }
  // Returned only if the final read succeeds but finds no row. It carries no rid or revision from
  // the table.
  Sub built;
  built.Vhost = vhost;
  built.Topic = topic;
  built.Name = name;
  built.Epoch = epoch;
  built.Cursor = cursor;
  built.Created = nowSeconds();
  built.Filter = filter;
  RAVO_CO_TRY_ASSIGN(auto ins, ravodb::NewInsert("r_m_subs", {"vhost", "topic", "sub", "epoch", "cursor", "owner",
                                                              "fence", "state", "created", "filter"}));
  // The cells must follow the column list above. A new record has an empty owner and fence 0, so
  // the first take-over raises the fence to 1.
  RAVO_CO_TRY(ins.Row({Cell(vhost), Cell(topic), Cell(name), Cell(epoch), Cell(cursor), Cell(std::string()),
                       Cell(std::int64_t{0}), Cell(std::string()), Cell(built.Created), Cell(filter)}));
  RAVO_CO_TRY(co_await c_->ExecInsert(ctx, ins));
  RAVO_CO_TRY(co_await dedupeSub(ctx, vhost, topic, name));
  auto fresh = co_await GetSub(ctx, vhost, topic, name);
  if (!fresh) co_return fresh.error();
  if (!*fresh) co_return built;
  co_return std::move(**fresh);
}

Task<void> Store::dedupeSub(const Ctx& ctx, std::string vhost, std::string topic, std::string name) {
  RAVO_CO_TRY_ASSIGN(auto all, co_await subRows(ctx, *c_));
  std::vector<std::string> rids;
  for (const auto& s : all) {
    // A row without a rid can't be named in the DELETE below, so it is not collected.
    if (s.Vhost == vhost && s.Topic == topic && s.Name == name && !s.RID().empty()) rids.push_back(s.RID());
  }
  if (rids.size() < 2) co_return base::Ok();
  // Every creator keeps the row whose identifier sorts first, so all of them end up
  // holding the same record.
  std::sort(rids.begin(), rids.end());
  // Starts at 1 to spare the first identifier: of "a1", "b7" and "c2" only "a1" stays.
  for (std::size_t i = 1; i < rids.size(); ++i) {
    RAVO_CO_TRY(co_await c_->Exec(ctx, Sprintf("DELETE FROM r_m_subs WHERE rid = %s", ravodb::Lit(rids[i]))));
  }
  co_return base::Ok();
}

// The update is tied to the rid and revision the caller read, so of two brokers starting from the
// same record only one can win; the other gets ErrFenceLost. Each take-over raises the fence by
// one, for example from 4 to 5. A failed write is reported as its own error, apart from a lost
// race.
Task<Sub> Store::TakeOverSub(const Ctx& ctx, std::string owner, Sub sub) {
  std::map<std::string, Cell> set{{"owner", Cell(owner)}, {"fence", Cell(sub.Fence + 1)}};
  auto won = co_await c_->UpdateCAS(ctx, "r_m_subs", sub.RID(), sub.Rev(), set);
  if (!won) co_return won.error();
  if (!*won) co_return ErrFenceLost;
  // The caller needs the revision that its own update produced, or its next guarded write would
  // lose. Unlike in SaveCursorCAS, a failed read is an error here.
  RAVO_CO_TRY_ASSIGN(auto fresh, co_await GetSub(ctx, sub.Vhost, sub.Topic, sub.Name));
  if (!fresh) {
    co_return base::Error(Sprintf("subscription %s/%s/%s vanished mid-takeover", sub.Vhost, sub.Topic, sub.Name));
  }
  co_return std::move(*fresh);
}

// Writes epoch, cursor and state together, so a saved position and its state can't drift apart.
// Owner and fence are left alone; only TakeOverSub changes them.
Task<Sub> Store::SaveCursorCAS(const Ctx& ctx, std::string owner, Sub sub) {
  RAVO_CO_TRY_ASSIGN(auto conn, co_await withCkConn(ctx, ckPool_));
  std::map<std::string, Cell> set{{"epoch", Cell(sub.Epoch)}, {"cursor", Cell(sub.Cursor)}, {"state", Cell(sub.State)}};
  // The owner is checked besides the revision, so a broker that no longer owns the record can't
  // move its cursor.
  std::map<std::string, Cell> guard{{"owner", Cell(owner)}};
  auto won = co_await conn->UpdateCASGuarded(ctx, "r_m_subs", sub.RID(), sub.Rev(), set, guard);
  if (!won) co_return won.error();
  if (!*won) co_return ErrFenceLost;
  // A failed re-read leaves the caller with a stale revision: its next save loses and it
  // re-reads the record then.
  auto fresh = co_await subOneOn(ctx, *conn, "rid = " + ravodb::Lit(sub.RID()));
  if (!fresh || !*fresh) co_return sub;
  co_return std::move(**fresh);
}

// Looks the record up by its key, so that an unknown name gives a clear error, and then deletes by
// rid, which limits the statement to the row found.
Task<void> Store::DeleteSub(const Ctx& ctx, std::string vhost, std::string topic, std::string name) {
  RAVO_CO_TRY_ASSIGN(auto s, co_await GetSub(ctx, vhost, topic, name));
  if (!s) co_return base::Error(Sprintf("no subscription %q on %s/%s", name, vhost, topic));
  co_return co_await c_->Exec(ctx, Sprintf("DELETE FROM r_m_subs WHERE rid = %s", ravodb::Lit(s->RID())));
}

}  // namespace ravo::store
