// Opens the storage engine on its embedded SQLite backend: one SQLite file per database under
// the data directory. The protocol server constructs it once at start-up and hands every
// authenticated connection to Engine::Connect.
#pragma once

#include "base/result.hpp"
#include "engine/core/engine.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace ravo::engine::storage {

struct SqliteOptions {
  // Directory holding one "<name>.db" file per database; created when missing. Only one
  // engine may use it at a time (an exclusive lock file enforces that).
  std::string dataDir;
  // The engine user: the maintenance database of that name always exists (created here when
  // missing), so the name must be a valid database name (lower-case letters, digits, "_").
  std::string user;
  // How often the background sweep deletes rows past their table's retention.
  std::chrono::milliseconds retentionSweepEvery{std::chrono::seconds(60)};
  // Read connections kept per database (opened lazily); a busy database makes readers wait
  // for one instead of opening more.
  int readConnsPerDatabase = 4;
  // How long a deleted row of a rows table stays as a tombstone (r_deleted true) for readers
  // that follow the table by r_rev; a reader whose cursor lies below a purged tombstone is
  // told to resync in full.
  std::chrono::milliseconds tombstonesKeptFor{std::chrono::hours(24 * 7)};
};

// Opens (and creates when needed) the data directory and the maintenance database. The engine
// is thread-safe: Connect and every Session may be used from any thread.
base::Result<std::unique_ptr<Engine>> OpenSqliteEngine(const SqliteOptions& options);

}  // namespace ravo::engine::storage
