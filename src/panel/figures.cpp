// Process figures for the overview, diagnostics and metrics: memory from the allocator and
// from /proc, and the task count from the runtime's own list.
#include "base/tasks.hpp"
#include "panel/internal.hpp"

#include <malloc.h>
#include <unistd.h>

#include <fstream>

// Under AddressSanitizer the sanitizer's allocator serves every allocation and glibc's
// arenas stay empty; its own count of live bytes is the true figure there.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace ravo::panel {

memFigures readMemory() {
  memFigures m;
  // Resident pages: the memory the system has actually handed the process.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (statm >> size >> resident) m.sys = resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  if (__sanitizer_get_current_allocated_bytes) {
    m.heap = __sanitizer_get_current_allocated_bytes();
  } else {
    // In-use bytes of every arena plus the chunks malloc mapped on their own.
    struct mallinfo2 mi = ::mallinfo2();
    m.heap = mi.uordblks + mi.hblkhd;
  }
  return m;
}

std::int64_t liveTasks() {
  auto n = static_cast<std::int64_t>(base::LiveTasks());
  return n < 1 ? 1 : n;
}

}  // namespace ravo::panel
