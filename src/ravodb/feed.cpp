// Synced inserts, guarded updates, change feeds, notifications and listings.
#include "ravodb/conn.hpp"

#include "ravodb/session.hpp"

#include "base/async.hpp"
#include "base/format.hpp"

namespace ravo::ravodb {

namespace {

// Reads a SHOW SYNC row: enabled, epoch, seq, watermark.
bool readSync(const ResultSet& rs, SyncStatus& out) {
  // Needs exactly one row with at least four cells; further cells are ignored. On false, out is
  // left untouched.
  if (rs.Rows.size() != 1 || rs.Rows[0].size() < 4) return false;
  const auto& row = rs.Rows[0];
  out.Enabled = AsBool(row[0]);
  out.Epoch = AsInt64(row[1]);
  out.Seq = AsInt64(row[2]);
  out.Watermark = AsInt64(row[3]);
  return true;
}

// Builds "name = literal" pairs joined by sep, so one helper serves both the SET list (", ") and
// the guard conditions (" AND "): a=1, b=2 gives "a = 1, b = 2" or "a = 1 AND b = 2". On an
// invalid name sb keeps the text added so far, so callers must drop it and return the error.
base::Result<void> appendAssignments(std::string& sb, const std::map<std::string, Cell>& cols, std::string_view sep) {
  bool first = true;
  // std::map orders by byte value, the order the statement text needs.
  for (const auto& [name, val] : cols) {
    // Names go into the statement bare, not as literals, so each is checked before it is appended.
    RAVO_TRY(ValidIdent("column", name));
    if (!first) sb += sep;
    first = false;
    sb += name;
    sb += " = ";
    sb += Literal(val);
  }
  return base::Ok();
}

}  // namespace

asio::awaitable<base::Result<void>> Conn::ExecInsert(const base::Ctx& ctx, const Insert& b) {
  // An empty batch fails here, before anything is sent.
  RAVO_CO_TRY_ASSIGN(auto sql, b.SQL());
  co_return co_await Exec(ctx, std::move(sql));
}

asio::awaitable<base::Result<SyncStatus>> Conn::Sync(const base::Ctx& ctx, std::string table) {
  RAVO_CO_TRY(ValidIdent("table", table));
  auto r = co_await query(ctx, "SHOW SYNC FROM " + table);
  // Classifying here is what lets OpenFeed recognise a rows table by ErrRowsFeed.
  if (!r) co_return classify(r.error());
  SyncStatus st;
  if (!readSync(*r, st)) co_return base::Errorf("ravodb: bad SHOW SYNC answer for %q", table);
  co_return st;
}

asio::awaitable<base::Result<SyncStatus>> Conn::InsertSynced(const base::Ctx& ctx, Insert b) {
  // TakeText does not check for rows as SQL() does, so an empty batch has to be stopped here.
  if (b.Rows() == 0) co_return base::Error("ravodb: empty insert batch");
  // A batch may run to megabytes: its text becomes the request text as it is, the status
  // query appended.
  static constexpr std::string_view kShow = "; SHOW SYNC FROM ";
  const std::string table = b.Table();
  std::string text = std::move(b).TakeText();
  // One reservation for both appends, so a large text is moved at most once more.
  text.reserve(text.size() + kShow.size() + table.size());
  text += kShow;
  text += table;
  auto r = co_await multiOf(ctx, std::move(text), 2);
  if (!r) co_return classify(r.error());
  SyncStatus st;
  // Results follow statement order: 0 is the INSERT, 1 the SHOW SYNC.
  if (!readSync((*r)[1], st)) co_return base::Error("ravodb: bad SHOW SYNC answer after insert");
  co_return st;
}

// Compare-and-set in one statement: the row changes only if it still has revision rev and meets
// the guard. A lost race is not an error but false, since the UPDATE then matches no row. Invalid
// names and an empty set fail before anything is sent.
asio::awaitable<base::Result<bool>> Conn::UpdateCASGuarded(const base::Ctx& ctx, std::string table, std::string rid,
                                                           std::int64_t rev, const std::map<std::string, Cell>& set,
                                                           const std::map<std::string, Cell>& guard) {
  RAVO_CO_TRY(ValidIdent("table", table));
  if (set.empty()) co_return base::Error("ravodb: UpdateCAS with empty SET");
  std::string sb = "UPDATE " + table + " SET ";
  RAVO_CO_TRY(appendAssignments(sb, set, ", "));
  sb += " WHERE rid = " + Lit(rid) + " AND r_rev = " + Literal(Cell(rev));
  if (!guard.empty()) {
    sb += " AND ";
    RAVO_CO_TRY(appendAssignments(sb, guard, " AND "));
  }
  auto r = co_await multi(ctx, std::move(sb));
  if (!r) co_return classify(r.error());
  if (r->size() != 1) co_return base::Errorf("ravodb: UpdateCAS answered %d results", r->size());
  std::string_view tag = (*r)[0].Tag;
  while (!tag.empty() && std::isspace(static_cast<unsigned char>(tag.back()))) tag.remove_suffix(1);
  while (!tag.empty() && std::isspace(static_cast<unsigned char>(tag.front()))) tag.remove_prefix(1);
  // The command tag carries the row count: "UPDATE 1" means the row was changed, "UPDATE 0" that
  // rid, rev or guard did not match.
  co_return tag == "UPDATE 1";
}

asio::awaitable<base::Result<bool>> Conn::UpdateCAS(const base::Ctx& ctx, std::string table, std::string rid,
                                                    std::int64_t rev, const std::map<std::string, Cell>& set) {
  co_return co_await UpdateCASGuarded(ctx, std::move(table), std::move(rid), rev, set);
}

// Opens a feed positioned after cursor. The answer to Sync picks the mode: "ts" for a table with
// sync on, "rows" when the engine answers with ErrRowsFeed; any other error ends the call. In rows
// mode the epoch is stored but plays no part in the query.
asio::awaitable<base::Result<Feed>> Conn::OpenFeed(const base::Ctx& ctx, std::string table, std::int64_t epoch,
                                                   std::int64_t cursor, std::vector<std::string> columns) {
  RAVO_CO_TRY(ValidIdent("table", table));
  Feed f;
  f.Table = table;
  f.Epoch = epoch;
  f.cursor_ = cursor;
  // The feed shares ownership of the connection, because Next and NextSynced use it after this
  // call has returned.
  f.conn_ = shared_from_this();

  auto st = co_await Sync(ctx, table);
  if (!st) {
    if (!st.error().Is(ErrRowsFeed)) co_return st.error();
    f.Mode = "rows";
  } else {
    if (!st->Enabled) co_return base::Errorf("ravodb: %q has sync off — ALTER TABLE %s SET SYNC first", table, table);
    f.Mode = "ts";
    // Epoch 0 means the caller holds none and takes the table's current one. With the table at
    // epoch 4, a caller passing 0 gets 4, while one passing 3 is refused, as its cursor counts
    // within another epoch.
    if (epoch != 0 && epoch != st->Epoch) {
      co_return base::Errorf("ravodb: %q sync epoch is %d, cursor holds %d: %w", table, st->Epoch, epoch,
                             ErrResyncInFull);
    }
    f.Epoch = st->Epoch;
  }

  if (columns.empty()) {
    RAVO_CO_TRY_ASSIGN(columns, co_await Columns(ctx, table));
  }
  for (const auto& c : columns) RAVO_CO_TRY(ValidIdent("column", c));
  f.Columns = columns;

  // The revision column must stay last in both lists: take reads the new cursor from the last
  // cell. For columns a and b the lists are entity, ts, a, b, r_seq and rid, a, b, r_deleted,
  // r_rev, so width_ is 5 in either mode.
  std::vector<std::string> sel;
  if (f.Mode == "ts") {
    sel = {"entity", "ts"};
    sel.insert(sel.end(), columns.begin(), columns.end());
    sel.push_back("r_seq");
  } else {
    sel = {"rid"};
    sel.insert(sel.end(), columns.begin(), columns.end());
    sel.push_back("r_deleted");
    sel.push_back("r_rev");
  }
  for (std::size_t i = 0; i < sel.size(); ++i) {
    if (i > 0) f.sel_ += ", ";
    f.sel_ += sel[i];
  }
  f.width_ = sel.size();
  co_return f;
}

std::string Feed::selectText(int limit) const {
  // Zero or a negative limit means the default page of 500 rows.
  if (limit <= 0) limit = 500;
  if (Mode == "ts") {
    return base::Sprintf("SELECT %s FROM %s WHERE r_epoch = %d AND r_seq > %d LIMIT %d", sel_, Table, Epoch, cursor_,
                         limit);
  }
  return base::Sprintf("SELECT %s FROM %s WHERE r_rev > %d LIMIT %d", sel_, Table, cursor_, limit);
}

// Checks the width of the whole page before moving the cursor, so a malformed answer leaves the
// feed where it was. An empty page keeps the cursor too. Taking the last row's value relies on
// rows arriving in rising revision order.
base::Result<void> Feed::take(const std::vector<Cells>& rows) {
  for (const auto& row : rows) {
    if (row.size() != width_) return base::Errorf("ravodb: feed row has %d cells, want %d", row.size(), width_);
  }
  if (!rows.empty()) cursor_ = AsInt64(rows.back().back());
  return base::Ok();
}

// The cursor moves only after a good answer, so after a failed query the next call asks from the
// same position.
asio::awaitable<base::Result<std::vector<Cells>>> Feed::Next(const base::Ctx& ctx, int limit) {
  auto r = co_await conn_->query(ctx, selectText(limit));
  if (!r) co_return classify(r.error());
  RAVO_CO_TRY(take(r->Rows));
  co_return std::move(r->Rows);
}

asio::awaitable<base::Result<std::vector<Cells>>> Feed::NextSynced(const base::Ctx& ctx, int limit,
                                                                   SyncStatus& status) {
  if (Mode != "ts") co_return base::Error("ravodb: NextSynced needs a synced table feed");
  // Both statements travel in one request, the status first, so result 0 is the status and result
  // 1 the rows.
  std::string text = "SHOW SYNC FROM " + Table + "; " + selectText(limit);
  auto r = co_await conn_->multiOf(ctx, std::move(text), 2, true);
  if (!r) co_return classify(r.error());
  // status is filled before the rows are checked, so it may be updated even when the call then
  // fails on a row.
  if (!readSync((*r)[0], status)) co_return base::Errorf("ravodb: bad SHOW SYNC answer for %q", Table);
  auto& rows = (*r)[1].Rows;
  RAVO_CO_TRY(take(rows));
  co_return std::move(rows);
}

asio::awaitable<base::Result<void>> Conn::Listen(const base::Ctx& ctx, std::string channel) {
  RAVO_CO_TRY(ValidIdent("channel", channel));
  co_return co_await Exec(ctx, "LISTEN " + channel);
}

// Polls without waiting. The pending count collapses into one answer: three notifications give a
// single true, and the next call gives false unless more have come in.
base::Result<bool> Conn::TakeNotifications() {
  auto s = pg_;
  if (!s || !s->alive()) return base::Error("ravodb: WaitNotification needs a live connection");
  // Notifications that came in with an earlier answer, or sit unread in the socket, count.
  if (s->notifies == 0) {
    if (PQconsumeInput(s->pg) == 0) {
      // The message is taken before close, which frees the libpq connection holding it.
      base::Error e(PQerrorMessage(s->pg));
      s->close();
      return e.Wrap("ravodb: wait for notification");
    }
    s->drainNotifies();
  }
  const bool any = s->notifies != 0;
  s->notifies = 0;
  return any;
}

asio::awaitable<base::Result<bool>> Conn::WaitNotification(const base::Ctx& ctx, base::Clock::duration d) {
  // self and s keep the connection and its session alive while the coroutine is suspended.
  auto self = shared_from_this();
  auto s = pg_;
  if (!s || !s->alive()) co_return base::Error("ravodb: WaitNotification needs a live connection");
  // Tested before taking notifications, so an ended context leaves pending ones counted for a
  // later call.
  if (auto e = ctx.Err()) co_return *e;
  RAVO_CO_TRY_ASSIGN(const bool had, TakeNotifications());
  if (had) co_return true;
  auto r = co_await s->awaitNotify(ctx.WithTimeout(d));
  if (!r) {
    // Two deadlines can end the wait. If d ran out while the caller's own context still stands,
    // the channel was merely quiet, which is false; if the caller's context has ended, that is an
    // error.
    if (r.error().Is(base::ErrDeadlineExceeded) && !ctx.Err()) co_return false;
    co_return r.error();
  }
  // awaitNotify leaves the count as it is; without this reset the next call would report the same
  // notifications again.
  s->notifies = 0;
  co_return true;
}

asio::awaitable<base::Result<std::vector<std::string>>> Conn::names(const base::Ctx& ctx, std::string sql,
                                                                    bool userColumnsOnly) {
  auto r = co_await query(ctx, std::move(sql));
  if (!r) co_return classify(r.error());
  std::vector<std::string> out;
  for (const auto& row : r->Rows) {
    if (row.empty()) continue;
    const auto* name = std::get_if<std::string>(&row[0]);
    if (name == nullptr || name->empty()) continue;
    // rfind at position 0 is a prefix test: "r_seq" and "_x" are dropped, "rate" is kept. OpenFeed
    // adds the engine's own columns itself, so listing them here would select them twice.
    if (userColumnsOnly && (*name == "entity" || *name == "ts" || *name == "rid" || name->rfind("r_", 0) == 0 ||
                            name->rfind("_", 0) == 0)) {
      continue;
    }
    out.push_back(*name);
  }
  co_return out;
}

asio::awaitable<base::Result<std::vector<std::string>>> Conn::Tables(const base::Ctx& ctx) {
  co_return co_await names(ctx, "SHOW TABLES", false);
}

asio::awaitable<base::Result<std::vector<std::string>>> Conn::Databases(const base::Ctx& ctx) {
  co_return co_await names(ctx, "SHOW DATABASES", false);
}

asio::awaitable<base::Result<std::vector<std::string>>> Conn::Columns(const base::Ctx& ctx, std::string table) {
  RAVO_CO_TRY(ValidIdent("table", table));
  co_return co_await names(ctx, "SHOW COLUMNS FROM " + table, true);
}

}  // namespace ravo::ravodb
