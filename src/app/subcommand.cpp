#include "app/subcommand.hpp"

#include "app/admin_commands.hpp"

#include "base/format.hpp"
#include "config/config.hpp"

#include <cstdio>

namespace ravo::app {

int runSubcommand(const std::string& word, const std::vector<std::string>& args, const std::string& configPath,
                  std::shared_ptr<base::Logger> log) {
  auto cfg = config::Load(configPath);
  if (!cfg) {
    log->Error("config", {{"err", cfg.error()}});
    return 1;
  }
  // Checked before the word, so even an unknown word on an unconfigured machine points
  // the operator at the install first.
  if (cfg->Engine.Addr.empty()) {
    std::fprintf(stderr, "no engine configured in %s — run the broker with no arguments to install first\n",
                 configPath.c_str());
    return 1;
  }
  if (auto rc = runAdminCommand(word, args, *cfg, log)) return *rc;
  std::fprintf(stderr, "%s",
               base::Sprintf("unknown command %q (want: migrate, reset-password <username>, create-token <name> "
                             "[vhosts|*])\n",
                             word)
                   .c_str());
  return 2;
}

}  // namespace ravo::app
