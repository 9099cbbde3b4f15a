#include "engine/storage/tables.hpp"

#include "base/crypto.hpp"
#include "engine/storage/values.hpp"

#include <cstring>

namespace ravo::engine::storage {

using sql::ColType;

bool ReservedColumn(std::string_view n) {
  return n == "rid" || n == "entity" || n == "ts" || n.substr(0, 2) == "r_";
}

std::string EncodeCols(const std::vector<sql::ColumnDef>& cols) {
  std::string s;
  for (const auto& c : cols) {
    if (!s.empty()) s += ',';
    s += c.name + ":" + sql::ColTypeName(c.type);
  }
  return s;
}

std::vector<sql::ColumnDef> DecodeCols(std::string_view s) {
  std::vector<sql::ColumnDef> out;
  while (!s.empty()) {
    auto comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    auto colon = item.find(':');
    sql::ColumnDef d;
    d.name = std::string(item.substr(0, colon));
    std::string_view t = colon == std::string_view::npos ? "TEXT" : item.substr(colon + 1);
    d.type = t == "INT" ? ColType::Int : t == "BYTES" ? ColType::Bytes : t == "BOOL" ? ColType::Bool : ColType::Text;
    out.push_back(std::move(d));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

void BuildCols(TableInfo& t) {
  t.cols.clear();
  if (t.rows) {
    t.cols.push_back({"rid", ColType::Text, Role::Assigned});
  } else {
    t.cols.push_back({"entity", ColType::Text, Role::Writable});
    t.cols.push_back({"ts", ColType::Int, Role::Writable});
  }
  for (const auto& u : t.user) t.cols.push_back({u.name, u.type, Role::User});
  if (t.rows) {
    t.cols.push_back({"r_deleted", ColType::Bool, Role::Assigned});
    t.cols.push_back({"r_rev", ColType::Int, Role::Assigned});
  } else {
    t.cols.push_back({"r_seq", ColType::Int, Role::Assigned});
    t.cols.push_back({"r_epoch", ColType::Int, Role::Assigned});
  }
}

std::optional<SqlError> CheckUserColumns(const std::vector<sql::ColumnDef>& cols, const std::vector<sql::ColumnDef>& existing) {
  if (cols.size() + existing.size() > 1000) return SqlError{"54011", "tables can have at most 1000 columns"};
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (ReservedColumn(cols[i].name)) {
      return SqlError{"42939", "column name \"" + cols[i].name +
                                   "\" is reserved for the engine (rid, entity, ts and names beginning with r_)"};
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (cols[j].name == cols[i].name) return SqlError{"42701", "column \"" + cols[i].name + "\" specified more than once"};
    }
    for (const auto& e : existing) {
      if (e.name == cols[i].name) {
        return SqlError{"42701", "column \"" + cols[i].name + "\" already exists"};
      }
    }
  }
  return std::nullopt;
}

std::optional<SqlError> CheckRetention(std::int64_t d) {
  if (d < 1 || d > kMaxRetentionDays) {
    return SqlError{"22023", "retention must be between 1 and " + std::to_string(kMaxRetentionDays) + " days"};
  }
  return std::nullopt;
}

std::variant<std::int64_t, SqlError> NewEpoch() {
  auto b = base::RandomBytes(8);
  if (!b) return SqlError{"58000", "no random source for a new epoch: " + b.error().message()};
  std::uint64_t v = 0;
  std::memcpy(&v, b->data(), 8);
  // Random 62 bits: positive, never 0 (0 means "no epoch" to clients), and with no state to
  // lose, so an epoch never repeats even when a database is dropped and made again.
  v &= (std::uint64_t{1} << 62) - 1;
  if (v == 0) v = 1;
  return static_cast<std::int64_t>(v);
}

bool Names(const sql::Where& w, std::string_view col) {
  for (const auto& c : w) {
    if (c.column == col) return true;
  }
  return false;
}

namespace {

// The first cursor in w ("col > n" or "col >= n") that reads from after a position
// between 0 and horizon, exclusive. A cursor of 0 reads "from the oldest row still held"
// (a subscription that starts at the earliest message): never refused, or such a reader
// would be sent to the live end and miss every retained row.
std::optional<std::int64_t> CursorBelow(const sql::Where& w, std::string_view col, std::int64_t horizon) {
  for (const auto& c : w) {
    if (c.column != col || c.value.kind != sql::Value::Kind::Number) continue;
    if (c.op != sql::CmpOp::Gt && c.op != sql::CmpOp::Ge) continue;
    auto n = ParseInt(c.value.str());
    if (!n) continue;
    // ">= n" reads from after n - 1; at the bottom of the range there is no n - 1, and no
    // such cursor lies above 0 anyway.
    if (c.op == sql::CmpOp::Ge && *n <= 0) continue;
    std::int64_t after = c.op == sql::CmpOp::Gt ? *n : *n - 1;
    if (after > 0 && after < horizon) return after;
  }
  return std::nullopt;
}

}  // namespace

std::optional<SqlError> CheckHorizon(const TableInfo& t, const sql::Where& w) {
  if (t.horizon == 0) return std::nullopt;
  if (t.rows) {
    if (auto after = CursorBelow(w, "r_rev", t.horizon)) {
      return SqlError{"55000", "cursor r_rev " + std::to_string(*after) + " of table \"" + t.name +
                                   "\" lies below the purged-tombstone horizon " + std::to_string(t.horizon) +
                                   ": deletions after it are forgotten, resync in full"};
    }
    return std::nullopt;
  }
  if (!t.sync) return std::nullopt;
  for (const auto& c : w) {
    if (c.column == "r_epoch" && c.op == sql::CmpOp::Eq && c.value.kind == sql::Value::Kind::Number) {
      auto e = ParseInt(c.value.str());
      if (e && *e != t.epoch) return std::nullopt;  // another epoch: no rows, nothing to refuse
    }
  }
  if (auto after = CursorBelow(w, "r_seq", t.horizon)) {
    return SqlError{"55000", "cursor r_seq " + std::to_string(*after) + " of table \"" + t.name +
                                 "\" lies below the retained horizon " + std::to_string(t.horizon) +
                                 ": rows after it were removed by retention, resync in full"};
  }
  return std::nullopt;
}

}  // namespace ravo::engine::storage
