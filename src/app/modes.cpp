/*
 * Turns the command line into one mode and runs it to its exit status. run fills a CommandLine
 * from the flags, installs the logger, then adds the subcommand word, which decideMode tests
 * before looking for the configuration file. Help and flag errors return before the logger is
 * installed, so they go straight to stderr.
 */
#include "app/modes.hpp"

#include "app/console.hpp"
#include "app/flags.hpp"
#include "app/subcommand.hpp"
#include "app/wizard.hpp"
#include "setup/setup.hpp"

#include <cstdio>

namespace ravo::app {

bool needsSetup(const std::string& configPath) { return setup::NeedsSetup(configPath); }

Mode decideMode(const CommandLine& cl) {
  // A subcommand never falls through to the wizard, even without a configuration file.
  if (!cl.word.empty()) return Mode::Subcommand;
  if (needsSetup(cl.configPath)) return Mode::InstallWizard;
  return Mode::Console;
}

int run(const std::vector<std::string>& args) {
  CommandLine cl;
  FlagSet flags("ravo-murl");
  flags.String("config", kDefaultConfigPath, "config file path", &cl.configPath);
  flags.String("listen", kDefaultWizardListen, "install-wizard listen (used only when no config exists)",
               &cl.wizardListen);
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::Ok:
      break;
    case FlagSet::Outcome::Help:
      std::fputs(flags.Usage().c_str(), stderr);
      return 0;
    case FlagSet::Outcome::Error:
      std::fprintf(stderr, "%s\n%s", flags.Error().c_str(), flags.Usage().c_str());
      return 2;
  }

  // The level is fixed at info because the configuration has not been read yet.
  auto log = std::make_shared<base::Logger>(static_cast<int>(base::Level::Info), stderr);
  base::SetDefaultLogger(log);

  // "create-token bob" gives the word create-token and args holding bob; begin() + 1 needs this
  // non-empty test.
  if (!flags.Args().empty()) {
    cl.word = flags.Args().front();
    cl.args.assign(flags.Args().begin() + 1, flags.Args().end());
  }
  switch (decideMode(cl)) {
    case Mode::Subcommand:
      return runSubcommand(cl.word, cl.args, cl.configPath, log);
    case Mode::InstallWizard:
      return serveInstallWizard(cl.configPath, cl.wizardListen, log);
    case Mode::Console:
      break;
  }
  return serveConsole(cl.configPath, log);
}

}  // namespace ravo::app
