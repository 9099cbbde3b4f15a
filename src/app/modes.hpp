// The entry point's pieces: flags, the initial logger and the choice of mode.
//
// The process runs in exactly one mode, chosen once: a subcommand when the command line
// names one (flags must come before the word), the install wizard when the configuration
// file does not exist, and otherwise the console server.
#pragma once

#include "base/log.hpp"

#include <memory>
#include <string>
#include <vector>

namespace ravo::app {

inline constexpr const char* kDefaultConfigPath = "ravo-murl.json";
inline constexpr const char* kDefaultWizardListen = "0.0.0.0:9080";

struct CommandLine {
  std::string configPath;
  std::string wizardListen;
  std::string word;               // the subcommand, empty when there is none
  std::vector<std::string> args;  // what follows the subcommand
};

enum class Mode { Subcommand, InstallWizard, Console };

// True exactly when the configuration file does not exist; any other outcome of the test
// leaves the decision to console mode, which reports a file it cannot read.
bool needsSetup(const std::string& configPath);

Mode decideMode(const CommandLine& cl);

// The whole program: parses args (without the program name), installs the initial logger,
// runs the chosen mode and returns the exit status.
int run(const std::vector<std::string>& args);

}  // namespace ravo::app
