#include "engine/storage/postgres/storage.hpp"

#include "engine/sql/parser.hpp"
#include "engine/storage/postgres/pg.hpp"
#include "engine/storage/tables.hpp"
#include "engine/storage/values.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>
#include <unordered_map>

namespace ravo::engine::storage::postgres {
namespace {

using sql::ColType;

constexpr const char* kChannel = "ravo_r_data";
// Not a SQLSTATE PostgreSQL sends: a fused insert failed, perhaps on a table changed since
// its shape was kept; the batch is run again without it.
constexpr const char* kStaleShape = "stale";
constexpr std::size_t kMaxResultBytes = std::size_t{256} << 20;
constexpr int kSweepChunk = 1000;
// PostgreSQL takes at most 65535 parameters per statement.
constexpr std::size_t kMaxParams = 60000;

std::string SchemaOf(std::int64_t id) { return "ravo_d" + std::to_string(id); }
// The advisory lock that orders a DROP DATABASE with the requests on that database: shared
// by every request, exclusive for the drop. Negative, so that it never meets the positive
// key that serialises start-up.
std::int64_t DropLockKey(std::int64_t id) { return -1 - id; }

const char* PgType(ColType t) {
  switch (t) {
    case ColType::Int: return "bigint";
    case ColType::Bytes: return "bytea";
    case ColType::Bool: return "boolean";
    case ColType::Text: return "text";
  }
  return "text";
}

// A table as the catalog of its database holds it, with the id its physical name derives
// from ("t<id>"); user columns are stored as "c<k>", k their position in the definition, so
// no name a user chose ever appears in PostgreSQL (and none is cut at PostgreSQL's 63 bytes).
struct PgTable {
  TableInfo t;
  std::int64_t id = 0;
};

std::string PhysCol(const PgTable& pt, const ColInfo& c) {
  if (c.role != Role::User) return c.name;
  for (std::size_t i = 0; i < pt.t.user.size(); ++i) {
    if (pt.t.user[i].name == c.name) return "c" + std::to_string(i);
  }
  return c.name;
}

const char* kLoadCols = "id, kind, cols, sync, epoch, seq, horizon, retention";

PgTable FromRow(const std::string& name, const PgResult& r) {
  PgTable pt;
  pt.id = r.i64(0, 0);
  pt.t.name = name;
  pt.t.rows = r.get(0, 1) == "rows";
  pt.t.user = DecodeCols(r.get(0, 2));
  pt.t.sync = r.get(0, 3) == "t";
  pt.t.epoch = r.i64(0, 4);
  pt.t.seq = r.i64(0, 5);
  pt.t.horizon = r.i64(0, 6);
  pt.t.retention = r.i64(0, 7);
  BuildCols(pt.t);
  return pt;
}

// What an insert needs to know of a table, kept per database between requests. The fused
// insert names the id, column list and sync flag it was built for, so a table altered,
// dropped or made again since (through this ravo-db or another) matches no catalog row and
// the insert lands nothing; the request then takes the long way, which reloads.
struct InsertShape {
  PgTable pt;
  std::string cols;  // the catalog's encoded column list
};

class ShapeCache {
 public:
  std::optional<InsertShape> Get(const std::string& name) {
    std::lock_guard lk(mu_);
    auto it = m_.find(name);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  void Put(const std::string& name, InsertShape s) {
    std::lock_guard lk(mu_);
    if (m_.size() >= 1024) m_.clear();
    m_[name] = std::move(s);
  }
  void Erase(const std::string& name) {
    std::lock_guard lk(mu_);
    m_.erase(name);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, InsertShape> m_;
};

// One fused insert, built: its text, its parameters and the cells they point into.
struct FusedPlan {
  std::string text;
  Params params;
  std::vector<Bound> cells;
  std::int64_t rows = 0;
  bool sync = false;
};

// The statements of one request, inside the transaction the caller owns.
class Runner {
 public:
  Runner(Conn& c, std::int64_t dbId, RunInfo& info, std::size_t& resultBytes, ShapeCache* shapes = nullptr)
      : c_(c), dbId_(dbId), schema_(Q(SchemaOf(dbId))), info_(info), resultBytes_(resultBytes), shapes_(shapes) {}

  std::optional<SqlError> Run(const sql::Statement& st, StatementResult& r) {
    return std::visit([&](const auto& x) { return Do(x, r); }, st);
  }

 private:
  std::string Phys(const PgTable& pt) const { return schema_ + "." + Q("t" + std::to_string(pt.id)); }

  std::variant<PgTable, SqlError> Load(const std::string& name, bool lock = false) {
    Params p;
    p.Text(name);
    PgResult r;
    std::string text = std::string("SELECT ") + kLoadCols + " FROM " + schema_ + ".tables WHERE name = $1" +
                       (lock ? " FOR UPDATE" : "");
    if (auto e = c_.Exec(text, p, r)) return *e;
    if (r.rows() == 0) return NoSuchTable(name);
    return FromRow(name, r);
  }

  std::optional<SqlError> Do(const sql::ShowDurability&, StatementResult& r) {
    Params p;
    p.Int8(dbId_);
    PgResult res;
    if (auto e = c_.Exec("SELECT durability FROM ravo_catalog.databases WHERE id = $1", p, res)) return e;
    r.returnsRows = true;
    r.columns = {{"durability", TypeOid::Text}};
    r.rows.push_back({Cell(res.rows() ? std::string(res.get(0, 0)) : std::string("strict"))});
    r.tag = "SHOW";
    return std::nullopt;
  }

  std::optional<SqlError> Do(const sql::ShowTables&, StatementResult& r) {
    PgResult res;
    if (auto e = c_.Exec("SELECT name, kind, sync FROM " + schema_ + ".tables ORDER BY name COLLATE \"C\"", res)) return e;
    r.returnsRows = true;
    r.columns = {{"name", TypeOid::Text}, {"kind", TypeOid::Text}};
    for (int i = 0; i < res.rows(); ++i) {
      std::string kind(res.get(i, 1));
      if (kind == "ts") kind = res.get(i, 2) == "t" ? "synced" : "table";
      r.rows.push_back({Cell(std::string(res.get(i, 0))), Cell(kind)});
    }
    r.tag = "SHOW";
    return std::nullopt;
  }

  std::optional<SqlError> Do(const sql::ShowColumns& sc, StatementResult& r) {
    auto l = Load(sc.table);
    if (auto* e = std::get_if<SqlError>(&l)) return *e;
    const auto& t = std::get<PgTable>(l).t;
    r.returnsRows = true;
    r.columns = {{"name", TypeOid::Text}, {"type", TypeOid::Text}};
    for (const auto& c : t.cols) r.rows.push_back({Cell(c.name), Cell(sql::ColTypeName(c.type))});
    r.tag = "SHOW";
    return std::nullopt;
  }

  std::optional<SqlError> Do(const sql::ShowSync& ss, StatementResult& r) {
    auto l = Load(ss.table);
    if (auto* e = std::get_if<SqlError>(&l)) return *e;
    const auto& t = std::get<PgTable>(l).t;
    if (t.rows) {
      return SqlError{"42809", "table \"" + t.name +
                                   "\" is a rows table: it has no sync feed (follow its changes by r_rev)"};
    }
    r.returnsRows = true;
    r.columns = {{"enabled", TypeOid::Bool}, {"epoch", TypeOid::Int8}, {"seq", TypeOid::Int8},
                 {"watermark", TypeOid::Int8}};
    r.rows.push_back({Cell(t.sync ? "t" : "f"), Cell(std::to_string(t.sync ? t.epoch : 0)),
                      Cell(std::to_string(t.sync ? t.seq : 0)), Cell(std::to_string(t.sync ? t.horizon : 0))});
    r.tag = "SHOW";
    return std::nullopt;
  }

  std::optional<SqlError> Do(const sql::CreateTable& ct, StatementResult& r) {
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
    Params p;
    p.Text(ct.name);
    p.Text(ct.rows ? "rows" : "ts");
    p.OwnedText(EncodeCols(ct.columns));
    p.Bool(ct.sync);
    p.Int8(epoch);
    p.Int8(ct.retentionDays.value_or(0));
    PgResult res;
    // A concurrent CREATE of the same name (from this or another ravo-db) waits on the
    // catalog's key and then finds it taken.
    if (auto e = c_.Exec("INSERT INTO " + schema_ +
                             ".tables (name, kind, cols, sync, epoch, seq, horizon, retention)"
                             " VALUES ($1, $2, $3, $4, $5, 0, 0, $6) ON CONFLICT (name) DO NOTHING RETURNING id",
                         p, res)) {
      return e;
    }
    if (res.rows() == 0) return SqlError{"42P07", "table \"" + ct.name + "\" already exists"};
    PgTable pt;
    pt.id = res.i64(0, 0);
    std::string phys = Phys(pt);
    std::string tid = "t" + std::to_string(pt.id);
    std::string ddl = "CREATE TABLE " + phys + " (_pos bigserial PRIMARY KEY";
    if (ct.rows) {
      ddl += ", rid text NOT NULL, r_rev bigint NOT NULL, r_deleted boolean NOT NULL DEFAULT false, _dts bigint";
    } else {
      ddl += ", entity text, ts bigint NOT NULL, r_seq bigint, r_epoch bigint";
    }
    for (std::size_t i = 0; i < ct.columns.size(); ++i) {
      ddl += ", " + Q("c" + std::to_string(i)) + " " + PgType(ct.columns[i].type);
    }
    ddl += ");";
    if (ct.rows) {
      ddl += "CREATE UNIQUE INDEX ON " + phys + " (rid);";
      ddl += "CREATE INDEX ON " + phys + " (r_rev);";
      ddl += "CREATE INDEX ON " + phys + " (_dts) WHERE r_deleted;";
    } else {
      ddl += "CREATE INDEX ON " + phys + " (r_seq);";
    }
    if (auto e = c_.Simple(ddl.c_str())) return e;
    r.tag = "CREATE TABLE";
    return std::nullopt;
  }

  std::optional<SqlError> Do(const sql::AlterTable& at, StatementResult& r) {
    auto l = Load(at.table, true);
    if (auto* e = std::get_if<SqlError>(&l)) return *e;
    auto& pt = std::get<PgTable>(l);
    auto& t = pt.t;
    Params p;
    PgResult res;
    switch (at.action) {
      case sql::AlterTable::Action::SetRetention: {
        if (t.rows) return SqlError{"42809", "table \"" + t.name + "\" is a rows table: it has no retention"};
        if (auto e = CheckRetention(at.retentionDays)) return e;
        p.Int8(at.retentionDays);
        p.Text(t.name);
        if (auto e = c_.Exec("UPDATE " + schema_ + ".tables SET retention = $1 WHERE name = $2", p, res)) return e;
        break;
      }
      case sql::AlterTable::Action::SetSync: {
        if (t.rows) {
          return SqlError{"42809", "table \"" + t.name + "\" is a rows table: it has no sync feed (follow it by r_rev)"};
        }
        if (t.sync) break;
        auto ep = NewEpoch();
        if (auto* e = std::get_if<SqlError>(&ep)) return *e;
        p.Int8(std::get<std::int64_t>(ep));
        p.Text(t.name);
        if (auto e = c_.Exec("UPDATE " + schema_ + ".tables SET sync = true, epoch = $1, seq = 0, horizon = 0 WHERE name = $2",
                             p, res)) {
          return e;
        }
        break;
      }
      case sql::AlterTable::Action::AddColumn: {
        if (t.Find(at.column.name) && !ReservedColumn(at.column.name)) {
          return SqlError{"42701", "column \"" + at.column.name + "\" of table \"" + t.name + "\" already exists"};
        }
        if (auto e = CheckUserColumns({at.column}, t.user)) return e;
        std::string ddl = "ALTER TABLE " + Phys(pt) + " ADD COLUMN " + Q("c" + std::to_string(t.user.size())) + " " +
                          PgType(at.column.type);
        if (auto e = c_.Simple(ddl.c_str())) return e;
        t.user.push_back(at.column);
        p.OwnedText(EncodeCols(t.user));
        p.Text(t.name);
        if (auto e = c_.Exec("UPDATE " + schema_ + ".tables SET cols = $1 WHERE name = $2", p, res)) return e;
        break;
      }
    }
    r.tag = "ALTER TABLE";
    return std::nullopt;
  }

  std::optional<SqlError> Do(const sql::DropTable& dt, StatementResult& r) {
    Params p;
    p.Text(dt.name);
    PgResult res;
    if (auto e = c_.Exec("DELETE FROM " + schema_ + ".tables WHERE name = $1 RETURNING id", p, res)) return e;
    if (res.rows() == 0) return NoSuchTable(dt.name);
    PgTable pt;
    pt.id = res.i64(0, 0);
    std::string ddl = "DROP TABLE " + Phys(pt);
    if (auto e = c_.Simple(ddl.c_str())) return e;
    r.tag = "DROP TABLE";
    return std::nullopt;
  }

  // Appends " WHERE ..." with every value as a parameter.
  std::optional<SqlError> BuildWhere(const PgTable& pt, const sql::Where& w, bool hideTombstones, std::string& text,
                                     Params& p, std::vector<Bound>& keep) {
    const auto& t = pt.t;
    bool first = true;
    keep.reserve(keep.size() + w.size());
    for (const auto& c : w) {
      const ColInfo* col = t.Find(c.column);
      if (!col) return SqlError{"42703", "no such column \"" + c.column + "\" in table \"" + t.name + "\""};
      Bound& b = keep.emplace_back();
      if (auto e = Convert(c.value, col->type, col->name, b)) return e;
      p.Add(b, col->type);
      text += first ? " WHERE " : " AND ";
      first = false;
      text += Q(PhysCol(pt, *col)) + " " + sql::CmpOpText(c.op) + " $" + std::to_string(p.size());
    }
    if (hideTombstones) text += first ? " WHERE NOT r_deleted" : " AND NOT r_deleted";
    return std::nullopt;
  }

  std::optional<SqlError> Do(const sql::Select& sel, StatementResult& r) {
    auto l = Load(sel.table);
    if (auto* e = std::get_if<SqlError>(&l)) return *e;
    const auto& pt = std::get<PgTable>(l);
    const auto& t = pt.t;
    std::vector<const ColInfo*> out;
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
      text += Q(PhysCol(pt, *out[i]));
    }
    if (out.empty()) text += "1";
    text += " FROM " + Phys(pt);
    bool hide = t.rows && !Names(sel.where, "r_deleted") && !Names(sel.where, "r_rev");
    Params p;
    std::vector<Bound> keep;
    if (auto e = BuildWhere(pt, sel.where, hide, text, p, keep)) return e;
    if (t.rows) {
      text += Names(sel.where, "r_rev") ? " ORDER BY r_rev" : " ORDER BY _pos";
    } else {
      text += Names(sel.where, "r_seq") ? " ORDER BY r_seq" : " ORDER BY _pos";
    }
    if (sel.limit) {
      p.Int8(*sel.limit);
      text += " LIMIT $" + std::to_string(p.size());
    }
    PgResult res;
    if (auto e = c_.Exec(text, p, res)) return e;
    r.returnsRows = true;
    for (const auto* c : out) r.columns.push_back({c->name, OidOf(c->type)});
    int n = res.rows();
    r.rows.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      if (resultBytes_ > kMaxResultBytes) {
        return SqlError{"54000", "answer to the request exceeds " + std::to_string(kMaxResultBytes >> 20) +
                                     " MiB at SELECT on \"" + t.name + "\": read in pages with LIMIT"};
      }
      Row row;
      row.reserve(out.size());
      for (std::size_t k = 0; k < out.size(); ++k) {
        int ci = static_cast<int>(k);
        if (res.null(i, ci)) {
          row.emplace_back(std::nullopt);
        } else {
          row.emplace_back(std::string(res.get(i, ci)));
        }
        resultBytes_ += 16 + (row.back() ? row.back()->size() : 0);
      }
      r.rows.push_back(std::move(row));
    }
    r.tag = "SELECT " + std::to_string(r.rows.size());
    return std::nullopt;
  }

