// The install wizard: what the process serves when it starts without a configuration file.
//
// A small JSON API under "/api/setup/" (status, test-db, finish, reconnect) plus the wizard
// UI on every other path. finish provisions a fresh anchor database in the engine, reconnect
// attaches to a finished one; both end in the hand-over: the configuration file is written,
// the setup key file removed, the answer sent, and then the process image is replaced by a
// fresh start of the same executable with the same arguments and environment, which finds
// the file and runs as the console server.
//
// The engine database, not the configuration file, says whether a deployment is installed.
#pragma once

#include "base/log.hpp"
#include "http/request.hpp"

#include <memory>
#include <string>
#include <utility>

namespace ravo::setup {

// True exactly when the file system reports that the configuration file does not exist.
bool NeedsSetup(const std::string& configPath);

struct Server {
  std::string ConfigPath;  // the configuration file the hand-over writes
  std::string Listen;      // the wizard's own listen address
  std::string Token;       // the setup key; empty (loopback) disables every key check
  std::shared_ptr<base::Logger> Log;  // none: records are discarded

  // The key from the key file beside the configuration when it holds one (reused as it
  // is), else a new key written there (0600, directory created 0750). Sets Token; the flag
  // says whether the key was generated now. A key file that cannot be written leaves the
  // key in memory only; a random source that fails leaves Token empty and reports the error.
  base::Result<std::pair<std::string, bool>> EnsureToken();

  // True when the key-protected call r may proceed.
  bool authorized(const http::Request& r) const;
  bool matches(std::string_view provided) const;

  // The wizard's router. Token, ConfigPath, Listen and Log are copied: set them first.
  http::Handler Handler() const;

  std::shared_ptr<base::Logger> logger() const;
};

// The answer for every "/api/setup/" request once the system is installed.
http::Handler GoneHandler();

}  // namespace ravo::setup
