/*
 * Turns parsed SQL statements into SQLite calls on a connection whose transaction belongs to the
 * caller. A short-lived runner is built per call and picks the code for a statement by its type;
 * the Executor behind it keeps the byte count and the last table entry by reference, so both carry
 * over from one statement of a request to the next. A SELECT has two ways out, collected into a
 * result by Run or streamed by Start and then repeated Pump calls, and both are prepared by
 * OpenSelect. An error is returned with the work done so far still in the transaction, so undoing
 * it is left to the caller.
 */
#include "engine/storage/sqlite/executor.hpp"

#include "engine/storage/sqlite/catalog.hpp"

#include "base/encoding.hpp"

#include <charconv>
#include <cstdio>

namespace ravo::engine::storage::sqlite {
namespace {

using sql::ColType;

// A bound on the rows one request answers, all held in memory until they are sent.
constexpr std::size_t kMaxResultBytes = std::size_t{256} << 20;

// Runs the statements of one request, one at a time, on a connection whose transaction the
// caller owns.
}  // namespace

// State of one open SELECT between steps. types and columns run parallel to the statement's
// output, so index i means the same column in all three.
struct SelectCursor {
  std::vector<Bound> binds;  // before stmt: the statement goes first
  Stmt stmt;
  std::vector<ColType> types;
  std::vector<Column> columns;
  std::string table;
  // Rows counted so far; a streamed SELECT may span several Pump calls, and its closing tag is
  // made from this.
  std::size_t rows = 0;
};

namespace {

// Holds references to the Executor's state, so it must not outlive the Executor. Nothing of its
// own needs to survive a call.
class StatementRunner {
 public:
  StatementRunner(Conn& c, RunInfo& info, std::size_t& resultBytes, std::optional<TableInfo>& table)
      : c_(c), cat_(c), info_(info), resultBytes_(resultBytes), table_(table) {}

  std::optional<SqlError> Run(const sql::Statement& st, StatementResult& r) {
    // Overload resolution on Do chooses the handler. A statement type without an overload of its
    // own falls to the template at the end of the class.
    return std::visit([&](const auto& x) { return Do(x, r); }, st);
  }

 private:
  // A table's catalog entry, read once per request: the feed's SHOW SYNC and SELECT, or a
  // batch's INSERT and SHOW SYNC, name the same table in one transaction. What changes an
  // entry keeps it in step (an INSERT's seq) or drops it (CREATE, ALTER, DROP TABLE).
  std::optional<SqlError> Table(const std::string& name, const TableInfo*& out) {
    // One entry is kept, so naming another table replaces it. It is dropped before the load, which
    // leaves nothing stale behind when the load fails.
    if (!table_ || table_->name != name) {
      table_.reset();
      auto l = cat_.Load(name);
      if (auto* e = std::get_if<SqlError>(&l)) return *e;
      table_ = std::move(std::get<TableInfo>(l));
    }
    // The pointer leads into the kept entry: it holds only until table_ is reset or another table
    // is asked for.
    out = &*table_;
    return std::nullopt;
  }

  // ---- catalog statements ----

  std::optional<SqlError> Do(const sql::ShowDurability&, StatementResult& r) {
    auto d = cat_.Durability();
    if (auto* e = std::get_if<SqlError>(&d)) return *e;
    r.returnsRows = true;
    r.columns = {{"durability", TypeOid::Text}};
    r.rows.push_back({Cell(std::get<std::string>(d))});
    r.tag = "SHOW";
    return std::nullopt;
  }

