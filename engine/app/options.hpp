// The ravo-db command line.
#pragma once

#include "base/result.hpp"

#include <string>
#include <vector>

namespace ravo::engine::app {

struct Options {
  std::string listen = "127.0.0.1:5432";
  std::string dataDir;
  std::string backend = "sqlite";  // "sqlite" (files under --data) or "postgres" (--pg)
  std::string pg;                  // libpq connection string of the PostgreSQL database
  std::string user;
  std::string passwordFile;
  std::string passwordEnv;
  std::string tlsCert, tlsKey;
  std::string portFile;   // the bound port is written here once listening (for tests and scripts)
  std::string logLevel = "info";
  unsigned ioThreads = 0;  // 0: one per two cores, at least one
  unsigned workers = 0;    // blocking pool for storage work; 0: max(4, 2 * cores)
  unsigned stopGrace = 5;  // seconds a stop waits for requests in flight to be answered
  bool help = false;
  bool version = false;
};

// Parses argv[1..]; errors name the offending flag.
base::Result<Options> ParseOptions(const std::vector<std::string>& args);

// Reads the password from --password-file (trailing line break removed) or the variable
// named by --password-env. There is no built-in password: no source, or an empty password,
// is an error, and so is a password outside ASCII (clients would normalise it differently).
base::Result<std::string> LoadPassword(const Options& o);

// Splits "host:port" or "[v6]:port".
base::Result<std::pair<std::string, unsigned short>> SplitHostPort(const std::string& addr);

extern const char* const kUsage;

}  // namespace ravo::engine::app
