// EngineProcess: a real ravo-db for integration tests. It runs the binary from
// $RAVO_BUILD_DIR/engine/app/ravo-db on 127.0.0.1 with an ephemeral port, a fresh data
// directory, user "ravo" and a generated password kept in a temporary password file.
//
//   testsupport::EngineProcess db;
//   ASSERT_TRUE(db.Start()) << ...;
//   PQconnectdb(db.ConnInfo("ravo").c_str());
//   db.Kill(); ASSERT_TRUE(db.Restart());   // same port, same data
#pragma once

#include "base/result.hpp"
#include "tests/support/process.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ravo::testsupport {

struct EngineOptions {
  std::string user = "ravo";
  // Generates a self-signed certificate and starts the engine with --tls-cert/--tls-key.
  bool tls = false;
  // A libpq connection string: the engine keeps its data in that PostgreSQL database
  // (--backend postgres --pg ...) instead of a data directory.
  std::string pg;
  // Appended to the command line on every start.
  std::vector<std::string> extraArgs;
};

class EngineProcess {
 public:
  explicit EngineProcess(EngineOptions opts = {});
  // Kills the engine if it still runs and removes the temporary directory (kept when the
  // environment variable RAVO_KEEP_TEST_DIRS is set).
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  // Starts the engine and waits until it accepts connections. The first start picks a free
  // port; later starts reuse it.
  base::Result<void> Start();
  // SIGTERM, then waits for the exit.
  void Stop();
  // SIGKILL, then waits for the exit.
  void Kill();
  // SIGSTOP / SIGCONT, each returning once every thread of the engine has stopped /
  // runs again (false if that did not happen within 30 s, or the engine is not running).
  bool Pause();
  bool Resume();
  // Stops the engine if it runs (SIGTERM) and starts it again on the same port and data.
  base::Result<void> Restart();
  bool Running() const { return child_.Running(); }

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  const std::string& user() const { return opts_.user; }
  const std::string& password() const { return password_; }
  const std::string& dataDir() const { return dataDir_; }
  const std::string& passwordFile() const { return passwordFile_; }
  const std::string& logPath() const { return logPath_; }
  const std::string& certPath() const { return certPath_; }  // empty without tls
  const std::string& keyPath() const { return keyPath_; }
  int pid() const { return child_.pid(); }
  // "127.0.0.1:port".
  std::string Addr() const;

  // A libpq key=value connection string for database db (the user's own database when
  // empty); sslmode is "require" with tls, else "disable". extra is appended as given.
  std::string ConnInfo(const std::string& db = "", const std::string& extra = "") const;
  // The log written so far (the engine's standard error across all starts).
  std::string Log() const;

 private:
  base::Result<void> waitReady();

  EngineOptions opts_;
  std::string host_ = "127.0.0.1";
  std::uint16_t port_ = 0;
  std::string password_;
  std::string tmpDir_, dataDir_, passwordFile_, portFile_, logPath_, certPath_, keyPath_;
  ChildProcess child_;
  std::string setupError_;
};

// The ravo-db binary: $RAVO_BUILD_DIR/engine/app/ravo-db, or without that variable the
// engine/app/ravo-db of the nearest build directory above the running test binary.
std::string EngineBinary();

}  // namespace ravo::testsupport
