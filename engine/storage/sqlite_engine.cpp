#include "engine/storage/sqlite_engine.hpp"

namespace ravo::engine::storage {

base::Result<std::unique_ptr<Engine>> OpenSqliteEngine(const SqliteOptions&) {
  return base::Error("storage: SQLite backend not built yet");
}

}  // namespace ravo::engine::storage
