/*
 * Gives the tests of one process a single shared PostgreSQL server, started on the first Get and
 * stopped when the static that owns it is destroyed. Start finds the binaries, makes a private
 * directory, runs initdb to its end and then postgres as a child, and counts the server as up only
 * once it answers a ping. A forked watchdog covers the case where the process dies without running
 * destructors. After that, NewDatabase gives each caller a database of its own on the same server.
 */
#include "engine/storage/postgres/test_server.hpp"

#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ravo::engine::storage::postgres {
namespace {

namespace fs = std::filesystem;

std::string FindBin() {
  std::string best;
  std::error_code ec;
  for (fs::directory_iterator it("/usr/lib/postgresql", ec), end; !ec && it != end; it.increment(ec)) {
    std::string bin = it->path().string() + "/bin";
    if (fs::exists(bin + "/initdb") && bin > best) best = bin;
  }
  return best;
}

// Binds to port 0 so that the kernel picks an unused loopback port, reads the number back and
// closes the socket. The port is only free at that moment, and another process may take it before
// postgres does, which is why Start tries again with a new one. 0 means no port was found.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Runs argv (as the postgres user when we are root); answers the child's pid.
int Spawn(std::vector<std::string> argv, bool asPostgres, const std::string& logFile) {
  // execv searches no PATH, so the first element must be an absolute path, here and in the
  // callers. With runuser in front, the pid returned is that of runuser and not of the program it
  // runs.
  if (asPostgres) argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (!logFile.empty()) {
    // Append mode lets initdb and each postgres attempt share one log without erasing what came
    // before.
    FILE* f = std::freopen(logFile.c_str(), "a", stdout);
    (void)f;
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// Blocks until the child ends and reaps it; -1 stands for a child that did not exit by itself,
// such as one killed by a signal.
int Wait(int pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A child that outlives a crashed test process just long enough to stop its server: it waits
// for the end of a pipe only the test process holds, then sends the postmaster fast shutdown.
// Only async-signal-safe calls run in it.
void StartWatchdog(const std::string& pidFile) {
  int fds[2];
  // Close-on-exec keeps programs this process starts later from inheriting the write end; a copy
  // held by one of them would delay the end of file the watchdog waits for.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_t pid = ::fork();
  if (pid < 0) return;
  if (pid > 0) {
    ::close(fds[0]);  // the write end stays open, unnoticed, until this process ends
    return;
  }
  ::close(fds[1]);
  char c;
  // Nothing is written to the pipe, so read blocks until the last write end closes and then
  // returns 0.
  while (::read(fds[0], &c, 1) > 0) {
  }
  // After an orderly shutdown the directory is already gone, the open fails and no signal is sent.
  int fd = ::open(pidFile.c_str(), O_RDONLY);
  if (fd >= 0) {
    char buf[32] = {};
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    long pm = 0;
    // Parses the first line by hand and stops at its newline: "812\n" gives 8, 81, 812.
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) pm = pm * 10 + (buf[i] - '0');
    if (pm > 0) ::kill(static_cast<pid_t>(pm), SIGINT);
  }
  ::_exit(0);
}

std::unique_ptr<TestServer>& Instance() {
  static std::unique_ptr<TestServer> s;
  return s;
}

}  // namespace

TestServer* TestServer::Get(std::string* why) {
  static std::mutex mu;
  static std::string failed;
  std::lock_guard lk(mu);
  auto& s = Instance();
  // A failed start is remembered in failed, so later calls report the same reason at once instead
  // of running initdb again.
  if (!s && failed.empty()) {
    std::unique_ptr<TestServer> t(new TestServer());
    std::string w;
    if (t->Start(w)) {
      s = std::move(t);
    } else {
      failed = w.empty() ? "PostgreSQL did not start" : w;
    }
  }
  if (!s && why) *why = failed;
  return s.get();
}

bool TestServer::Start(std::string& why) {
  bin_ = FindBin();
  if (bin_.empty()) {
    why = "no PostgreSQL server under /usr/lib/postgresql (scripts/install-deps installs it)";
    return false;
  }
  char tmpl[] = "/tmp/ravo-pg-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    why = "mkdtemp failed";
    return false;
  }
  dir_ = tmpl;
  // initdb and postgres refuse to run as root, so the directory must belong to the postgres user
  // before either is spawned.
  bool root = ::geteuid() == 0;
  if (root) {
    passwd* pw = ::getpwnam("postgres");
    if (!pw || ::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      why = "running as root, but cannot hand " + dir_ + " to the postgres user";
      return false;
    }
  }
  std::string data = dir_ + "/data", log = dir_ + "/log";
  if (Wait(Spawn({bin_ + "/initdb", "-D", data, "-U", "ravo", "--auth=trust", "-E", "UTF8", "--no-sync",
                  "--locale=C"},
                 root, log)) != 0) {
    why = "initdb failed (see " + log + ")";
    return false;
  }
  // Up to five attempts, each on a new port. Within one, the server is pinged up to 600 times, 50
  // ms apart, so about 30 seconds of waiting. runnerPid_ is set only after a successful ping and
  // ends both loops.
  for (int attempt = 0; attempt < 5 && runnerPid_ < 0; ++attempt) {
    port_ = FreePort();
    // -k puts the Unix socket into the private directory, so the server needs no access to the
    // system's default socket directory.
    int pid = Spawn({bin_ + "/postgres", "-D", data, "-p", std::to_string(port_), "-k", dir_, "-c",
                     "listen_addresses=127.0.0.1", "-c", "max_connections=200"},
                    root, log);
    std::string info = "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=postgres user=ravo";
    for (int i = 0; i < 600; ++i) {
      if (PQping(info.c_str()) == PQPING_OK) {
        runnerPid_ = pid;
        break;
      }
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) break;  // exited: the port was taken meanwhile
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (runnerPid_ < 0) {
    why = "postgres did not start (see " + log + ")";
    return false;
  }
  StartWatchdog(data + "/postmaster.pid");
  return true;
}

std::string TestServer::NewDatabase() {
  // Process id and counter keep the names apart: process 812 gets t812_1, then t812_2.
  std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++counter_);
  std::string admin = "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=postgres user=ravo";
  PGconn* c = PQconnectdb(admin.c_str());
  PGresult* r = PQexec(c, ("CREATE DATABASE " + name).c_str());
  PQclear(r);
  PQfinish(c);
  return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + name + " user=ravo";
}

int TestServer::PostmasterPid() const {
  // The first line of postmaster.pid.
  int pm = -1;
  // When the file cannot be opened or is empty, the extraction leaves pm at -1.
  std::ifstream f(dir_ + "/data/postmaster.pid");
  f >> pm;
  return pm;
}

TestServer::~TestServer() {
  if (runnerPid_ > 0) {
    // The process we started may be runuser in front of the postmaster.
    int pm = PostmasterPid();
    // SIGINT is PostgreSQL's fast shutdown: sessions are ended, nothing is kept waiting.
    ::kill(pm > 0 ? pm : runnerPid_, SIGINT);
    // The directory may go only after the server has ended, since a running postmaster still uses
    // its files. After a failed Start, runnerPid_ is -1 and just the directory is removed.
    Wait(runnerPid_);
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

}  // namespace ravo::engine::storage::postgres
