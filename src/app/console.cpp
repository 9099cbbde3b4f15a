#include "app/console.hpp"

#include "app/console_store.hpp"
#include "app/levels.hpp"

#include <cstdio>

namespace ravo::app {

std::optional<config::Config> prepareConsole(const std::string& configPath, std::shared_ptr<base::Logger>& log) {
  auto cfg = config::Load(configPath);
  if (!cfg) {
    log->Error("config", {{"err", cfg.error()}});
    return std::nullopt;
  }
  int level = parseLevel(cfg->LogLevel);
  if (level != static_cast<int>(base::Level::Info)) {
    log = std::make_shared<base::Logger>(level, stderr);
    base::SetDefaultLogger(log);
  }
  if (auto v = config::Validate(*cfg); !v) {
    log->Error("config", {{"err", v.error()}});
    return std::nullopt;
  }
  return std::move(*cfg);
}

int serveConsole(const std::string& configPath, std::shared_ptr<base::Logger> log) {
  auto cfg = prepareConsole(configPath, log);
  if (!cfg) return 1;
  base::Runtime rt;
  auto st = openConsoleStore(rt, *cfg, configPath, *log);
  if (!st) return 1;
  auto secret = loadSessionSecret(rt, st, *log);
  if (!secret) return 1;
  // The broker core and the HTTP server are not wired in yet; stop rather than pretend to
  // serve.
  std::fprintf(stderr,
               "ravo-murl: the registry store is open, but this build cannot serve the console yet\n"
               "  (the broker core and HTTP server are not wired in); exiting\n");
  return 1;
}

}  // namespace ravo::app
