// The SQLite backend: one SQLite file "<name>.db" per database in the data directory.
//
// The databases of a data directory: creating, opening, dropping and listing them, and the
// lock file that keeps a second engine off the directory. What one database does is in
// database.hpp, how a file is laid out in catalog.hpp.
#pragma once

#include "engine/storage/storage.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace ravo::engine::storage::sqlite {

struct SqliteStorageOptions {
  std::string dataDir;
  int readConnsPerDatabase = 4;
  // Databases kept open while nobody uses them; past this the least recently used idle one
  // is closed (and opened again on demand). Databases in use are never closed.
  std::size_t maxIdleOpen = 64;
  // How long a deleted rows-table row stays visible to rows feeds as a tombstone.
  std::chrono::milliseconds tombstonesKeptFor{std::chrono::hours(24 * 7)};
};

// Opens the data directory (creating it when missing), takes its lock file and reads which
// databases it holds; from then on that list is kept by the engine, not read again.
std::variant<std::unique_ptr<Storage>, SqlError> OpenSqliteStorage(const SqliteStorageOptions& options);

}  // namespace ravo::engine::storage::sqlite
