/*
 * Opens the engine in three steps that stop at the first failure: open the SQLite storage under
 * the data directory, make sure the database named after the engine user exists and opens, then
 * hand the storage over to NewEngine with the sweep interval. Storage errors come back as text
 * with a "storage: " prefix, without their SQLSTATE.
 */
#include "engine/storage/sqlite_engine.hpp"

#include "engine/sql/parser.hpp"
#include "engine/storage/engine_impl.hpp"
#include "engine/storage/sqlite/storage.hpp"

namespace ravo::engine::storage {

base::Result<std::unique_ptr<Engine>> OpenSqliteEngine(const SqliteOptions& options) {
  if (!sql::ValidName(options.user)) {
    return base::Error("storage: engine user \"" + options.user +
                       "\" cannot name its maintenance database: use 1 to 128 lower-case letters, digits and _, "
                       "not beginning with _");
  }
  sqlite::SqliteStorageOptions so;
  so.dataDir = options.dataDir;
  so.readConnsPerDatabase = options.readConnsPerDatabase;
  so.tombstonesKeptFor = options.tombstonesKeptFor;
  auto opened = sqlite::OpenSqliteStorage(so);
  if (auto* e = std::get_if<SqlError>(&opened)) return base::Error("storage: " + e->message);
  auto storage = std::get<std::unique_ptr<Storage>>(std::move(opened));
  // 42P04 says the database is already there, the normal case on a later start, so it counts as
  // success.
  if (auto e = storage->Create(options.user); e && e->sqlstate != "42P04") {
    return base::Error("storage: maintenance database " + options.user + ": " + e->message);
  }
  // Opening it checks that an existing file is a usable database.
  auto db = storage->Open(options.user);
  if (auto* e = std::get_if<SqlError>(&db)) {
    return base::Error("storage: maintenance database " + options.user + ": " + e->message);
  }
  EngineOptions eo;
  eo.maintenanceDb = options.user;
  eo.sweepEvery = options.retentionSweepEvery;
  return NewEngine(std::move(storage), eo);
}

}  // namespace ravo::engine::storage