  // The columns an INSERT names (all but the assigned ones when it names none), checked.
  static std::optional<SqlError> InsertTarget(const sql::Insert& ins, const TableInfo& t,
                                              std::vector<const ColInfo*>& target) {
    if (ins.columns.empty()) {
      for (const auto& c : t.cols) {
        if (c.role != Role::Assigned) target.push_back(&c);
      }
    } else {
      for (const auto& name : ins.columns) {
        const ColInfo* c = t.Find(name);
        if (!c) return SqlError{"42703", "no such column \"" + name + "\" in table \"" + t.name + "\""};
        if (c->role == Role::Assigned) return SqlError{"428C9", "column \"" + name + "\" is assigned by the engine"};
        for (const auto* q : target) {
          if (q == c) return SqlError{"42701", "column \"" + name + "\" specified more than once"};
        }
        target.push_back(c);
      }
    }
    for (const auto& values : ins.rows) {
      if (values.size() != target.size()) {
        return SqlError{"42601", values.size() > target.size() ? "INSERT has more expressions than target columns"
                                                               : "INSERT has fewer expressions than target columns"};
      }
    }
    return std::nullopt;
  }

  // Converts row k's values into p, appending "$a,$b,..." for them to text.
  static std::optional<SqlError> AddRow(const std::vector<sql::Value>& values, const std::vector<const ColInfo*>& target,
                                        Bound* cells, Params& p, std::string& text) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      Bound& b = cells[i];
      b = Bound{};
      if (auto e = Convert(values[i], target[i]->type, target[i]->name, b)) return e;
      if (b.k == Bound::K::Null && target[i]->name == "ts") {
        return SqlError{"23502", "null value in column \"ts\" violates not-null constraint"};
      }
      p.Add(b, target[i]->type);
      text += i ? ",$" : "$";
      text += std::to_string(p.size());
    }
    return std::nullopt;
  }

