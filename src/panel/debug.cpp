// The task dump behind "/api/debug/goroutines".
//
// Our tasks are stackless coroutines: a suspended task has no stack of its own to print,
// only a frame parked in Asio waiting for an I/O completion or a timer. So the dump has two
// parts. First every task the runtime lists (base::Spawn registers each one), with its name
// and age; the name says what the task is for and therefore what it waits on (a connection
// waits for its client, a session timer for its tick). Then the native stack of every thread
// in the process: the I/O threads show the coroutine frames they are running right now (and
// otherwise sit in epoll), the other threads show where they block.
//
// A thread's stack can only be walked from inside that thread, so each one is asked in turn
// with a real-time signal whose handler records backtrace() into a slot the dumping thread
// waits on. One dump runs at a time; a thread that does not answer within a short wait (it
// blocks the signal) is reported as such and its slot is left to it.
#include "base/tasks.hpp"
#include "panel/internal.hpp"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace ravo::panel {

namespace {

constexpr int kMaxFrames = 64;
constexpr auto kThreadAnswerWait = std::chrono::milliseconds(500);

struct stackSlot {
  void* frames[kMaxFrames];
  int n = 0;
  std::atomic<bool> done{false};
};

std::atomic<stackSlot*> wanted{nullptr};

void onStackSignal(int) {
  int savedErrno = errno;
  if (stackSlot* s = wanted.exchange(nullptr)) {
    s->n = ::backtrace(s->frames, kMaxFrames);
    s->done.store(true, std::memory_order_release);
  }
  errno = savedErrno;
}

int stackSignal() {
  static const int sig = [] {
    // backtrace() loads its unwinder on first use, which must not happen inside a handler.
    void* warm[2];
    ::backtrace(warm, 2);
    int s = SIGRTMIN + 4;
    struct sigaction sa {};
    sa.sa_handler = onStackSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(s, &sa, nullptr);
    return s;
  }();
  return sig;
}

std::string symbolize(void* addr) {
  std::ostringstream out;
  out << addr;
  Dl_info info{};
  if (::dladdr(addr, &info) && info.dli_sname) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> dem(abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status),
                                               std::free);
    out << " " << (status == 0 && dem ? dem.get() : info.dli_sname);
    out << "+0x" << std::hex << (static_cast<char*>(addr) - static_cast<char*>(info.dli_saddr)) << std::dec;
  } else if (info.dli_fname) {
    out << " " << info.dli_fname << "+0x" << std::hex
        << (static_cast<char*>(addr) - static_cast<char*>(info.dli_fbase)) << std::dec;
  }
  return out.str();
}

std::vector<pid_t> threadIDs() {
  std::vector<pid_t> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      ids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    ::closedir(d);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string threadName(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

void writeFrames(std::ostringstream& out, void* const* frames, int n) {
  for (int i = 0; i < n; ++i) out << "  " << symbolize(frames[i]) << "\n";
}

}  // namespace

std::string taskDump() {
  static std::mutex oneAtATime;
  std::lock_guard lk(oneAtATime);
  int sig = stackSignal();
  std::ostringstream out;

  auto tasks = base::TaskList();
  auto now = base::Clock::now();
  out << "tasks: " << tasks.size() << "\n\n";
  for (const auto& t : tasks) {
    auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - t.Started).count();
    out << "task " << t.ID << " [" << t.Name << ", " << age / 1000 << "." << (age % 1000) / 100 << "s]\n";
  }

  auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  auto ids = threadIDs();
  out << "\nthreads: " << ids.size() << "\n";
  for (pid_t tid : ids) {
    out << "\nthread " << tid << " [" << threadName(tid) << "]" << (tid == self ? " (writing this dump)" : "") << ":\n";
    if (tid == self) {
      void* frames[kMaxFrames];
      int n = ::backtrace(frames, kMaxFrames);
      writeFrames(out, frames, n);
      continue;
    }
    auto* slot = new stackSlot;
    wanted.store(slot);
    bool answered = false;
    if (::syscall(SYS_tgkill, ::getpid(), tid, sig) == 0) {
      auto until = std::chrono::steady_clock::now() + kThreadAnswerWait;
      while (!(answered = slot->done.load(std::memory_order_acquire)) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    if (answered) {
      // The first two frames are the signal handler and the kernel's return trampoline.
      int skip = std::min(slot->n, 2);
      writeFrames(out, slot->frames + skip, slot->n - skip);
      delete slot;
    } else if (wanted.exchange(nullptr) == slot) {
      // The request was never taken: nobody else will touch the slot.
      out << "  (no answer: the thread blocks the signal or has exited)\n";
      delete slot;
    } else {
      // Taken but not finished in time: the handler may still write into it, so it stays.
      out << "  (no answer in time)\n";
    }
  }
  return out.str();
}

}  // namespace ravo::panel
