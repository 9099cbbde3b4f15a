#include "app/console.hpp"

#include "app/blocking.hpp"
#include "app/console_store.hpp"
#include "app/levels.hpp"
#include "amqp/server.hpp"
#include "app/version.hpp"
#include "broker/broker.hpp"
#include "http/gone.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "panel/panel.hpp"
#include "panel/webui/spa.hpp"
#include "wire/wire.hpp"

#include <cstdio>
#include <exception>

namespace ravo::app {

std::optional<config::Config> prepareConsole(const std::string& configPath, std::shared_ptr<base::Logger>& log) {
  auto cfg = config::Load(configPath);
  if (!cfg) {
    log->Error("config", {{"err", cfg.error()}});
    return std::nullopt;
  }
  // The level is applied before validation, so a validation error already goes through the chosen
  // logger. A load failure can only use the caller's.
  int level = parseLevel(cfg->LogLevel);
  if (level != static_cast<int>(base::Level::Info)) {
    // log is a reference to the caller's pointer, so the start-up steps that follow use the
    // replacement too.
    log = std::make_shared<base::Logger>(level, stderr);
    base::SetDefaultLogger(log);
  }
  if (auto v = config::Validate(*cfg); !v) {
    log->Error("config", {{"err", v.error()}});
    return std::nullopt;
  }
  return std::move(*cfg);
}

namespace {

// Restores the durable AMQP topology, then serves the AMQP listener in a task of its own.
// Its failures are logged and never stop the console.
void startAMQP(base::Runtime& rt, const config::Config& cfg, const std::shared_ptr<broker::Broker>& br,
               const std::shared_ptr<store::Store>& st, const std::shared_ptr<base::Logger>& log) {
  auto gw = amqp::Server::New(br, st, log, rt.Executor(), cfg.AMQPQueueRetentionDays);
  try {
    // Start-up waits here, hence the ten second limit on the context. An exception is caught so
    // that the listener still starts.
    runBlocking(rt, gw->LoadTopology(base::Ctx::Background().WithTimeout(std::chrono::seconds(10))));
  } catch (const std::exception& e) {
    log->Warn("amqp: load durable topology", {{"err", e.what()}});
  }
  // The address is bound before the task is spawned, so a port in use is reported at once and no
  // task is left behind.
  auto bound = gw->Listen(cfg.AMQPListen);
  if (!bound) {
    log->Error("amqp serve", {{"err", bound.error()}});
    return;
  }
  log->Info("amqp listening", {{"addr", *bound}});
  // The pointers are parameters, not captures: a coroutine copies its parameters into its frame,
  // whereas captures would die with the lambda when this function returns.
  auto serve = [](std::shared_ptr<amqp::Server> gw, std::shared_ptr<base::Logger> log) -> boost::asio::awaitable<void> {
    auto err = co_await gw->Serve();
    log->Error("amqp serve", {{"err", err}});
  };
  base::Spawn(rt.Strand(), serve(gw, log), "amqp serve");
}

}  // namespace

int serveConsole(const std::string& configPath, std::shared_ptr<base::Logger> log) {
  auto cfg = prepareConsole(configPath, log);
  if (!cfg) return 1;
  // One shard per four cores, not the default two: with fewer, busier threads a wake-up
  // carries more work, and flat out the broker spends about a tenth less CPU per message at
  // the same rate (15 cores: 4 shards against 7; bench/README.md has the figures).
  base::Runtime rt(base::Runtime::OnePer(4));
  auto st = openConsoleStore(rt, *cfg, configPath, *log);
  if (!st) return 1;
  auto secret = loadSessionSecret(rt, st, *log);
  if (!secret) return 1;

  auto br = broker::Broker::New(st, log, rt.Executor());
  base::Result<void> tokens = base::Error("not run");
  try {
    tokens = runBlocking(rt, br->ReloadTokens(base::Ctx::Background()));
  } catch (const std::exception& e) {
    tokens = base::Error(e.what());
  }
  if (!tokens) {
    log->Error("token cache", {{"err", tokens.error()}});
    return 1;
  }

  // The AMQP listener joins this router as it lands.
  http::Router router;
  panel::Server console{st, br, *secret, cfg->InsecureCookies, kVersion};
  if (auto r = console.Routes(router); !r) {
    log->Error("serve", {{"err", r.error()}});
    return 1;
  }
  wire::Server wireServer{br, log};
  if (auto r = wireServer.Routes(router); !r) {
    log->Error("serve", {{"err", r.error()}});
    return 1;
  }
  if (auto r = router.Handle("/api/setup/", http::GoneHandler()); !r) {
    log->Error("serve", {{"err", r.error()}});
    return 1;
  }
  // The one place the console UI is mounted: "/" (any method) takes every request that no
  // pattern above claims, including unknown "/api/" paths and wrong methods on known ones.
  if (auto r = router.Handle("/", panel::ServeSPA()); !r) {
    log->Error("serve", {{"err", r.error()}});
    return 1;
  }

  if (!cfg->AMQPListen.empty()) startAMQP(rt, *cfg, br, st, log);

  auto srv = http::Server::New(rt.Executor(), router.AsHandler(), log);
  if (auto bound = srv->Listen(cfg->Listen); !bound) {
    log->Error("serve", {{"err", bound.error()}});
    return 1;
  }
  log->Info("ravo-murl listening",
            {{"addr", cfg->Listen}, {"version", kVersion}, {"engine", cfg->Engine.Addr}, {"anchor", cfg->Engine.DB}});
  base::Error served("serve: stopped");
  try {
    served = runBlocking(rt, srv->Serve());
  } catch (const std::exception& e) {
    served = base::Error(e.what());
  }
  log->Error("serve", {{"err", served}});
  return 1;
}

}  // namespace ravo::app
