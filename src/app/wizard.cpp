/*
 * Serves the install wizard until serving fails, then logs the reason and returns 1. Unless the
 * listen address is loopback, a setup key must be had before the banner is printed or the address
 * bound. A failed bind, an error from the serve loop and an exception all end up in served, so one
 * log record covers them.
 */
#include "app/wizard.hpp"

#include "app/blocking.hpp"
#include "http/server.hpp"
#include "setup/addr.hpp"
#include "setup/setup.hpp"

#include <exception>

namespace ravo::app {

void printInstallBanner(std::FILE* out, const std::string& configPath, const std::string& listen,
                        const std::string& key) {
  std::fprintf(out, "\n  ravo-murl — no config at %s, running the install wizard\n", configPath.c_str());
  std::fprintf(out, "  open http://%s\n", setup::browserHost(listen).c_str());
  if (!key.empty()) std::fprintf(out, "  from the network, add ?key=%s to the URL (loopback needs no key)\n", key.c_str());
  std::fputs("  the wizard provisions the anchor vhost in ravo-db, writes the config, and starts the console\n\n", out);
  // Serving follows and blocks, so a buffered out must be emptied here for the operator to see the
  // banner.
  std::fflush(out);
}

int serveInstallWizard(const std::string& configPath, const std::string& listen, std::shared_ptr<base::Logger> log) {
  setup::Server wizard{configPath, listen, "", log};
  if (!setup::isLoopback(listen)) {
    auto key = wizard.EnsureToken();
    if (!key) {
      // Without a key the wizard would be open to the whole network.
      log->Error("install wizard", {{"err", key.error()}});
      return 1;
    }
    if (key->second) log->Info("setup key minted (also beside the config as setup-token)");
  }
  printInstallBanner(stderr, configPath, listen, wizard.Token);

  // Declared before srv, which is given its executor, so the runtime is destroyed after the
  // server.
  base::Runtime rt;
  auto srv = http::Server::New(rt.Executor(), wizard.Handler(), log);
  base::Error served("serve: stopped");
  if (auto bound = srv->Listen(listen); !bound) {
    served = bound.error();
  } else {
    try {
      served = runBlocking(rt, srv->Serve());
    } catch (const std::exception& e) {
      served = base::Error(e.what());
    }
  }
  log->Error("install wizard", {{"err", served}});
  return 1;
}

}  // namespace ravo::app
