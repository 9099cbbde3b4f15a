// Child processes for integration tests: start a program, signal it by its pid, reap it.
// Only the process a ChildProcess started is ever signalled.
#pragma once

#include "base/result.hpp"

#include <sys/types.h>

#include <cstdint>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ravo::testsupport {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // SIGKILLs and reaps a child that is still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (a path) with argv; the child's stdout and stderr are appended to
  // outputPath (or inherited when empty); env entries are added to the current environment.
  base::Result<void> Start(const std::vector<std::string>& argv, const std::string& outputPath = "",
                           const std::map<std::string, std::string>& env = {});

  pid_t pid() const { return pid_; }
  bool Running() const { return pid_ > 0; }
  // Sends sig to the child (no-op when it is not running).
  void Signal(int sig);
  // Non-blocking: true once the child has exited (its status is then in ExitStatus).
  bool Exited();
  // Blocks until the child exits; returns the wait status.
  int Wait();
  // The raw wait status of the last exit, if any.
  std::optional<int> ExitStatus() const { return status_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct ProcessOutput {
  int exitCode = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs a program to completion with the given standard input, capturing its output.
base::Result<ProcessOutput> RunProcess(const std::vector<std::string>& argv, const std::string& stdinText = "",
                                       const std::map<std::string, std::string>& env = {});

// A loopback port nobody listens on right now (bound and released; the caller binds it next).
std::uint16_t FreeLoopbackPort();

// True when something accepts connections on the loopback port now.
bool AcceptsOnLoopback(std::uint16_t port);

// The whole file, or "" when it cannot be read (tests print it on failure).
std::string ReadFile(const std::string& path);

}  // namespace ravo::testsupport
