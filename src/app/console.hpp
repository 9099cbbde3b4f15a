// Console mode: the normal server.
#pragma once

#include "base/log.hpp"
#include "config/config.hpp"

#include <memory>
#include <optional>
#include <string>

namespace ravo::app {

// Start-up steps that need no other module: load the configuration, select the log level
// (replacing log and the default logger when it is not info), validate. A failure is logged
// as an error record "config" and gives nullopt; the caller exits 1.
std::optional<config::Config> prepareConsole(const std::string& configPath, std::shared_ptr<base::Logger>& log);

// Runs console mode and returns the exit status.
int serveConsole(const std::string& configPath, std::shared_ptr<base::Logger> log);

}  // namespace ravo::app