  std::optional<SqlError> Do(const sql::ShowTables&, StatementResult& r) {
    std::optional<SqlError> err;
    auto s = c_.Prepare("SELECT name, kind, sync FROM _ravo_tables ORDER BY name", err);
    if (!s) return err;
    r.returnsRows = true;
    r.columns = {{"name", TypeOid::Text}, {"kind", TypeOid::Text}};
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      std::string kind = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
      // CREATE TABLE stores the kind as "rows" or "ts". A "ts" table is shown as "synced" or
      // "table" by its sync flag, while "rows" passes through unchanged.
      if (kind == "ts") kind = sqlite3_column_int64(s, 2) ? "synced" : "table";
      r.rows.push_back({Cell(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))), Cell(kind)});
    }
    if (rc != SQLITE_DONE) return FromSqlite(c_.raw(), rc);
    r.tag = "SHOW";
    return std::nullopt;
  }

  std::optional<SqlError> Do(const sql::ShowColumns& sc, StatementResult& r) {
    const TableInfo* found = nullptr;
    if (auto e = Table(sc.table, found)) return e;
    const auto& t = *found;
    r.returnsRows = true;
    r.columns = {{"name", TypeOid::Text}, {"type", TypeOid::Text}};
    for (const auto& c : t.cols) r.rows.push_back({Cell(c.name), Cell(sql::ColTypeName(c.type))});
    r.tag = "SHOW";
    return std::nullopt;
  }

  std::optional<SqlError> Do(const sql::ShowSync& ss, StatementResult& r) {
    const TableInfo* found = nullptr;
    if (auto e = Table(ss.table, found)) return e;
    const auto& t = *found;
    if (t.rows) {
      return SqlError{"42809", "table \"" + t.name +
                                   "\" is a rows table: it has no sync feed (follow its changes by r_rev)"};
    }
    r.returnsRows = true;
    r.columns = {{"enabled", TypeOid::Bool}, {"epoch", TypeOid::Int8}, {"seq", TypeOid::Int8},
                 {"watermark", TypeOid::Int8}};
    // Without sync the three counters are reported as 0, whatever the catalog holds for them.
    r.rows.push_back({Cell(t.sync ? "t" : "f"), Cell(std::to_string(t.sync ? t.epoch : 0)),
                      Cell(std::to_string(t.sync ? t.seq : 0)), Cell(std::to_string(t.sync ? t.horizon : 0))});
    r.tag = "SHOW";
    return std::nullopt;
  }




  std::optional<SqlError> Do(const sql::CreateTable& ct, StatementResult& r) {
    // The catalog is asked directly here, and the kept entry is dropped so that later statements
    // of the request load what this one leaves behind.
    table_.reset();
    auto l = cat_.Load(ct.name);
    if (std::holds_alternative<TableInfo>(l)) return SqlError{"42P07", "table \"" + ct.name + "\" already exists"};
    // Success here is the 42P01 error, which says the name is free. Any other error is a real
    // failure of the lookup and must not be taken for a free name.
    if (std::get<SqlError>(l).sqlstate != "42P01") return std::get<SqlError>(l);
    if (auto e = CheckUserColumns(ct.columns, {})) return e;
    if (ct.retentionDays) {
      if (auto e = CheckRetention(*ct.retentionDays)) return e;
    }
    std::int64_t epoch = 0;
    if (ct.sync) {
      auto ep = NewEpoch();
      if (auto* e = std::get_if<SqlError>(&ep)) return *e;
      epoch = std::get<std::int64_t>(ep);
    }
    std::string phys = Q("t_" + ct.name);
    // An INTEGER PRIMARY KEY is SQLite's rowid, filled in on insert when no value is given. The
    // INSERTs here give none, and reads use _pos for arrival order.
    std::string ddl = "CREATE TABLE " + phys + " (_pos INTEGER PRIMARY KEY";
    if (ct.rows) {
      ddl += ", rid TEXT NOT NULL, r_rev INTEGER NOT NULL, r_deleted INTEGER NOT NULL DEFAULT 0, _dts INTEGER";
    } else {
      ddl += ", entity TEXT, ts INTEGER NOT NULL, r_seq INTEGER, r_epoch INTEGER";
    }
    for (const auto& c : ct.columns) ddl += ", " + Q(c.name) + " " + SqliteType(c.type);
    // STRICT makes SQLite refuse a value that does not fit the declared column type instead of
    // storing it as it comes.
    ddl += ") STRICT;";
    if (ct.rows) {
      // rid must be unique, r_rev serves readers that follow changes, and the last index is
      // partial: it holds tombstones only, so live rows cost it nothing.
      ddl += "CREATE UNIQUE INDEX " + Q("i_" + ct.name + "_rid") + " ON " + phys + " (rid);";
      ddl += "CREATE INDEX " + Q("i_" + ct.name + "_rev") + " ON " + phys + " (r_rev);";
      ddl += "CREATE INDEX " + Q("i_" + ct.name + "_del") + " ON " + phys + " (_dts) WHERE r_deleted = 1;";
    } else {
      ddl += "CREATE INDEX " + Q("i_" + ct.name + "_seq") + " ON " + phys + " (r_seq);";
    }
    // The table and its indexes go down as one script. The catalog row follows in the same
    // transaction, so a rollback takes away both.
    if (auto e = c_.Exec(ddl.c_str())) return e;
    std::optional<SqlError> err;
    auto s = c_.Prepare(
        "INSERT INTO _ravo_tables (name, kind, cols, sync, epoch, seq, horizon, retention)"
        " VALUES (?1, ?2, ?3, ?4, ?5, 0, 0, ?6)",
        err);
    if (!s) return err;
    // SQLITE_STATIC makes SQLite keep the pointer instead of copying, so the encoded text needs a
    // named local that outlives the Step; a temporary would dangle.
    std::string cols = EncodeCols(ct.columns);
    sqlite3_bind_text(s, 1, ct.name.data(), static_cast<int>(ct.name.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 2, ct.rows ? "rows" : "ts", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 3, cols.data(), static_cast<int>(cols.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 4, ct.sync ? 1 : 0);
    sqlite3_bind_int64(s, 5, epoch);
    sqlite3_bind_int64(s, 6, ct.retentionDays.value_or(0));
    if (auto e = c_.Step(s)) return e;
    r.tag = "CREATE TABLE";
    return std::nullopt;
  }

  std::optional<SqlError> Do(const sql::AlterTable& at, StatementResult& r) {
    // As in CREATE TABLE, the kept entry goes first. The copy loaded here is private to this
    // statement, so changing it below does not touch the cache.
    table_.reset();
    auto l = cat_.Load(at.table);
    if (auto* e = std::get_if<SqlError>(&l)) return *e;
    auto& t = std::get<TableInfo>(l);
    std::optional<SqlError> err;
    switch (at.action) {
      case sql::AlterTable::Action::SetRetention: {
        if (t.rows) return SqlError{"42809", "table \"" + t.name + "\" is a rows table: it has no retention"};
        if (auto e = CheckRetention(at.retentionDays)) return e;
        auto s = c_.Prepare("UPDATE _ravo_tables SET retention = ?1 WHERE name = ?2", err);
        if (!s) return err;
        sqlite3_bind_int64(s, 1, at.retentionDays);
        sqlite3_bind_text(s, 2, t.name.data(), static_cast<int>(t.name.size()), SQLITE_STATIC);
        if (auto e = c_.Step(s)) return e;
        break;
      }
      case sql::AlterTable::Action::SetSync: {
        if (t.rows) {
          return SqlError{"42809", "table \"" + t.name + "\" is a rows table: it has no sync feed (follow it by r_rev)"};
        }
        // Asking for sync where it is already on succeeds without a write. A new epoch here would
        // restart the numbering under readers that already follow the table.
        if (t.sync) break;
        auto ep = NewEpoch();
        if (auto* e = std::get_if<SqlError>(&ep)) return *e;
        // Numbering starts over under the new epoch, so the next inserted row gets seq 1. Rows
        // inserted while sync was off keep their null r_seq and r_epoch.
        auto s = c_.Prepare("UPDATE _ravo_tables SET sync = 1, epoch = ?1, seq = 0, horizon = 0 WHERE name = ?2", err);
        if (!s) return err;
        sqlite3_bind_int64(s, 1, std::get<std::int64_t>(ep));
        sqlite3_bind_text(s, 2, t.name.data(), static_cast<int>(t.name.size()), SQLITE_STATIC);
        if (auto e = c_.Step(s)) return e;
        break;
      }
      case sql::AlterTable::Action::AddColumn: {
        // A reserved name is let through to CheckUserColumns, so that it is not reported as a
        // duplicate of a user's column.
        if (t.Find(at.column.name) && !ReservedColumn(at.column.name)) {
          return SqlError{"42701", "column \"" + at.column.name + "\" of table \"" + t.name + "\" already exists"};
        }
        if (auto e = CheckUserColumns({at.column}, t.user)) return e;
        std::string ddl = "ALTER TABLE " + Phys(t.name) + " ADD COLUMN " + Q(at.column.name) + " " + SqliteType(at.column.type);
        if (auto e = c_.Exec(ddl.c_str())) return e;
        // The catalog stores the whole column list as one value, so the new column is appended to
        // the loaded list and the list is encoded again. It comes after the DDL, and both stand or
        // fall with the transaction.
        t.user.push_back(at.column);
        std::string cols = EncodeCols(t.user);
        auto s = c_.Prepare("UPDATE _ravo_tables SET cols = ?1 WHERE name = ?2", err);
        if (!s) return err;
        sqlite3_bind_text(s, 1, cols.data(), static_cast<int>(cols.size()), SQLITE_STATIC);
        sqlite3_bind_text(s, 2, t.name.data(), static_cast<int>(t.name.size()), SQLITE_STATIC);
        if (auto e = c_.Step(s)) return e;
        break;
      }
    }
    r.tag = "ALTER TABLE";
    return std::nullopt;
  }

  std::optional<SqlError> Do(const sql::DropTable& dt, StatementResult& r) {
    table_.reset();
    // Loading first gives a missing table the catalog's error rather than SQLite's message about
    // the physical name.
    auto l = cat_.Load(dt.name);
    if (auto* e = std::get_if<SqlError>(&l)) return *e;
    // SQLite drops a table's indexes along with it, so only the table and its catalog row need
    // removing.
    std::string ddl = "DROP TABLE " + Q("t_" + dt.name);
    if (auto e = c_.Exec(ddl.c_str())) return e;
    std::optional<SqlError> err;
    auto s = c_.Prepare("DELETE FROM _ravo_tables WHERE name = ?1", err);
    if (!s) return err;
    sqlite3_bind_text(s, 1, dt.name.data(), static_cast<int>(dt.name.size()), SQLITE_STATIC);
    if (auto e = c_.Step(s)) return e;
    r.tag = "DROP TABLE";
    return std::nullopt;
  }

  // ---- data statements ----

  // Appends " WHERE ..." for the comparisons, binding from index `next`.
  std::optional<SqlError> BuildWhere(const TableInfo& t, const sql::Where& w, bool hideTombstones,
                                     std::string& text, std::vector<Bound>& binds) {
    bool first = true;
    for (const auto& c : w) {
      const ColInfo* col = t.Find(c.column);
      // Column names reach the text only after they are found in the table's entry, and values are
      // bound, so no part of a comparison is pasted in unchecked.
      if (!col) return SqlError{"42703", "no such column \"" + c.column + "\" in table \"" + t.name + "\""};
      Bound b;
      if (auto e = Convert(c.value, col->type, col->name, b)) return e;
      binds.push_back(std::move(b));
      text += first ? " WHERE " : " AND ";
      first = false;
      // The placeholder number is the size of binds after the push, so values the caller put there
      // earlier keep their numbers. With two SET values already in the list, the first comparison
      // becomes ?3.
      text += Q(col->name) + " " + sql::CmpOpText(c.op) + " ?" + std::to_string(binds.size());
    }
    // With no comparisons this must open the clause itself, giving " WHERE r_deleted = 0";
    // otherwise it joins with AND.
    if (hideTombstones) text += first ? " WHERE r_deleted = 0" : " AND r_deleted = 0";
    return std::nullopt;
  }




  // The collecting form: all rows are turned into text cells and kept in r until the statement is
  // done. Pump does the same conversion without keeping the rows.
  std::optional<SqlError> Do(const sql::Select& sel, StatementResult& r) {
    SelectCursor cur;
    if (auto e = OpenSelect(sel, cur)) return e;
    r.returnsRows = true;
    r.columns = cur.columns;
    int rc;
    while ((rc = sqlite3_step(cur.stmt)) == SQLITE_ROW) {
      if (auto e = CountRow(cur)) return e;
      Row row;
      row.reserve(cur.types.size());
      for (std::size_t i = 0; i < cur.types.size(); ++i) {
        int ci = static_cast<int>(i);
        // Null is tested first because SQLite's column readers turn it into 0 or an empty value,
        // which could not be told from real data afterwards.
        if (sqlite3_column_type(cur.stmt, ci) == SQLITE_NULL) {
          row.emplace_back(std::nullopt);
          continue;
        }
        switch (cur.types[i]) {
          case ColType::Int: row.emplace_back(std::to_string(sqlite3_column_int64(cur.stmt, ci))); break;
          case ColType::Bool: row.emplace_back(sqlite3_column_int64(cur.stmt, ci) ? "t" : "f"); break;
          case ColType::Text: {
            // The text is fetched before its length: the fetch may convert the value, and
            // sqlite3_column_bytes then gives the length of that form. The length also keeps
            // embedded zero bytes.
            const char* p = reinterpret_cast<const char*>(sqlite3_column_text(cur.stmt, ci));
            row.emplace_back(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(cur.stmt, ci))));
            break;
          }
          case ColType::Bytes: {
            // SQLite returns a null pointer for a blob of length zero, hence the empty string in
            // its place.
            const void* p = sqlite3_column_blob(cur.stmt, ci);
            std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(cur.stmt, ci));
            row.emplace_back(HexCell(std::string_view(static_cast<const char*>(p ? p : ""), n)));
            break;
          }
        }
      }
      // Each cell is charged 16 bytes on top of its content, so many nulls or short values count
      // too. A row of "42" and a null adds 18 + 16 = 34.
      for (const auto& cell : row) resultBytes_ += 16 + (cell ? cell->size() : 0);
      r.rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return FromSqlite(c_.raw(), rc);
    r.tag = "SELECT " + std::to_string(r.rows.size());
    return std::nullopt;
  }

 public:
  // Prepares a SELECT and binds its values; its rows are then stepped by the caller.
  std::optional<SqlError> OpenSelect(const sql::Select& sel, SelectCursor& cur) {
    const TableInfo* found = nullptr;
    if (auto e = Table(sel.table, found)) return e;
    const auto& t = *found;
    std::vector<const ColInfo*> out;
    // An empty column list stands for all columns, in the catalog's order.
    if (sel.columns.empty()) {
      for (const auto& c : t.cols) out.push_back(&c);
    } else {
      for (const auto& n : sel.columns) {
        const ColInfo* c = t.Find(n);
        if (!c) return SqlError{"42703", "no such column \"" + n + "\" in table \"" + t.name + "\""};
        out.push_back(c);
      }
    }
    if (auto e = CheckHorizon(t, sel.where)) return e;
    std::string text = "SELECT ";
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (i) text += ", ";
      text += Q(out[i]->name);
    }
    text += " FROM " + Phys(t.name);
    // Tombstones are hidden unless the WHERE names r_deleted or r_rev. A reader following r_rev
    // has to see them, or it would never learn that a row was deleted.
    bool hide = t.rows && !Names(sel.where, "r_deleted") && !Names(sel.where, "r_rev");
    // The values are bound without copies: they live in the cursor, as long as its rows.
    cur.stmt = Stmt();
    // A reused cursor may have had a statement pointing into these values, which is why the
    // statement is let go before the list is cleared.
    auto& binds = cur.binds;
    binds.clear();
    if (auto e = BuildWhere(t, sel.where, hide, text, binds)) return e;
    if (t.rows) {
      // A reader that filters on r_rev gets its rows in that order, so a page cut by LIMIT ends at
      // a revision the next page can start from. An UPDATE raises r_rev but leaves _pos, so
      // arrival order could skip changes.
      text += Names(sel.where, "r_rev") ? " ORDER BY r_rev" : " ORDER BY _pos";
    } else {
      text += Names(sel.where, "r_seq") ? " ORDER BY r_seq" : " ORDER BY _pos";
    }
    if (sel.limit) {
      // The limit is bound like the other values, so queries that differ only in page size share
      // one cached statement.
      binds.push_back(Bound::Int(*sel.limit));
      text += " LIMIT ?" + std::to_string(binds.size());
    }
    std::optional<SqlError> err;
    auto s = c_.Prepare(text, err);
    if (!s) return err;
    // Binding waits until the list is complete. A later push_back could move the values and leave
    // SQLite with pointers to their old places.
    for (std::size_t i = 0; i < binds.size(); ++i) Bind(s, static_cast<int>(i + 1), binds[i]);
    cur.stmt = std::move(s);
    cur.table = t.name;
    cur.rows = 0;
    cur.types.clear();
    cur.columns.clear();
    for (const auto* c : out) {
      cur.types.push_back(c->type);
      cur.columns.push_back({c->name, OidOf(c->type)});
    }
    return std::nullopt;
  }

  // Counts a row against the request's answer bound (before it is added).
  std::optional<SqlError> CountRow(SelectCursor& cur) {
    // The test covers the rows added before this one, so the total may pass the bound by one row.
    // Exactly 268435456 bytes still passes, and the next row after the bound is crossed is
    // refused.
    if (resultBytes_ > kMaxResultBytes) {
      return SqlError{"54000", "answer to the request exceeds " + std::to_string(kMaxResultBytes >> 20) +
                                   " MiB at SELECT on \"" + cur.table + "\": read in pages with LIMIT"};
    }
    ++cur.rows;
    return std::nullopt;
  }

  // For Pump, which works out the size of its rows itself; the sum is the same one that Do for
  // SELECT adds to.
  void AddBytes(std::size_t n) { resultBytes_ += n; }

 private:
  // Builds one INSERT text for the chosen columns plus those the engine fills, then binds and
  // steps it once per row. The counter is written back once, after the last row.
  std::optional<SqlError> Do(const sql::Insert& ins, StatementResult& r) {
    const TableInfo* found = nullptr;
    if (auto e = Table(ins.table, found)) return e;
    const auto& t = *found;
    std::vector<const ColInfo*> target;
    if (ins.columns.empty()) {
      for (const auto& c : t.cols) {
        // Without a column list the values go to the columns a client may write, in catalog order;
        // those assigned by the engine are left out.
        if (c.role != Role::Assigned) target.push_back(&c);
      }
    } else {
      for (const auto& n : ins.columns) {
        const ColInfo* c = t.Find(n);
        if (!c) return SqlError{"42703", "no such column \"" + n + "\" in table \"" + t.name + "\""};
        if (c->role == Role::Assigned) return SqlError{"428C9", "column \"" + n + "\" is assigned by the engine"};
        // Find yields a pointer into the table's entry, so comparing pointers is enough to notice
        // a column named twice.
        for (const auto* p : target) {
          if (p == c) return SqlError{"42701", "column \"" + n + "\" specified more than once"};
        }
        target.push_back(c);
      }
    }
    bool hasTs = false;
    for (const auto* c : target) hasTs = hasTs || c->name == "ts";
    std::string text = "INSERT INTO " + Phys(t.name) + " (";
    std::string vals;
    int n = 0;
    for (const auto* c : target) {
      text += (n ? ", " : "") + Q(c->name);
      vals += (n ? ", ?" : "?") + std::to_string(n + 1);
      ++n;
    }
    // The engine's own values are numbered after the client's. For columns a and b without ts in a
    // table that is not a rows table, extra is 2: r_seq is ?3, r_epoch ?4 and ts ?5.
    int extra = n;
    if (t.rows) {
      text += std::string(n ? ", " : "") + "rid, r_rev";
      vals += (n ? ", ?" : "?") + std::to_string(extra + 1) + ", ?" + std::to_string(extra + 2);
    } else {
      text += std::string(n ? ", " : "") + "r_seq, r_epoch";
      vals += (n ? ", ?" : "?") + std::to_string(extra + 1) + ", ?" + std::to_string(extra + 2);
      if (!hasTs) {
        text += ", ts";
        vals += ", ?" + std::to_string(extra + 3);
      }
    }
    text += ") VALUES (" + vals + ")";
    std::optional<SqlError> err;
    auto s = c_.Prepare(text, err);
    if (!s) return err;
    std::int64_t counter = 0;
    if (t.rows) {
      // The revision counter is one catalog value without a table name in its key, so the rows
      // tables of a database share it. A seq, in contrast, belongs to its table.
      auto rev = cat_.MetaInt("rev");
      if (auto* e = std::get_if<SqlError>(&rev)) return *e;
      counter = std::get<std::int64_t>(rev);
    } else {
      counter = t.seq;
    }
    // Read once, so rows of one INSERT that give no ts all get the same time.
    std::int64_t now = NowMs();
    // Kept outside the loop because the bound values must stay alive through Step. The next round
    // overwrites them only after Step has reset the statement.
    std::vector<Bound> row(target.size());
    for (const auto& values : ins.rows) {
      if (values.size() != target.size()) {
        return SqlError{"42601", values.size() > target.size() ? "INSERT has more expressions than target columns"
                                                               : "INSERT has fewer expressions than target columns"};
      }
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (auto e = Convert(values[i], target[i]->type, target[i]->name, row[i])) return e;
        // Checked here so that the client gets 23502 with the column's name instead of SQLite's
        // own constraint error.
        if (row[i].k == Bound::K::Null && target[i]->name == "ts") {
          return SqlError{"23502", "null value in column \"ts\" violates not-null constraint"};
        }
        Bind(s, static_cast<int>(i + 1), row[i]);
      }
      // The counter holds the last number given, so it goes up before use: from 7, three rows get
      // 8, 9 and 10, and 10 is saved.
      ++counter;
      char rid[17];
      if (t.rows) {
        // Sixteen hex digits and the closing zero fill the 17 characters. Counter 255 gives
        // 00000000000000ff, and the padding makes rids sort as their numbers do. The buffer lives
        // until after this row's Step, as SQLITE_STATIC needs.
        std::snprintf(rid, sizeof rid, "%016llx", static_cast<unsigned long long>(counter));
        sqlite3_bind_text(s, extra + 1, rid, 16, SQLITE_STATIC);
        sqlite3_bind_int64(s, extra + 2, counter);
      } else {
        if (t.sync) {
          sqlite3_bind_int64(s, extra + 1, counter);
          sqlite3_bind_int64(s, extra + 2, t.epoch);
        } else {
          // Without sync the row carries no feed position; the counter still moves in this loop
          // but is not saved.
          sqlite3_bind_null(s, extra + 1);
          sqlite3_bind_null(s, extra + 2);
        }
        if (!hasTs) sqlite3_bind_int64(s, extra + 3, now);
      }
      if (auto e = c_.Step(s)) return e;
    }
    // An INSERT that failed on some row has returned before this point, so its counter is not
    // stored. An empty row list leaves the counter alone too.
    if (!ins.rows.empty()) {
      if (t.rows) {
        if (auto e = cat_.SetMeta("rev", Bound::Int(counter))) return e;
      } else if (t.sync) {
        if (auto e = cat_.SaveSeq(t.name, counter)) return e;
        // The kept entry must follow the catalog: a second INSERT in the same request starts from
        // this seq and would otherwise hand out the same numbers again.
        table_->seq = counter;
        info_.wroteSynced = true;
      }
    }
    // PostgreSQL's tag has an object id before the row count; it is 0 here.
    r.tag = "INSERT 0 " + std::to_string(ins.rows.size());
    return std::nullopt;
  }

  // Positions of the live rows a WHERE selects, in arrival order (rows tables).
  std::optional<SqlError> Positions(const TableInfo& t, const sql::Where& w, std::vector<std::int64_t>& out) {
    // The positions are collected in full before Rewrite changes a row, so an update of a filtered
    // column cannot disturb the scan that selects the rows.
    std::string text = "SELECT _pos FROM " + Phys(t.name);
    std::vector<Bound> binds;
    // Tombstones are hidden here even when the WHERE names r_deleted or r_rev, so a deleted row is
    // not updated or deleted a second time.
    if (auto e = BuildWhere(t, w, true, text, binds)) return e;
    text += " ORDER BY _pos";
    std::optional<SqlError> err;
    auto s = c_.Prepare(text, err);
    if (!s) return err;
    for (std::size_t i = 0; i < binds.size(); ++i) Bind(s, static_cast<int>(i + 1), binds[i]);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) out.push_back(sqlite3_column_int64(s, 0));
    if (rc != SQLITE_DONE) return FromSqlite(c_.raw(), rc);
    return std::nullopt;
  }

  // Writes `assign` (prepared text "col = ?N, ...") plus a new revision to each position.
  std::optional<SqlError> Rewrite(const TableInfo& t, const std::vector<std::int64_t>& pos, const std::string& assign,
                                  const std::vector<Bound>& binds) {
    // When no row matches, no revision is used up.
    if (pos.empty()) return std::nullopt;
    auto rev = cat_.MetaInt("rev");
    if (auto* e = std::get_if<SqlError>(&rev)) return *e;
    std::int64_t counter = std::get<std::int64_t>(rev);
    std::size_t n = binds.size();
    // The assignments own ?1 to ?n and the two values added here follow. With n = 2 the text ends
    // in "r_rev = ?3 WHERE _pos = ?4".
    std::string text = "UPDATE " + Phys(t.name) + " SET " + assign + (assign.empty() ? "" : ", ") + "r_rev = ?" +
                       std::to_string(n + 1) + " WHERE _pos = ?" + std::to_string(n + 2);
    std::optional<SqlError> err;
    auto s = c_.Prepare(text, err);
    if (!s) return err;
    // The assigned values are bound once for all positions, since resetting a SQLite statement
    // keeps its bindings. Only the revision and the position change from row to row.
    for (std::size_t i = 0; i < n; ++i) Bind(s, static_cast<int>(i + 1), binds[i]);
    for (std::int64_t p : pos) {
      // Each row gets a revision of its own, so a reader can stop between two of them. From 40,
      // three positions get 41, 42 and 43, and 43 is saved.
      sqlite3_bind_int64(s, static_cast<int>(n + 1), ++counter);
      sqlite3_bind_int64(s, static_cast<int>(n + 2), p);
      if (auto e = c_.Step(s)) return e;
    }
    return cat_.SetMeta("rev", Bound::Int(counter));
  }

  std::optional<SqlError> Do(const sql::Update& up, StatementResult& r) {
    const TableInfo* found = nullptr;
    if (auto e = Table(up.table, found)) return e;
    const auto& t = *found;
    std::string assign;
    std::vector<Bound> binds;
    for (std::size_t i = 0; i < up.set.size(); ++i) {
      const auto& a = up.set[i];
      const ColInfo* c = t.Find(a.column);
      if (!c) return SqlError{"42703", "no such column \"" + a.column + "\" in table \"" + t.name + "\""};
      if (c->role == Role::Assigned) return SqlError{"428C9", "column \"" + a.column + "\" is assigned by the engine"};
      // Compared with the assignments before it only, which finds a repeated column at its second
      // mention.
      for (std::size_t j = 0; j < i; ++j) {
        if (up.set[j].column == a.column) return SqlError{"42601", "multiple assignments to same column \"" + a.column + "\""};
      }
      Bound b;
      if (auto e = Convert(a.value, c->type, c->name, b)) return e;
      if (b.k == Bound::K::Null && c->name == "ts") {
        return SqlError{"23502", "null value in column \"ts\" violates not-null constraint"};
      }
      binds.push_back(std::move(b));
      assign += (i ? ", " : "") + Q(c->name) + " = ?" + std::to_string(binds.size());
    }
    std::size_t changed = 0;
    if (t.rows) {
      std::vector<std::int64_t> pos;
      // The WHERE values go into a list of their own there, so binds still holds just the assigned
      // values when Rewrite numbers its placeholders after them.
      if (auto e = Positions(t, up.where, pos)) return e;
      if (auto e = Rewrite(t, pos, assign, binds)) return e;
      changed = pos.size();
    } else {
      std::string text = "UPDATE " + Phys(t.name) + " SET " + assign;
      // Here the comparisons share the list with the SET values: one assignment and one comparison
      // become ?1 and ?2.
      if (auto e = BuildWhere(t, up.where, false, text, binds)) return e;
      std::optional<SqlError> err;
      auto s = c_.Prepare(text, err);
      if (!s) return err;
      for (std::size_t i = 0; i < binds.size(); ++i) Bind(s, static_cast<int>(i + 1), binds[i]);
      if (auto e = c_.Step(s)) return e;
      // SQLite reports the rows changed by the last completed statement, so this has to be read
      // before anything else is run on the connection.
      changed = static_cast<std::size_t>(sqlite3_changes64(c_.raw()));
      if (changed && t.sync) info_.wroteSynced = true;
    }
    r.tag = "UPDATE " + std::to_string(changed);
    return std::nullopt;
  }

  std::optional<SqlError> Do(const sql::Delete& del, StatementResult& r) {
    const TableInfo* found = nullptr;
    if (auto e = Table(del.table, found)) return e;
    const auto& t = *found;
    std::size_t changed = 0;
    if (t.rows) {
      // A tombstone, so that a reader following r_rev learns of the deletion.
      std::vector<std::int64_t> pos;
      if (auto e = Positions(t, del.where, pos)) return e;
      // The time is bound, not written into the text, so that every DELETE of the table
      // shares one prepared statement.
      std::string assign = "r_deleted = 1, _dts = ?1";
      // The user's columns are emptied, so a tombstone keeps the row's identity and revision but
      // not its data.
      for (const auto& u : t.user) assign += ", " + Q(u.name) + " = NULL";
      // The time is the single assigned value, so in the finished text it is ?1, the revision ?2
      // and the position ?3.
      if (auto e = Rewrite(t, pos, assign, {Bound::Int(NowMs())})) return e;
      changed = pos.size();
    } else {
      // Tables of the other kind keep no tombstones: their rows are removed outright by one
      // statement.
      std::string text = "DELETE FROM " + Phys(t.name);
      std::vector<Bound> binds;
      if (auto e = BuildWhere(t, del.where, false, text, binds)) return e;
      std::optional<SqlError> err;
      auto s = c_.Prepare(text, err);
      if (!s) return err;
      for (std::size_t i = 0; i < binds.size(); ++i) Bind(s, static_cast<int>(i + 1), binds[i]);
      if (auto e = c_.Step(s)) return e;
      changed = static_cast<std::size_t>(sqlite3_changes64(c_.raw()));
      if (changed && t.sync) info_.wroteSynced = true;
    }
    r.tag = "DELETE " + std::to_string(changed);
    return std::nullopt;
  }

  // Engine-level statements never reach a database.
  template <class T>
  std::optional<SqlError> Do(const T&, StatementResult&) {
    // A non-template Do wins where one exists. A new statement type without its own handler
    // therefore still compiles and gets this error when it is run.
    return SqlError{"0A000", "statement not supported here"};
  }

  Conn& c_;
  Catalog cat_;
  RunInfo& info_;
  std::size_t& resultBytes_;  // over all SELECTs of the request
  std::optional<TableInfo>& table_;
};

}  // namespace

