// What a SQLite database file records about itself.
//
// Layout inside a database file:
//   _ravo_meta    (k, v): "durability" ("strict"/"relaxed"), "rev" (the revision counter of
//                 all rows tables of the database)
//   _ravo_tables  one row per table: kind ("rows"/"ts"), user columns, sync flag, epoch, last
//                 seq, retention horizon (highest seq removed by retention), retention days
//   t_<name>      the table itself; _pos orders rows by arrival, engine columns keep their
//                 dialect names, user columns keep theirs (all names are checked identifiers,
//                 always double-quoted); rows tables also keep _dts, when a tombstone was made.
#pragma once

#include "engine/storage/sqlite/conn.hpp"
#include "engine/storage/tables.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace ravo::engine::storage::sqlite {

// Creates the catalog tables of a new database (a no-op on an existing one).
extern const char* const kSchema;

// The quoted SQLite name of a user table.
std::string Phys(std::string_view table);

class Catalog {
 public:
  explicit Catalog(Conn& c) : c_(c) {}

  // 42P01 "no such table" when it does not exist.
  std::variant<TableInfo, SqlError> Load(const std::string& name);
  std::optional<SqlError> SaveSeq(const std::string& table, std::int64_t seq);
  std::optional<SqlError> SaveHorizon(const std::string& table, std::int64_t horizon);
  // A counter of _ravo_meta; 0 when missing.
  std::variant<std::int64_t, SqlError> MetaInt(const char* key);
  std::optional<SqlError> SetMeta(const char* key, const Bound& v);
  // "strict" or "relaxed".
  std::variant<std::string, SqlError> Durability();

 private:
  Conn& c_;
};

}  // namespace ravo::engine::storage::sqlite
