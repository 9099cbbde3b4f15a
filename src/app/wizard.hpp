// Install-wizard mode: no configuration file exists yet, so the process serves only the
// install wizard until it writes the configuration and restarts itself as the console.
#pragma once

#include "base/log.hpp"

#include <cstdio>
#include <memory>
#include <string>

namespace ravo::app {

// The operator's banner on standard error: where the wizard is, and the setup key when
// one guards it.
void printInstallBanner(std::FILE* out, const std::string& configPath, const std::string& listen,
                        const std::string& key);

// Serves the wizard on listen (the -listen flag). Returns only when serving fails (exit
// status 1); a finished install replaces the process instead of returning.
int serveInstallWizard(const std::string& configPath, const std::string& listen, std::shared_ptr<base::Logger> log);

}  // namespace ravo::app