 public:
  // Rows into a table whose shape is kept: the seq reservation and the rows go in one
  // statement. False when no shape is kept, or when it may be stale because the values do
  // not fit it (the long way then reports on the current shape).
  bool PlanFused(const sql::Insert& ins, FusedPlan& plan) {
    if (!shapes_ || ins.rows.empty() || ins.rows.size() > 1000) return false;
    auto sh = shapes_->Get(ins.table);
    if (!sh || sh->pt.t.rows) return false;
    const auto& pt = sh->pt;
    const auto& t = pt.t;
    std::vector<const ColInfo*> target;
    if (InsertTarget(ins, t, target)) return false;
    bool hasTs = false;
    for (const auto* c : target) hasTs = hasTs || c->name == "ts";
    plan.rows = static_cast<std::int64_t>(ins.rows.size());
    plan.sync = t.sync;
    Params& p = plan.params;
    p.Int8(plan.rows);    // $1
    p.Text(ins.table);    // $2
    p.Int8(pt.id);        // $3
    p.Text(sh->cols);     // $4
    p.Bool(t.sync);       // $5
    if (!hasTs) p.Int8(NowMs());  // $6
    std::string& text = plan.text;
    text = "WITH s AS (UPDATE " + schema_ +
           ".tables SET seq = seq + CASE WHEN sync THEN $1 ELSE 0 END WHERE name = $2 AND id = $3 AND cols = "
           "$4 AND sync = $5 AND kind = 'ts' RETURNING seq, epoch) INSERT INTO " +
           Phys(pt) + " (";
    std::string sel;
    for (std::size_t i = 0; i < target.size(); ++i) {
      text += (i ? ", " : "") + Q(PhysCol(pt, *target[i]));
      sel += "v.x" + std::to_string(i) + ", ";
    }
    text += std::string(target.empty() ? "" : ", ") + (hasTs ? "r_seq, r_epoch" : "r_seq, r_epoch, ts");
    text += ") SELECT " + sel + (t.sync ? "s.seq - $1 + v.o, s.epoch" : "NULL::bigint, NULL::bigint") +
            (hasTs ? "" : ", $6") + " FROM s, (VALUES ";
    text.reserve(text.size() + ins.rows.size() * (target.size() * 7 + 12) + 64);
    plan.cells.resize(target.size() * ins.rows.size());
    for (std::size_t k = 0; k < ins.rows.size(); ++k) {
      text += k ? ",(" : "(";
      if (AddRow(ins.rows[k], target, plan.cells.data() + k * target.size(), p, text)) return false;
      text += (target.empty() ? "" : ",") + std::to_string(k + 1) + ")";
    }
    text += ") AS v(";
    for (std::size_t i = 0; i < target.size(); ++i) text += "x" + std::to_string(i) + ", ";
    text += "o) ORDER BY v.o";
    return true;
  }

