// The SQLite backend: one SQLite file "<name>.db" per database in the data directory.
//
// Layout inside a database file:
//   _ravo_meta    (k, v): "durability" ("strict"/"relaxed"), "rev" (the revision counter of
//                 all rows tables of the database)
//   _ravo_tables  one row per table: kind ("rows"/"ts"), user columns, sync flag, epoch, last
//                 seq, retention horizon (highest seq removed by retention), retention days
//   t_<name>      the table itself; _pos orders rows by arrival, engine columns keep their
//                 dialect names, user columns keep theirs (all names are checked identifiers,
//                 always double-quoted).
// Every value reaches SQLite as a bound parameter; no text from a request is ever spliced into
// an SQLite statement except checked names.
//
// Concurrency: per database one writer connection, driven by whichever request thread leads
// the group commit (waiting write requests run together in one SQLite transaction, each inside
// its own savepoint, and are answered after the one COMMIT), and a small pool of read
// connections that WAL keeps from ever waiting for the writer.
#pragma once

#include "engine/storage/storage.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace ravo::engine::storage {

struct SqliteStorageOptions {
  std::string dataDir;
  int readConnsPerDatabase = 4;
  // How long a deleted rows-table row stays visible to rows feeds as a tombstone.
  std::chrono::milliseconds tombstonesKeptFor{std::chrono::hours(24 * 7)};
};

// Opens the data directory (creating it when missing) and takes its lock file.
std::variant<std::unique_ptr<Storage>, SqlError> OpenSqliteStorage(const SqliteStorageOptions& options);

}  // namespace ravo::engine::storage
