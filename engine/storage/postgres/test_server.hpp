// A throwaway PostgreSQL server for tests, from the Debian "postgresql" package: initdb in a
// temporary directory (as the "postgres" user when the tests run as root), listening on
// loopback only at a free port, stopped by its pid and removed when the process exits.
#pragma once

#include <string>

namespace ravo::engine::storage::postgres {

class TestServer {
 public:
  // Starts the server on first use; nullptr (with why) when it cannot be started.
  static TestServer* Get(std::string* why = nullptr);
  // A fresh, empty PostgreSQL database: its libpq connection string.
  std::string NewDatabase();
  int port() const { return port_; }
  // The postmaster's pid (the parent of every backend), or -1.
  int PostmasterPid() const;
  ~TestServer();

 private:
  TestServer() = default;
  bool Start(std::string& why);

  std::string dir_, bin_;
  int port_ = 0;
  int runnerPid_ = -1;
  int counter_ = 0;
};

}  // namespace ravo::engine::storage::postgres