  // A failure of a fused insert: the table may have been dropped or changed since its shape
  // was kept (no such relation or column, a column of another type). The failure spoiled the
  // transaction, so the whole batch is run again, this request the long way.
  SqlError FusedFailed(const sql::Insert& ins, SqlError e) {
    if (e.sqlstate.rfind("08", 0) == 0) return e;
    shapes_->Erase(ins.table);
    return SqlError{kStaleShape, std::move(e.message)};
  }

  void Forget(const std::string& table) {
    if (shapes_) shapes_->Erase(table);
  }

 private:
  std::optional<SqlError> Do(const sql::Insert& ins, StatementResult& r) {
    std::int64_t n = static_cast<std::int64_t>(ins.rows.size());
    if (FusedPlan plan; PlanFused(ins, plan)) {
      PgResult res;
      if (auto e = c_.Exec(plan.text, plan.params, res)) return FusedFailed(ins, std::move(*e));
      if (res.affected() == n) {
        if (plan.sync) info_.wroteSynced = true;
        r.tag = "INSERT 0 " + std::to_string(n);
        return std::nullopt;
      }
      Forget(ins.table);  // stale: nothing was written
    }
    // Loading the table through an UPDATE of its catalog row takes that row's lock until
    // commit: inserts into one table queue up here, across every ravo-db in front of this
    // PostgreSQL, so seqs are consecutive per request and committed in order.
    Params lp;
    lp.Text(ins.table);
    lp.Int8(n);
    PgResult lr;
    if (auto e = c_.Exec("UPDATE " + schema_ + ".tables SET seq = seq + CASE WHEN sync THEN $2 ELSE 0 END"
                         " WHERE name = $1 RETURNING " + kLoadCols,
                         lp, lr)) {
      return e;
    }
    if (lr.rows() == 0) return NoSuchTable(ins.table);
    PgTable pt = FromRow(ins.table, lr);
    if (shapes_) shapes_->Put(ins.table, InsertShape{pt, std::string(lr.get(0, 2))});
    const auto& t = pt.t;
    std::vector<const ColInfo*> target;
    if (auto e = InsertTarget(ins, t, target)) return e;
    bool hasTs = false;
    for (const auto* c : target) hasTs = hasTs || c->name == "ts";
    std::int64_t counter = 0;
    if (t.rows) {
      Params rp;
      rp.Int8(n);
      PgResult rr;
      // The revision counter's row stays locked until commit, so revisions are committed in
      // the order they were taken and a rows feed never skips a late commit.
      if (auto e = c_.Exec("UPDATE " + schema_ + ".meta SET rev = rev + $1 RETURNING rev", rp, rr)) return e;
      counter = rr.i64(0, 0) - n;
    } else {
      counter = t.seq - (t.sync ? n : 0);
    }
    std::string head = "INSERT INTO " + Phys(pt) + " (";
    for (std::size_t i = 0; i < target.size(); ++i) head += (i ? ", " : "") + Q(PhysCol(pt, *target[i]));
    std::size_t extra = t.rows ? 2 : (hasTs ? 2 : 3);
    head += std::string(target.empty() ? "" : ", ") + (t.rows ? "rid, r_rev" : hasTs ? "r_seq, r_epoch" : "r_seq, r_epoch, ts");
    head += ") VALUES ";
    std::size_t perRow = target.size() + extra;
    std::size_t chunk = std::max<std::size_t>(1, std::min<std::size_t>(1000, kMaxParams / perRow));
    std::int64_t now = NowMs();
    std::vector<Bound> vals(target.size() * std::min<std::size_t>(chunk, ins.rows.size()));
    Params p;
    std::string text;
    char rid[17];
    for (std::size_t at = 0; at < ins.rows.size(); at += chunk) {
      std::size_t m = std::min(chunk, ins.rows.size() - at);
      p.Clear();
      text = head;
      for (std::size_t k = 0; k < m; ++k) {
        text += k ? ",(" : "(";
        if (auto e = AddRow(ins.rows[at + k], target, vals.data() + k * target.size(), p, text)) return e;
        ++counter;
        if (t.rows) {
          std::snprintf(rid, sizeof rid, "%016llx", static_cast<unsigned long long>(counter));
          p.Text(std::string_view(rid, 16));
          p.Int8(counter);
        } else if (t.sync) {
          p.Int8(counter);
          p.Int8(t.epoch);
        } else {
          p.Null(20);
          p.Null(20);
        }
        if (!t.rows && !hasTs) p.Int8(now);
        for (std::size_t e = 0; e < extra; ++e) {
          text += (target.empty() && e == 0 ? "$" : ",$") + std::to_string(p.size() - static_cast<int>(extra - e) + 1);
        }
        text += ")";
      }
      PgResult res;
      if (auto e = c_.Exec(text, p, res)) return e;
    }
    if (n > 0 && t.sync) info_.wroteSynced = true;
    r.tag = "INSERT 0 " + std::to_string(n);
    return std::nullopt;
  }

