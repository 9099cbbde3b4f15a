/*
 * Restarts the program in place through execve. reexec finds the executable and its original
 * arguments under /proc, flushes output, marks the other descriptors to close, and then replaces
 * the image. If the path cannot be read or execve returns, endProcess ends the process.
 */
#include "setup/reexec.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace ravo::setup {

namespace {

// The argument list exactly as the kernel holds it, so arguments are passed on unchanged
// even when they hold spaces or are empty.
std::vector<std::string> ownArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    // Arguments end in a zero byte, so two in a row give an empty argument; a last one without it
    // runs to the end.
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

void closeOnExecAll() {
  if (DIR* d = ::opendir("/proc/self/fd")) {
    std::vector<int> fds;
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long fd = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && fd > 2) fds.push_back(static_cast<int>(fd));
    }
    ::closedir(d);
    // Done after closedir: the directory's own descriptor is in the list but already closed, so
    // F_GETFD fails and it is skipped.
    for (int fd : fds) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
}

[[noreturn]] void endProcess() {
  // _Exit runs no exit handlers and need not flush, so buffered output is written first.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

void reexec() {
  std::string exe(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  if (n <= 0) endProcess();
  // readlink adds no terminator; n is the real length of the path.
  exe.resize(static_cast<std::size_t>(n));

  auto args = ownArguments();
  if (args.empty()) args.push_back(exe);
  std::vector<char*> argv;
  // These pointers lead into args, which must stay unchanged until execve.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A successful execve discards unwritten stdio buffers.
  std::fflush(nullptr);
  closeOnExecAll();
  ::execve(exe.c_str(), argv.data(), environ);
  endProcess();
}

}  // namespace ravo::setup
