// Subcommand mode: maintenance commands that run against the configured engine and end.
#pragma once

#include "base/log.hpp"

#include <memory>
#include <string>
#include <vector>

namespace ravo::app {

// Runs the command word with its positional arguments and returns the exit status. Logs
// with log as given (the configuration's log level is not applied here).
int runSubcommand(const std::string& word, const std::vector<std::string>& args, const std::string& configPath,
                  std::shared_ptr<base::Logger> log);

}  // namespace ravo::app
