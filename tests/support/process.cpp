/*
 * Starts other programs and collects their results in two ways. ChildProcess holds a long-running
 * child: pid_ is positive from Start until Exited or Wait reaps it, and status_ then keeps the raw
 * wait status. RunProcess runs a program to its end in one call, feeding its input and gathering
 * both outputs through pipes. Both pass on the parent's environment with the caller's entries
 * merged in.
 */
#include "tests/support/process.hpp"

#include "base/format.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace ravo::testsupport {
namespace {

// An entry in extra replaces the inherited one and is not added beside it: PATH=/bin with extra
// PATH=/x leaves only PATH=/x.
std::vector<std::string> mergedEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos && extra.count(kv.substr(0, eq)) != 0) continue;
    out.push_back(std::move(kv));
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into the strings of v, so v must stay alive and unchanged until the spawn. The
// null at the end is the terminator that exec requires.
std::vector<char*> cArgs(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

base::Error errnoError(std::string_view what) { return base::Errorf("%s: %s", what, std::strerror(errno)); }

}  // namespace

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
}

base::Result<void> ChildProcess::Start(const std::vector<std::string>& argv, const std::string& outputPath,
                                       const std::map<std::string, std::string>& env) {
  // This also refuses a child that has exited but was not yet reaped by Exited or Wait.
  if (pid_ > 0) return base::Error("child already running");
  if (argv.empty()) return base::Error("empty argv");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!outputPath.empty()) {
    // Descriptor 1 has to be opened before 2 is copied from it. O_APPEND keeps the output of
    // earlier starts in the same file.
    posix_spawn_file_actions_addopen(&fa, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  auto args = argv;
  auto envs = mergedEnv(env);
  auto a = cArgs(args);
  auto e = cArgs(envs);
  pid_t pid = -1;
  // Does not search PATH, unlike posix_spawnp in RunProcess, so argv[0] must be a path.
  int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns its error code, so rc is used here and not errno.
  if (rc != 0) return base::Errorf("spawn %s: %s", argv[0], std::strerror(rc));
  pid_ = pid;
  status_.reset();
  return base::Ok();
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

bool ChildProcess::Exited() {
  if (pid_ <= 0) return true;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    // Once reaped, the pid may be given to another process. Clearing it keeps Signal from hitting
    // a stranger.
    pid_ = -1;
    return true;
  }
  return false;
}

int ChildProcess::Wait() {
  // A second call returns the saved status. It is the raw wait status, so an exit code of 1
  // appears as 256.
  if (pid_ <= 0) return status_.value_or(0);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = st;
  pid_ = -1;
  return st;
}

base::Result<ProcessOutput> RunProcess(const std::vector<std::string>& argv, const std::string& stdinText,
                                       const std::map<std::string, std::string>& env) {
  if (argv.empty()) return base::Error("empty argv");
  int in[2], out[2], err[2];
  // O_CLOEXEC closes the original pipe ends in the child, while the copies made by dup2 stay open.
  // Otherwise the child would hold the write end of its own input and never see its end.
  if (::pipe2(in, O_CLOEXEC) != 0) return errnoError("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) return errnoError("pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) return errnoError("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  auto args = argv;
  auto envs = mergedEnv(env);
  auto a = cArgs(args);
  auto e = cArgs(envs);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data());
  // The parent then closes the child's ends; with out[1] or err[1] still open here, the reads
  // below would never reach end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return base::Errorf("spawn %s: %s", argv[0], std::strerror(rc));
  }
  // Feed stdin and drain both outputs together so that neither side blocks on a full pipe.
  ProcessOutput po;
  std::size_t written = 0;
  int inFd = in[1];
  // With no input the pipe is closed at once, so a child that reads gets end of file.
  if (stdinText.empty()) {
    ::close(inFd);
    inFd = -1;
  } else {
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  // SIGPIPE is ignored from here on in the whole test process, so that a child that exits without
  // reading its input causes a write error and does not kill the tests.
  int outFd = out[0], errFd = err[0];
  ::signal(SIGPIPE, SIG_IGN);
  while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
    pollfd fds[3];
    int n = 0;
    // The set is rebuilt each round and leaves out closed descriptors; the loop ends when all
    // three are closed.
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        // The pipe does not block, so a write may take only part of the text; written remembers
        // where to go on.
        ssize_t w = ::write(inFd, stdinText.data() + written, stdinText.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // Any error but a full pipe ends the input, as the child no longer reads it.
        if (w < 0 && errno != EAGAIN) written = stdinText.size();
        if (written >= stdinText.size()) {
          ::close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r <= 0) {
        if (r < 0 && errno == EINTR) continue;
        ::close(fds[i].fd);
        (fds[i].fd == outFd ? outFd : errFd) = -1;
        continue;
      }
      (fds[i].fd == outFd ? po.out : po.err).append(buf, static_cast<std::size_t>(r));
    }
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit code and is reported as -1.
  po.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return po;
}

// Binding to port 0 lets the system choose, and getsockname reads the choice back. The port is
// released before returning, so another process could take it before the caller does.
std::uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool AcceptsOnLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace ravo::testsupport
