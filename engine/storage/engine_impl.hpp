// The generic engine over a Storage backend: sessions, request splitting, LISTEN and
// notifications, and the background sweep thread.
#pragma once

#include "engine/core/engine.hpp"
#include "engine/storage/storage.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace ravo::engine::storage {

struct EngineOptions {
  // The database named like the engine user; it can never be dropped.
  std::string maintenanceDb;
  std::chrono::milliseconds sweepEvery{std::chrono::seconds(60)};
};

// Takes ownership of the backend. Destroying the engine stops its sweep thread; sessions may
// outlive it (they keep the backend and the notification hub alive).
std::unique_ptr<Engine> NewEngine(std::unique_ptr<Storage> storage, const EngineOptions& options);

}  // namespace ravo::engine::storage
