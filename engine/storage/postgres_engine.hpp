// Opens the storage engine on a PostgreSQL server: every engine database is a schema of one
// PostgreSQL database, so several ravo-db processes can serve the same data at once.
#pragma once

#include "base/result.hpp"
#include "engine/core/engine.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace ravo::engine::storage {

struct PostgresOptions {
  // libpq connection string ("host=... port=... dbname=... user=..."); a password belongs in
  // PGPASSFILE or PGPASSWORD rather than here, since command lines are visible to every user.
  std::string conninfo;
  // The engine user: its maintenance database always exists (created when missing).
  std::string user;
  std::chrono::milliseconds retentionSweepEvery{std::chrono::seconds(60)};
  // Connections to PostgreSQL kept for requests; more requests than this wait for one.
  int connections = 8;
  std::chrono::milliseconds tombstonesKeptFor{std::chrono::hours(24 * 7)};
};

base::Result<std::unique_ptr<Engine>> OpenPostgresEngine(const PostgresOptions& options);

}  // namespace ravo::engine::storage
