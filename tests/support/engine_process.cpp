/*
 * Runs a real ravo-db as a child process and controls it from start to kill. The constructor
 * prepares a temporary directory with the password, the optional certificate and the paths for
 * later starts, and keeps a failure in setupError_ for Start to report. Start launches the child,
 * and waitReady then learns the port from a file the engine writes and probes it until a
 * connection succeeds. That port stays in the object, so a restart listens on the same address.
 * Pause and Resume watch thread states in /proc, which ties them to Linux.
 */
#include "tests/support/engine_process.hpp"

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "tests/support/tls_material.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ravo::testsupport {
namespace fs = std::filesystem;

namespace {

// A missing file reads as "", which lets waitReady poll the port file before it exists.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Checks only that something accepts the connection, and closes it without sending anything. host
// must be a numeric IPv4 address, because inet_pton resolves no names.
bool canConnect(const std::string& host, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string EngineBinary() {
  if (const char* dir = std::getenv("RAVO_BUILD_DIR"); dir != nullptr && *dir != '\0') {
    return std::string(dir) + "/engine/app/ravo-db";
  }
  // Without the variable, the build tree is the nearest ancestor of this test binary that
  // holds the engine.
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  // For a binary in /b/tests/x this tries /b/tests/x, /b/tests and then /b; the root itself is not
  // tried. If the link cannot be read, ec skips the loop.
  for (p = p.parent_path(); !ec && !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (fs::exists(p / "engine/app/ravo-db")) return (p / "engine/app/ravo-db").string();
  }
  return "./engine/app/ravo-db";
}

EngineProcess::EngineProcess(EngineOptions opts) : opts_(std::move(opts)) {
  std::string tmpl = (fs::temp_directory_path() / "ravo-db-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    setupError_ = "mkdtemp failed";
    return;
  }
  tmpDir_ = tmpl;
  dataDir_ = tmpDir_ + "/data";
  passwordFile_ = tmpDir_ + "/password";
  portFile_ = tmpDir_ + "/port";
  logPath_ = tmpDir_ + "/ravo-db.log";
  // 18 bytes become 36 hex digits, which need no quoting in a connection string.
  auto rnd = base::RandomBytes(18);
  if (!rnd) {
    setupError_ = rnd.error().message();
    return;
  }
  password_ = base::HexEncode(*rnd);
  {
    // The block closes the stream, so the password is written out before the engine can read the
    // file.
    std::ofstream pf(passwordFile_, std::ios::trunc);
    pf << password_ << "\n";
  }
  ::chmod(passwordFile_.c_str(), 0600);
  if (opts_.tls) {
    certPath_ = tmpDir_ + "/server.crt";
    keyPath_ = tmpDir_ + "/server.key";
    if (auto r = WriteSelfSignedCert(certPath_, keyPath_); !r) setupError_ = r.error().message();
  }
}

EngineProcess::~EngineProcess() {
  // The engine has to be gone before its directory is removed, or it could still write there. The
  // error_code overload keeps remove_all from throwing out of a destructor.
  if (child_.Running()) Kill();
  if (!tmpDir_.empty() && std::getenv("RAVO_KEEP_TEST_DIRS") == nullptr) {
    std::error_code ec;
    fs::remove_all(tmpDir_, ec);
  }
}

std::string EngineProcess::Addr() const { return host_ + ":" + std::to_string(port_); }

base::Result<void> EngineProcess::Start() {
  if (!setupError_.empty()) return base::Errorf("engine fixture: %s", setupError_);
  if (child_.Running()) return base::Error("engine fixture: already running");
  std::error_code ec;
  // A port file left by an earlier run would make waitReady take the old number before the new
  // engine has written its own.
  fs::remove(portFile_, ec);
  std::vector<std::string> argv = {EngineBinary(), "--listen", Addr(), "--user", opts_.user,
                                   "--password-file", passwordFile_, "--port-file", portFile_};
  if (opts_.pg.empty()) {
    argv.insert(argv.end(), {"--data", dataDir_});
  } else {
    argv.insert(argv.end(), {"--backend", "postgres", "--pg", opts_.pg});
  }
  if (opts_.tls) {
    argv.insert(argv.end(), {"--tls-cert", certPath_, "--tls-key", keyPath_});
  }
  argv.insert(argv.end(), opts_.extraArgs.begin(), opts_.extraArgs.end());
  if (auto r = child_.Start(argv, logPath_); !r) return r.error();
  return waitReady();
}

base::Result<void> EngineProcess::waitReady() {
  using namespace std::chrono_literals;
  // A generous bound only so that a broken binary fails the test instead of hanging it.
  auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < giveUp) {
    if (child_.Exited()) {
      return base::Errorf("engine fixture: ravo-db exited during start (status %d); log:\n%s",
                          child_.ExitStatus().value_or(0), Log());
    }
    std::string text = readFile(portFile_);
    // The newline marks a complete write. Without this check, "54" read from a half-written
    // "54321\n" would pass as a valid port.
    if (!text.empty() && text.back() == '\n') {
      int p = std::atoi(text.c_str());
      if (p > 0 && p < 65536) {
        port_ = static_cast<std::uint16_t>(p);
        // A written port does not prove that the engine accepts connections yet, so only a
        // successful connect ends the wait.
        if (canConnect(host_, port_)) return base::Ok();
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return base::Errorf("engine fixture: ravo-db did not become ready; log:\n%s", Log());
}

void EngineProcess::Stop() {
  if (!child_.Running()) return;
  // A paused process does not act on SIGTERM until it is continued, so without SIGCONT the Wait
  // below would hang after Pause.
  child_.Signal(SIGCONT);
  child_.Signal(SIGTERM);
  child_.Wait();
}

void EngineProcess::Kill() {
  if (!child_.Running()) return;
  child_.Signal(SIGKILL);
  child_.Wait();
}

namespace {

// True when every thread of pid is in the stopped state ("T" in /proc/<pid>/task/*/stat).
// A signal takes effect some time after kill() returns, so the fixture watches for it.
bool allThreadsStopped(int pid) {
  std::error_code ec;
  bool any = false;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string line = readFile(task.path().string() + "/stat");
    // The command name stands in parentheses and may itself contain spaces or ")", so the last ")"
    // is the reliable mark. In "12 (a b) T 1" the state letter is two characters after it.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;  // thread gone meanwhile
    if (line[close + 2] != 'T') return false;
    any = true;
  }
  // Stays false when no thread could be read, so a vanished process does not count as stopped.
  return any;
}

// 30000 rounds of at least 1 ms make about 30 s. With stopped false, one thread outside state "T"
// is enough to end the wait.
bool waitStopState(int pid, bool stopped) {
  for (int i = 0; i < 30000; ++i) {
    if (allThreadsStopped(pid) == stopped) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace

bool EngineProcess::Pause() {
  if (!child_.Running()) return false;
  child_.Signal(SIGSTOP);
  return waitStopState(child_.pid(), true);
}

bool EngineProcess::Resume() {
  if (!child_.Running()) return false;
  child_.Signal(SIGCONT);
  return waitStopState(child_.pid(), false);
}

base::Result<void> EngineProcess::Restart() {
  Stop();
  return Start();
}

std::string EngineProcess::ConnInfo(const std::string& db, const std::string& extra) const {
  // Values go in unquoted, so user and database names must not contain spaces. libpq lets a later
  // key win, so extra can override the ones set here.
  std::string s = base::Sprintf("host=%s port=%d user=%s password=%s dbname=%s sslmode=%s connect_timeout=30", host_,
                                port_, opts_.user, password_, db.empty() ? opts_.user : db,
                                opts_.tls ? "require" : "disable");
  if (!extra.empty()) s += " " + extra;
  return s;
}

std::string EngineProcess::Log() const { return readFile(logPath_); }

}  // namespace ravo::testsupport