  // Gives every live row the WHERE selects `assign` and a revision of its own, in arrival
  // order, under the revision counter's lock. Answers the count.
  std::variant<std::int64_t, SqlError> Rewrite(const PgTable& pt, const sql::Where& w, const std::string& assign,
                                               Params& p, std::vector<Bound>& keep) {
    PgResult lock;
    if (auto e = c_.Exec("SELECT rev FROM " + schema_ + ".meta FOR UPDATE", lock)) return *e;
    std::int64_t base = lock.i64(0, 0);
    // Selected after the lock: this statement's snapshot holds every earlier rows write, so a
    // compare-and-set by r_rev sees the revision that is current.
    std::string sel = "SELECT _pos FROM " + Phys(pt);
    Params sp;
    std::vector<Bound> skeep;
    if (auto e = BuildWhere(pt, w, true, sel, sp, skeep)) return *e;
    sel += " ORDER BY _pos";
    PgResult pos;
    if (auto e = c_.Exec(sel, sp, pos)) return *e;
    if (pos.rows() == 0) return std::int64_t{0};
    std::string arr = "{";
    for (int i = 0; i < pos.rows(); ++i) {
      if (i) arr += ',';
      arr += pos.get(i, 0);
    }
    arr += '}';
    (void)keep;
    p.Int8(base);
    std::string text = "UPDATE " + Phys(pt) + " AS x SET " + assign + (assign.empty() ? "" : ", ") + "r_rev = $" +
                       std::to_string(p.size()) + " + u.ord";
    p.Untyped(std::move(arr));
    text += " FROM unnest($" + std::to_string(p.size()) + "::bigint[]) WITH ORDINALITY AS u(p, ord) WHERE x._pos = u.p";
    PgResult res;
    if (auto e = c_.Exec(text, p, res)) return *e;
    Params mp;
    mp.Int8(base + pos.rows());
    PgResult mr;
    if (auto e = c_.Exec("UPDATE " + schema_ + ".meta SET rev = $1", mp, mr)) return *e;
    return static_cast<std::int64_t>(pos.rows());
  }

  std::optional<SqlError> Do(const sql::Update& up, StatementResult& r) {
    auto l = Load(up.table);
    if (auto* e = std::get_if<SqlError>(&l)) return *e;
    const auto& pt = std::get<PgTable>(l);
    const auto& t = pt.t;
    std::string assign;
    Params p;
    std::vector<Bound> keep;
    keep.reserve(up.set.size() + up.where.size());
    for (std::size_t i = 0; i < up.set.size(); ++i) {
      const auto& a = up.set[i];
      const ColInfo* c = t.Find(a.column);
      if (!c) return SqlError{"42703", "no such column \"" + a.column + "\" in table \"" + t.name + "\""};
      if (c->role == Role::Assigned) return SqlError{"428C9", "column \"" + a.column + "\" is assigned by the engine"};
      for (std::size_t j = 0; j < i; ++j) {
        if (up.set[j].column == a.column) return SqlError{"42601", "multiple assignments to same column \"" + a.column + "\""};
      }
      Bound& b = keep.emplace_back();
      if (auto e = Convert(a.value, c->type, c->name, b)) return e;
      if (b.k == Bound::K::Null && c->name == "ts") {
        return SqlError{"23502", "null value in column \"ts\" violates not-null constraint"};
      }
      p.Add(b, c->type);
      assign += (i ? ", " : "") + Q(PhysCol(pt, *c)) + " = $" + std::to_string(p.size());
    }
    std::int64_t changed = 0;
    if (t.rows) {
      auto n = Rewrite(pt, up.where, assign, p, keep);
      if (auto* e = std::get_if<SqlError>(&n)) return *e;
      changed = std::get<std::int64_t>(n);
    } else {
      std::string text = "UPDATE " + Phys(pt) + " SET " + assign;
      if (auto e = BuildWhere(pt, up.where, false, text, p, keep)) return e;
      PgResult res;
      if (auto e = c_.Exec(text, p, res)) return e;
      changed = res.affected();
      if (changed && t.sync) info_.wroteSynced = true;
    }
    r.tag = "UPDATE " + std::to_string(changed);
    return std::nullopt;
  }

  std::optional<SqlError> Do(const sql::Delete& del, StatementResult& r) {
    auto l = Load(del.table);
    if (auto* e = std::get_if<SqlError>(&l)) return *e;
    const auto& pt = std::get<PgTable>(l);
    const auto& t = pt.t;
    std::int64_t changed = 0;
    if (t.rows) {
      // A tombstone, so that a reader following r_rev learns of the deletion.
      Params p;
      std::vector<Bound> keep;
      p.Int8(NowMs());
      std::string assign = "r_deleted = true, _dts = $1";
      for (std::size_t i = 0; i < t.user.size(); ++i) assign += ", " + Q("c" + std::to_string(i)) + " = NULL";
      auto n = Rewrite(pt, del.where, assign, p, keep);
      if (auto* e = std::get_if<SqlError>(&n)) return *e;
      changed = std::get<std::int64_t>(n);
    } else {
      std::string text = "DELETE FROM " + Phys(pt);
      Params p;
      std::vector<Bound> keep;
      if (auto e = BuildWhere(pt, del.where, false, text, p, keep)) return e;
      PgResult res;
      if (auto e = c_.Exec(text, p, res)) return e;
      changed = res.affected();
      if (changed && t.sync) info_.wroteSynced = true;
    }
    r.tag = "DELETE " + std::to_string(changed);
    return std::nullopt;
  }

  template <class T>
  std::optional<SqlError> Do(const T&, StatementResult&) {
    return SqlError{"0A000", "statement not supported here"};
  }

  Conn& c_;
  std::int64_t dbId_;
  std::string schema_;
  RunInfo& info_;
  std::size_t& resultBytes_;
  ShapeCache* shapes_;
};

class PgDb final : public Database {
 public:
  PgDb(std::shared_ptr<Pool> pool, std::string name, std::int64_t id)
      : pool_(std::move(pool)), name_(std::move(name)), id_(id) {}
  const std::string& name() const override { return name_; }

  // Reads run in a transaction of their own. Writes go through group commit: the requests
  // that queue up while one PostgreSQL transaction commits are run together in the next
  // one, each in its own savepoint (its failure undoes only itself), and all are answered
  // after its one COMMIT. The counters' row locks are held until commit, so without this the
  // writers of a table would wait out each other's commit one by one.
  ExecOutcome Run(const std::vector<sql::Statement>& stmts, RunInfo& info) override {
    bool write = false;
    for (const auto& st : stmts) write = write || sql::IsWrite(st);
    if (!write) {
      Job job{&stmts, &info, {}, false};
      std::vector<Job*> one{&job};
      RunBatch(one);
      return std::move(job.out);
    }
    Job job{&stmts, &info, {}, false};
    std::unique_lock lk(mu_);
    queue_.push_back(&job);
    while (!job.done) {
      if (leading_) {
        cv_.wait(lk);
        continue;
      }
      leading_ = true;
      std::vector<Job*> batch;
      batch.swap(queue_);
      lk.unlock();
      RunBatch(batch);
      lk.lock();
      for (Job* j : batch) j->done = true;
      leading_ = false;
      cv_.notify_all();
    }
    return std::move(job.out);
  }

