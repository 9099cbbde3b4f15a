// The table model every backend shares: what columns a rows or synced table shows, which
// the engine assigns, the checks on a table's definition, and the cursors a feed may no
// longer resume from. How a backend stores a table is its own business.
#pragma once

#include "engine/core/engine.hpp"
#include "engine/sql/ast.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ravo::engine::storage {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kMaxRetentionDays = 36500;

// Who gives a column its value: the user only, the user or the engine (entity, ts), or the
// engine only (rid, r_rev, r_deleted, r_seq, r_epoch).
enum class Role { User, Writable, Assigned };

struct ColInfo {
  std::string name;
  sql::ColType type;
  Role role;
};

struct TableInfo {
  std::string name;
  bool rows = false;
  std::vector<ColInfo> cols;  // visible order
  std::vector<sql::ColumnDef> user;
  bool sync = false;
  std::int64_t epoch = 0, seq = 0, horizon = 0, retention = 0;

  const ColInfo* Find(std::string_view n) const {
    for (const auto& c : cols) {
      if (c.name == n) return &c;
    }
    return nullptr;
  }
};

bool ReservedColumn(std::string_view n);
// Fills t.cols from t.rows and t.user.
void BuildCols(TableInfo& t);
// User columns as stored in a catalog ("name:TYPE,...") and back.
std::string EncodeCols(const std::vector<sql::ColumnDef>& cols);
std::vector<sql::ColumnDef> DecodeCols(std::string_view s);

std::optional<SqlError> CheckUserColumns(const std::vector<sql::ColumnDef>& cols,
                                         const std::vector<sql::ColumnDef>& existing);
std::optional<SqlError> CheckRetention(std::int64_t days);
// A fresh epoch for a synced table: 62 random bits, never 0.
std::variant<std::int64_t, SqlError> NewEpoch();

// Whether the WHERE names column col.
bool Names(const sql::Where& w, std::string_view col);
// 55000 "... resync in full" when the WHERE resumes a feed from below the table's horizon.
std::optional<SqlError> CheckHorizon(const TableInfo& t, const sql::Where& w);

}  // namespace ravo::engine::storage