std::optional<SqlError> Executor::Run(const sql::Statement& st, StatementResult& r) {
  // The byte count and the table entry belong to the Executor, so using one Executor for a whole
  // request makes its SELECTs share one bound.
  return StatementRunner(c_, info_, resultBytes_, table_).Run(st, r);
}

Executor::Executor(Conn& c, RunInfo& info) : c_(c), info_(info) {}
// Defined here because destroying the cursor needs the full SelectCursor type, which this file
// defines.
Executor::~Executor() = default;

std::optional<SqlError> Executor::Start(const sql::Select& sel, AnswerSink& sink) {
  if (!cursor_) cursor_ = std::make_unique<SelectCursor>();
  // The previous statement is released before a new one is prepared, so repeating the same SELECT
  // finds its cached copy free.
  cursor_->stmt = Stmt();
  if (auto e = StatementRunner(c_, info_, resultBytes_, table_).OpenSelect(sel, *cursor_)) return e;
  open_ = true;
  // The columns are announced once the statement is ready and before any row, so an empty answer
  // has them too.
  sink.Columns(cursor_->columns);
  return std::nullopt;
}

// Returns without an error both when the sink is full and when the SELECT has ended. The caller
// tells them apart by Open: still open means Pump has to be called again.
std::optional<SqlError> Executor::Pump(AnswerSink& sink) {
  StatementRunner runner(c_, info_, resultBytes_, table_);
  auto& cur = *cursor_;
  std::size_t n = cur.types.size();
  // Sized before the loop because cells point into these strings, and a resize between filling and
  // sending could move them. The buffers only grow, while cells_ must match the column count
  // exactly, as the sink is given all of it.
  if (scratch_.size() < n) scratch_.resize(n);
  cells_.resize(n);
  // Fullness is tested before the step, not after it: a row taken from SQLite is gone from the
  // cursor, so stopping with one in hand would lose it.
  while (!sink.Full()) {
    int rc = sqlite3_step(cur.stmt);
    if (rc == SQLITE_DONE) {
      open_ = false;
      // Released at once rather than with the cursor, which lets the connection's cache lend the
      // statement out again.
      cur.stmt = Stmt();
      sink.Complete("SELECT " + std::to_string(cur.rows));
      return std::nullopt;
    }
    if (rc != SQLITE_ROW) {
      open_ = false;
      // The error is built before the statement is released, because releasing resets it and that
      // could change what the connection reports.
      auto e = FromSqlite(c_.raw(), rc);
      cur.stmt = Stmt();
      return e;
    }
    if (auto e = runner.CountRow(cur)) {
      open_ = false;
      cur.stmt = Stmt();
      return e;
    }
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
      int ci = static_cast<int>(i);
      OutCell& cell = cells_[i];
      // The cells are reused from row to row, so a flag left by an earlier row or SELECT must be
      // cleared.
      cell.bytea = false;
      if (sqlite3_column_type(cur.stmt, ci) == SQLITE_NULL) {
        cell.v.reset();
        bytes += 16;
        continue;
      }
      switch (cur.types[i]) {
        case ColType::Int: {
          // Every column has its own buffer, because the cells are views that are read together
          // once the row is full. With one shared buffer, a second integer would overwrite the
          // first.
          std::string& buf = scratch_[i];
          // The longest value, -9223372036854775808, takes 20 characters.
          char num[24];
          auto [end, ec] = std::to_chars(num, num + sizeof num, static_cast<std::int64_t>(sqlite3_column_int64(cur.stmt, ci)));
          (void)ec;  // 24 characters hold any 64-bit integer
          buf.assign(num, static_cast<std::size_t>(end - num));
          cell.v = std::string_view(buf);
          break;
        }
        case ColType::Bool:
          cell.v = sqlite3_column_int64(cur.stmt, ci) ? std::string_view("t") : std::string_view("f");
          break;
        case ColType::Text: {
          const char* p = reinterpret_cast<const char*>(sqlite3_column_text(cur.stmt, ci));
          // A view into SQLite's memory, good until the next step; the sink gets the row before
          // that.
          cell.v = std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(cur.stmt, ci)));
          break;
        }
        case ColType::Bytes: {
          // The sink writes the hex form straight into its message: the blob stays SQLite's
          // until the next step, after the sink has taken the row.
          const void* p = sqlite3_column_blob(cur.stmt, ci);
          std::size_t len = static_cast<std::size_t>(sqlite3_column_bytes(cur.stmt, ci));
          cell.v = std::string_view(p ? static_cast<const char*>(p) : "", len);
          // Tells the sink that the view holds raw bytes which still need the hex form.
          cell.bytea = true;
          break;
        }
      }
      // A blob is charged at its hex size, two characters of prefix and two per byte. Three bytes
      // count as 16 + 2 + 6 = 24.
      bytes += 16 + (cell.bytea ? 2 + 2 * cell.v->size() : cell.v->size());
    }
    // Added after the bound was tested for this row, so it is the next row that can be refused
    // because of it.
    runner.AddBytes(bytes);
    sink.RowCells(cells_);
  }
  // The sink is full: the cursor stays open on its last row, and the next Pump steps on from
  // there.
  return std::nullopt;
}

}  // namespace ravo::engine::storage::sqlite