 private:
  struct Job {
    const std::vector<sql::Statement>* stmts;
    RunInfo* info;
    ExecOutcome out;
    bool done;
  };

  void RunBatch(std::vector<Job*>& batch) {
    // A deadlock with another ravo-db's transaction aborts this one before anything of it
    // committed: the whole batch is run again.
    for (int attempt = 0;; ++attempt) {
      for (Job* j : batch) {
        j->out = ExecOutcome{};
        *j->info = RunInfo{};
      }
      auto err = TryBatch(batch);
      if (!err) return;
      bool retry = (err->sqlstate == "40P01" || err->sqlstate == "40001" || err->sqlstate == kStaleShape) && attempt < 5;
      if (retry) continue;
      if (err->sqlstate == kStaleShape) err->sqlstate = "40001";
      for (Job* j : batch) {
        j->out.results.clear();
        j->out.error = *err;
        j->info->wroteSynced = false;
      }
      return;
    }
  }

  // A request of one INSERT into a table whose shape is kept goes in one round trip, as a
  // client of PostgreSQL itself would send it: BEGIN, the database check, the fused insert,
  // the wake-up and COMMIT in one pipeline. A failure anywhere stops the rest, COMMIT
  // included. True when it took the job: answered it, or failed the batch with err.
  bool TryOneTrip(Conn& c, Job& job, const std::string& check, std::optional<SqlError>& err) {
    if (job.stmts->size() != 1) return false;
    const auto* ins = std::get_if<sql::Insert>(&job.stmts->front());
    if (!ins) return false;
    std::size_t resultBytes = 0;
    Runner runner(c, id_, *job.info, resultBytes, &shapes_);
    FusedPlan plan;
    if (!runner.PlanFused(*ins, plan)) return false;
    static const std::string begin = "BEGIN", commit = "COMMIT";
    const std::string notify = std::string("SELECT pg_notify('") + kChannel + "', '" + std::to_string(id_) + "')";
    std::vector<Conn::Step> steps = {{&begin, nullptr}, {&check, nullptr}, {&plan.text, &plan.params}};
    if (plan.sync) steps.push_back({&notify, nullptr});
    steps.push_back({&commit, nullptr});
    std::vector<PgResult> res;
    std::size_t failedAt = 0;
    if (auto e = c.Pipeline(steps, res, failedAt)) {
      err = failedAt == 2 ? runner.FusedFailed(*ins, std::move(*e)) : std::move(*e);
      return true;
    }
    // The database's row and its schema go together (both in one transaction), so an insert
    // that landed had the row there; the check's row is what held it.
    if (res[1].rows() == 0) {
      err = NoSuchDatabase(name_);
    } else if (res[2].affected() != plan.rows) {
      // The kept shape was stale: the catalog matched nothing and nothing was written.
      runner.Forget(ins->table);
      err = SqlError{kStaleShape, "table changed"};
    } else {
      job.info->wroteSynced = plan.sync;
      StatementResult r;
      r.tag = "INSERT 0 " + std::to_string(plan.rows);
      job.out.results.push_back(std::move(r));
    }
    return true;
  }

  // Runs the batch in one transaction; an error returned fails every job of it.
  std::optional<SqlError> TryBatch(std::vector<Job*>& batch) {
    Lease lease(*pool_);
    if (lease.err) return lease.err;
    Conn& c = *lease.conn;
    auto abort = [&](SqlError e) {
      if (PQtransactionStatus(c.raw()) != PQTRANS_IDLE) c.Simple("ROLLBACK");
      return std::optional<SqlError>(std::move(e));
    };
    // The database's row, shared-locked until commit, keeps a DROP DATABASE (which deletes
    // it) from removing the schema under these requests, and tells the transaction how
    // durable its commit must be. The shared advisory lock taken first queues this request
    // behind a DROP that waits (see Drop). Sent with BEGIN in one round trip; the only value
    // in the text is the database's own numeric id.
    const std::string check = "SELECT set_config('synchronous_commit', CASE WHEN d.durability = 'relaxed' THEN "
                              "'off' ELSE 'on' END, true) FROM pg_advisory_xact_lock_shared(" +
                              std::to_string(DropLockKey(id_)) + ") AS l, ravo_catalog.databases d WHERE d.id = " +
                              std::to_string(id_) + " FOR SHARE OF d";
    bool single = batch.size() == 1;
    if (std::optional<SqlError> err; single && TryOneTrip(c, *batch[0], check, err)) {
      return err ? abort(*err) : std::nullopt;
    }
    PgResult chk;
    if (auto e = c.Simple("BEGIN; " + check, chk)) return abort(*e);
    if (chk.rows() == 0) return abort(NoSuchDatabase(name_));
    bool wroteSynced = false;
    for (Job* j : batch) {
      if (!single) {
        if (auto e = c.Simple("SAVEPOINT r")) return abort(*e);
      }
      std::size_t resultBytes = 0;
      Runner runner(c, id_, *j->info, resultBytes, &shapes_);
      std::optional<SqlError> failed;
      for (const auto& st : *j->stmts) {
        StatementResult r;
        if (auto e = runner.Run(st, r)) {
          failed = std::move(e);
          break;
        }
        j->out.results.push_back(std::move(r));
      }
      if (failed) {
        // A deadlock or a lost connection is the transaction's, not this request's.
        if (failed->sqlstate == "40P01" || failed->sqlstate == "40001" || failed->sqlstate.rfind("08", 0) == 0 ||
            failed->sqlstate == kStaleShape) {
          return abort(*failed);
        }
        j->info->wroteSynced = false;
        j->out.error = std::move(failed);
        if (single) {
          abort(*j->out.error);  // the request's own error: its results so far stand, nothing commits
          return std::nullopt;
        }
        if (auto e = c.Simple("ROLLBACK TO SAVEPOINT r; RELEASE SAVEPOINT r")) return abort(*e);
        continue;
      }
      if (!single) {
        if (auto e = c.Simple("RELEASE SAVEPOINT r")) return abort(*e);
      }
      wroteSynced = wroteSynced || j->info->wroteSynced;
    }
    // The wake-up is delivered at commit to every ravo-db listening on this PostgreSQL, this
    // one included; its payload is the database's id.
    std::string commit = wroteSynced
                             ? std::string("SELECT pg_notify('") + kChannel + "', '" + std::to_string(id_) + "'); COMMIT"
                             : std::string("COMMIT");
    PgResult cr;
    if (auto e = c.Simple(commit, cr)) return abort(*e);
    return std::nullopt;
  }

  std::shared_ptr<Pool> pool_;
  std::string name_;
  std::int64_t id_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Job*> queue_;
  bool leading_ = false;
  ShapeCache shapes_;
};

