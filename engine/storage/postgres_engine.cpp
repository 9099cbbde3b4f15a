/*
 * Checks the engine user's name, opens the PostgreSQL storage, makes sure the user's maintenance
 * database exists and hands the storage over to a new engine. Each step returns early with a
 * "storage:" error, so an engine is built only on a storage that opened and has that database.
 */
#include "engine/storage/postgres_engine.hpp"

#include "engine/sql/parser.hpp"
#include "engine/storage/engine_impl.hpp"
#include "engine/storage/postgres/storage.hpp"

namespace ravo::engine::storage {

base::Result<std::unique_ptr<Engine>> OpenPostgresEngine(const PostgresOptions& options) {
  if (!sql::ValidName(options.user)) {
    return base::Error("storage: engine user \"" + options.user +
                       "\" cannot name its maintenance database: use 1 to 128 lower-case letters, digits and _, "
                       "not beginning with _");
  }
  postgres::PgStorageOptions po;
  po.conninfo = options.conninfo;
  po.connections = options.connections;
  po.tombstonesKeptFor = options.tombstonesKeptFor;
  auto opened = postgres::OpenPgStorage(po);
  if (auto* e = std::get_if<SqlError>(&opened)) return base::Error("storage: " + e->message);
  auto storage = std::get<std::unique_ptr<Storage>>(std::move(opened));
  // 42P04 is the SQLSTATE for a duplicate database: an earlier start, or another process, has
  // created it already, which is as good as creating it now.
  if (auto e = storage->Create(options.user); e && e->sqlstate != "42P04") {
    return base::Error("storage: maintenance database " + options.user + ": " + e->message);
  }
  EngineOptions eo;
  eo.maintenanceDb = options.user;
  eo.sweepEvery = options.retentionSweepEvery;
  return NewEngine(std::move(storage), eo);
}

}  // namespace ravo::engine::storage
