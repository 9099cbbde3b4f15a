// The PostgreSQL backend: every engine database is a schema "ravo_d<id>" of one PostgreSQL
// database, listed in "ravo_catalog"."databases". Several ravo-db processes may serve the
// same PostgreSQL database at once: counters are taken under row locks that the writing
// transaction holds until it commits, and r_data wake-ups travel by PostgreSQL's
// LISTEN/NOTIFY.
#pragma once

#include "engine/storage/storage.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace ravo::engine::storage::postgres {

struct PgStorageOptions {
  std::string conninfo;  // libpq connection string of the PostgreSQL database
  int connections = 8;   // connections kept for requests (shared by every engine database)
  std::chrono::milliseconds tombstonesKeptFor{std::chrono::hours(24 * 7)};
};

// Connects, and creates the catalog schema when missing.
std::variant<std::unique_ptr<Storage>, SqlError> OpenPgStorage(const PgStorageOptions& options);

}  // namespace ravo::engine::storage::postgres