class PgStorage final : public Storage {
 public:
  PgStorage(PgStorageOptions opts, std::shared_ptr<Pool> pool) : opts_(std::move(opts)), pool_(std::move(pool)) {}
  ~PgStorage() override {
    stop_ = true;
    if (listener_.joinable()) listener_.join();
  }

  std::variant<std::shared_ptr<Database>, SqlError> Open(std::string_view name) override {
    if (!sql::ValidName(name)) return NoSuchDatabase(name);
    Lease l(*pool_);
    if (l.err) return *l.err;
    Params p;
    p.Text(name);
    PgResult r;
    if (auto e = l.conn->Exec("SELECT id FROM ravo_catalog.databases WHERE name = $1", p, r)) return *e;
    if (r.rows() == 0) return NoSuchDatabase(name);
    return std::shared_ptr<Database>(std::make_shared<PgDb>(pool_, std::string(name), r.i64(0, 0)));
  }

  std::optional<SqlError> Create(std::string_view name) override {
    if (!sql::ValidName(name)) return SqlError{"42602", "invalid database name \"" + std::string(name) + "\""};
    Lease l(*pool_);
    if (l.err) return l.err;
    Conn& c = *l.conn;
    if (auto e = c.Simple("BEGIN")) return e;
    Params p;
    p.Text(name);
    PgResult r;
    if (auto e = c.Exec("INSERT INTO ravo_catalog.databases (name) VALUES ($1) ON CONFLICT (name) DO NOTHING RETURNING id",
                        p, r)) {
      c.Simple("ROLLBACK");
      return e;
    }
    if (r.rows() == 0) {
      c.Simple("ROLLBACK");
      return SqlError{"42P04", "database \"" + std::string(name) + "\" already exists"};
    }
    std::string s = Q(SchemaOf(r.i64(0, 0)));
    std::string ddl = "CREATE SCHEMA " + s + ";CREATE TABLE " + s +
                      ".tables (name text PRIMARY KEY, id bigserial UNIQUE, kind text NOT NULL, cols text NOT NULL,"
                      " sync boolean NOT NULL, epoch bigint NOT NULL, seq bigint NOT NULL, horizon bigint NOT NULL,"
                      " retention bigint NOT NULL);CREATE TABLE " + s +
                      ".meta (rev bigint NOT NULL);INSERT INTO " + s + ".meta VALUES (0);COMMIT";
    if (auto e = c.Simple(ddl.c_str())) {
      c.Simple("ROLLBACK");
      return e;
    }
    return std::nullopt;
  }

  std::optional<SqlError> Drop(std::string_view name) override {
    if (!sql::ValidName(name)) return NoSuchDatabase(name);
    Lease l(*pool_);
    if (l.err) return l.err;
    Conn& c = *l.conn;
    if (auto e = c.Simple("BEGIN")) return e;
    if (auto e = DropIn(c, name)) {
      c.Simple("ROLLBACK");
      return e;
    }
    return c.Simple("COMMIT");
  }

  // The statements of Drop, inside its transaction.
  static std::optional<SqlError> DropIn(Conn& c, std::string_view name) {
    Params p;
    p.Text(name);
    PgResult r;
    if (auto e = c.Exec("SELECT id FROM ravo_catalog.databases WHERE name = $1", p, r)) return e;
    if (r.rows() == 0) return NoSuchDatabase(name);
    // Row locks do not queue: requests that share-lock the row one after another, each
    // overlapping the last, would keep the DELETE below waiting for ever. The advisory lock
    // does queue: once this waits for it, every later request waits behind it, and the DELETE
    // then waits only for the requests already running.
    const std::int64_t id = r.i64(0, 0);
    std::string lock = "SELECT pg_advisory_xact_lock(" + std::to_string(DropLockKey(id)) + ")";
    if (auto e = c.Simple(lock.c_str())) return e;
    // Deleting the row waits for the requests that hold it shared; later ones find it gone.
    // By id: a drop that ran while this waited leaves nothing here to delete, even if the
    // name was made again since, under another id and another lock.
    Params byId;
    byId.Int8(id);
    if (auto e = c.Exec("DELETE FROM ravo_catalog.databases WHERE id = $1", byId, r)) return e;
    if (r.affected() == 0) return NoSuchDatabase(name);
    std::string ddl = "DROP SCHEMA " + Q(SchemaOf(id)) + " CASCADE";
    return c.Simple(ddl.c_str());
  }

  std::variant<std::vector<std::string>, SqlError> List() override {
    Lease l(*pool_);
    if (l.err) return *l.err;
    PgResult r;
    if (auto e = l.conn->Exec("SELECT name FROM ravo_catalog.databases ORDER BY name COLLATE \"C\"", r)) return *e;
    std::vector<std::string> out;
    for (int i = 0; i < r.rows(); ++i) out.emplace_back(r.get(i, 0));
    return out;
  }

  std::optional<SqlError> SetDurability(std::string_view name, bool strict) override {
    Lease l(*pool_);
    if (l.err) return l.err;
    Params p;
    p.Text(strict ? "strict" : "relaxed");
    p.Text(name);
    PgResult r;
    if (auto e = l.conn->Exec("UPDATE ravo_catalog.databases SET durability = $1 WHERE name = $2", p, r)) return e;
    if (r.affected() == 0) return NoSuchDatabase(name);
    return std::nullopt;
  }

  void Sweep() override {
    Lease l(*pool_);
    if (l.err) return;
    Conn& c = *l.conn;
    PgResult dbs;
    if (c.Exec("SELECT id FROM ravo_catalog.databases", dbs)) return;
    std::int64_t now = NowMs();
    for (int i = 0; i < dbs.rows(); ++i) {
      std::string s = Q(SchemaOf(dbs.i64(i, 0)));
      PgResult ts;
      if (c.Exec(std::string("SELECT name, ") + kLoadCols + " FROM " + s + ".tables WHERE kind = 'rows' OR retention > 0",
                 ts)) {
        continue;  // dropped meanwhile
      }
      for (int k = 0; k < ts.rows(); ++k) {
        PgTable pt;
        pt.id = ts.i64(k, 1);
        pt.t.name = std::string(ts.get(k, 0));
        pt.t.rows = ts.get(k, 2) == "rows";
        pt.t.sync = ts.get(k, 4) == "t";
        pt.t.epoch = ts.i64(k, 5);
        pt.t.horizon = ts.i64(k, 7);
        pt.t.retention = ts.i64(k, 8);
        std::string phys = s + "." + Q("t" + std::to_string(pt.id));
        if (pt.t.rows) {
          PurgeTombstones(c, s, phys, pt, now - static_cast<std::int64_t>(opts_.tombstonesKeptFor.count()));
        } else {
          for (bool more = true; more && !stop_;) more = ExpireChunk(c, s, phys, pt, now);
        }
      }
    }
  }

