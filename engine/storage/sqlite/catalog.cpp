/*
 * Reads and writes the bookkeeping rows of a SQLite database file: one row per table in
 * _ravo_tables, and key/value settings in _ravo_meta. Every method prepares its statement on the
 * borrowed connection, binds, steps and lets the Stmt go back on return. None of them begins or
 * commits a transaction, so a change belongs to whatever transaction the caller has open.
 */
#include "engine/storage/sqlite/catalog.hpp"

namespace ravo::engine::storage::sqlite {

// OR IGNORE leaves the stored durability and rev alone when an existing file is opened. In a
// STRICT table, an ANY column keeps values as given, so v can hold both text and integers.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS _ravo_meta (k TEXT PRIMARY KEY, v ANY) STRICT;"
    "CREATE TABLE IF NOT EXISTS _ravo_tables (name TEXT PRIMARY KEY, kind TEXT NOT NULL, cols TEXT NOT NULL,"
    " sync INTEGER NOT NULL, epoch INTEGER NOT NULL, seq INTEGER NOT NULL, horizon INTEGER NOT NULL,"
    " retention INTEGER NOT NULL) STRICT;"
    "INSERT OR IGNORE INTO _ravo_meta (k, v) VALUES ('durability', 'strict'), ('rev', 0);";

// The prefix keeps user tables apart from the catalog's own: orders becomes "t_orders", quotes
// included.
std::string Phys(std::string_view table) { return Q("t_" + std::string(table)); }

std::variant<TableInfo, SqlError> Catalog::Load(const std::string& name) {
  std::optional<SqlError> err;
  auto s = c_.Prepare("SELECT kind, cols, sync, epoch, seq, horizon, retention FROM _ravo_tables WHERE name = ?1", err);
  if (!s) return *err;
  // SQLITE_STATIC makes SQLite keep the pointer without copying; name outlives s, whose release
  // clears the binding.
  sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return NoSuchTable(name);
  if (rc != SQLITE_ROW) return FromSqlite(c_.raw(), rc);
  TableInfo t;
  t.name = name;
  // The column numbers here follow the order of the SELECT list above, so the two must change
  // together.
  t.rows = std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) == "rows";
  const char* cols = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
  t.user = DecodeCols(cols ? cols : "");
  t.sync = sqlite3_column_int64(s, 2) != 0;
  t.epoch = sqlite3_column_int64(s, 3);
  t.seq = sqlite3_column_int64(s, 4);
  t.horizon = sqlite3_column_int64(s, 5);
  t.retention = sqlite3_column_int64(s, 6);
  BuildCols(t);
  return t;
}

// An UPDATE that matches no row still ends in SQLITE_DONE, so an unknown table is not reported as
// an error.
std::optional<SqlError> Catalog::SaveSeq(const std::string& table, std::int64_t seq) {
  std::optional<SqlError> err;
  auto s = c_.Prepare("UPDATE _ravo_tables SET seq = ?1 WHERE name = ?2", err);
  if (!s) return err;
  sqlite3_bind_int64(s, 1, seq);
  sqlite3_bind_text(s, 2, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
  return c_.Step(s);
}

std::optional<SqlError> Catalog::SaveHorizon(const std::string& table, std::int64_t horizon) {
  std::optional<SqlError> err;
  auto s = c_.Prepare("UPDATE _ravo_tables SET horizon = ?1 WHERE name = ?2", err);
  if (!s) return err;
  sqlite3_bind_int64(s, 1, horizon);
  sqlite3_bind_text(s, 2, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
  return c_.Step(s);
}

// Meant for integer values: SQLite converts text on reading, so the key 'durability' holding
// 'strict' would come back as 0, just like a missing key.
std::variant<std::int64_t, SqlError> Catalog::MetaInt(const char* key) {
  std::optional<SqlError> err;
  auto s = c_.Prepare("SELECT v FROM _ravo_meta WHERE k = ?1", err);
  if (!s) return *err;
  sqlite3_bind_text(s, 1, key, -1, SQLITE_STATIC);
  int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) return static_cast<std::int64_t>(sqlite3_column_int64(s, 0));
  if (rc == SQLITE_DONE) return std::int64_t{0};
  return FromSqlite(c_.raw(), rc);
}

std::optional<SqlError> Catalog::SetMeta(const char* key, const Bound& v) {
  std::optional<SqlError> err;
  auto s = c_.Prepare("INSERT OR REPLACE INTO _ravo_meta (k, v) VALUES (?1, ?2)", err);
  if (!s) return err;
  sqlite3_bind_text(s, 1, key, -1, SQLITE_STATIC);
  // Bind does not copy text or blobs, so the bytes of v must stay alive until Step returns.
  Bind(s, 2, v);
  return c_.Step(s);
}

// A missing row or a null value counts as "strict", the more durable setting.
std::variant<std::string, SqlError> Catalog::Durability() {
  std::optional<SqlError> err;
  auto s = c_.Prepare("SELECT v FROM _ravo_meta WHERE k = 'durability'", err);
  if (!s) return *err;
  int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    const char* v = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    return std::string(v ? v : "strict");
  }
  if (rc == SQLITE_DONE) return std::string("strict");
  return FromSqlite(c_.raw(), rc);
}

}  // namespace ravo::engine::storage::sqlite