  bool DeliverWakeups(std::function<void(const std::string& db)> wake) override {
    wake_ = std::move(wake);
    // Listening before the first request runs, so that no commit goes unannounced.
    std::unique_ptr<Conn> first = ListenConn();
    listener_ = std::thread([this, c = std::move(first)]() mutable { Listen(std::move(c)); });
    return true;
  }

 private:
  // Forgets tombstones deleted before cutoff; the highest revision forgotten becomes the
  // table's horizon, in the same statement.
  static void PurgeTombstones(Conn& c, const std::string& s, const std::string& phys, const PgTable& pt,
                              std::int64_t cutoff) {
    Params p;
    p.Int8(cutoff);
    p.Int8(pt.id);
    PgResult r;
    c.Exec("WITH d AS (DELETE FROM " + phys + " WHERE r_deleted AND _dts < $1 RETURNING r_rev) UPDATE " + s +
               ".tables SET horizon = GREATEST(horizon, (SELECT max(r_rev) FROM d)) WHERE id = $2 AND EXISTS "
               "(SELECT 1 FROM d)",
           p, r);
  }

  // Removes one chunk of the longest prefix (in arrival order) of rows older than the
  // retention, and raises the horizon to the highest seq of the current epoch removed, in
  // one transaction. Answers whether a full chunk went.
  static bool ExpireChunk(Conn& c, const std::string& s, const std::string& phys, const PgTable& pt, std::int64_t now) {
    std::int64_t cutoff = now - pt.t.retention * kDayMs;
    PgResult rows;
    if (c.Exec("SELECT _pos, ts, r_seq, r_epoch FROM " + phys + " ORDER BY _pos LIMIT " + std::to_string(kSweepChunk),
               rows)) {
      return false;
    }
    std::int64_t lastPos = -1, maxSeq = pt.t.horizon;
    int expired = 0;
    for (int i = 0; i < rows.rows(); ++i) {
      if (rows.i64(i, 1) >= cutoff) break;
      ++expired;
      lastPos = rows.i64(i, 0);
      if (!rows.null(i, 2) && pt.t.sync && rows.i64(i, 3) == pt.t.epoch) maxSeq = std::max(maxSeq, rows.i64(i, 2));
    }
    if (expired == 0) return false;
    if (c.Simple("BEGIN")) return false;
    Params p;
    p.Int8(lastPos);
    PgResult d;
    if (c.Exec("DELETE FROM " + phys + " WHERE _pos <= $1", p, d)) {
      c.Simple("ROLLBACK");
      return false;
    }
    Params h;
    h.Int8(maxSeq);
    h.Int8(pt.id);
    h.Int8(pt.t.epoch);
    PgResult u;
    // Only while the epoch is still the one the seqs were read under.
    if (c.Exec("UPDATE " + s + ".tables SET horizon = GREATEST(horizon, $1) WHERE id = $2 AND epoch = $3", h, u)) {
      c.Simple("ROLLBACK");
      return false;
    }
    if (c.Simple("COMMIT")) return false;
    return expired == kSweepChunk;
  }

  // Turns NOTIFYs of every ravo-db on this PostgreSQL into wake-ups of local listeners. After
  // a (re)connect every database is woken once, since notifications may have been missed.
  std::unique_ptr<Conn> ListenConn() {
    auto c = Connect(opts_.conninfo);
    if (std::holds_alternative<SqlError>(c) ||
        std::get<std::unique_ptr<Conn>>(c)->Simple((std::string("LISTEN ") + kChannel).c_str())) {
      return nullptr;
    }
    return std::get<std::unique_ptr<Conn>>(std::move(c));
  }

  void Listen(std::unique_ptr<Conn> conn) {
    while (!stop_) {
      if (!conn) {
        conn = ListenConn();
        if (!conn) {
          for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        auto names = List();
        if (auto* v = std::get_if<std::vector<std::string>>(&names)) {
          for (const auto& n : *v) wake_(n);
        }
      }
      pollfd pfd{PQsocket(conn->raw()), POLLIN, 0};
      int rc = ::poll(&pfd, 1, 100);
      if (rc < 0) continue;
      if (rc > 0 && !PQconsumeInput(conn->raw())) {
        conn.reset();
        continue;
      }
      while (PGnotify* n = PQnotifies(conn->raw())) {
        std::string id = n->extra ? n->extra : "";
        PQfreemem(n);
        if (auto db = NameOf(*conn, id)) wake_(*db);
      }
      if (conn->Broken()) conn.reset();
    }
  }

  // The database a notification's payload (its id) names; ids are never reused, so the
  // answer may be kept.
  std::optional<std::string> NameOf(Conn& c, const std::string& id) {
    auto it = names_.find(id);
    if (it != names_.end()) return it->second;
    Params p;
    p.Text(id);
    PgResult r;
    if (c.Exec("SELECT name FROM ravo_catalog.databases WHERE id::text = $1", p, r) || r.rows() == 0) {
      return std::nullopt;
    }
    if (names_.size() > 10000) names_.clear();
    return names_.emplace(id, std::string(r.get(0, 0))).first->second;
  }

  PgStorageOptions opts_;
  std::shared_ptr<Pool> pool_;
  std::map<std::string, std::string> names_;  // listener thread only
  std::function<void(const std::string&)> wake_;
  std::atomic<bool> stop_{false};
  std::thread listener_;
};

}  // namespace

std::variant<std::unique_ptr<Storage>, SqlError> OpenPgStorage(const PgStorageOptions& options) {
  auto c = Connect(options.conninfo);
  if (auto* e = std::get_if<SqlError>(&c)) return *e;
  auto& conn = std::get<std::unique_ptr<Conn>>(c);
  // Several ravo-db may start together against a fresh PostgreSQL database: the advisory
  // lock makes one of them create the catalog and the others find it.
  if (auto e = conn->Simple("BEGIN; SELECT pg_advisory_xact_lock(7263540917); "
                            "CREATE SCHEMA IF NOT EXISTS ravo_catalog; "
                            "CREATE TABLE IF NOT EXISTS ravo_catalog.databases (name text PRIMARY KEY, "
                            "id bigserial UNIQUE, durability text NOT NULL DEFAULT 'strict'); COMMIT")) {
    return *e;
  }
  auto pool = std::make_shared<Pool>(options.conninfo, options.connections);
  return std::unique_ptr<Storage>(std::make_unique<PgStorage>(options, std::move(pool)));
}

}  // namespace ravo::engine::storage::postgres
