/*
 * Keeps a process-wide doubly linked list of running tasks behind one mutex. RegisterTask appends
 * an entry and returns its pointer as the handle; UnregisterTask unlinks that entry and frees it,
 * so a handle must not be used after that. LiveTasks and TaskList take the same mutex and return
 * copies, so callers hold nothing that points into the list.
 */
#include "base/tasks.hpp"

#include <mutex>

namespace ravo::base {

namespace detail {

struct TaskEntry {
  TaskInfo info;
  TaskEntry* prev = nullptr;
  TaskEntry* next = nullptr;
};

}  // namespace detail

namespace {

// An intrusive list: registering and unregistering never walk it.
struct Registry {
  std::mutex mu;
  detail::TaskEntry* head = nullptr;
  detail::TaskEntry* tail = nullptr;
  std::size_t live = 0;
  std::uint64_t nextID = 1;
};

Registry& registry() {
  // Never destroyed: tasks may still finish while static destructors run.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

namespace detail {

TaskEntry* RegisterTask(std::string name) {
  auto* e = new TaskEntry;
  e->info.Name = std::move(name);
  e->info.Started = Clock::now();
  auto& r = registry();
  std::lock_guard lk(r.mu);
  // Numbered under the same lock as the append, so ID order and list order agree.
  e->info.ID = r.nextID++;
  e->prev = r.tail;
  if (r.tail) r.tail->next = e;
  else r.head = e;
  r.tail = e;
  ++r.live;
  return e;
}

void UnregisterTask(TaskEntry* e) {
  auto& r = registry();
  {
    std::lock_guard lk(r.mu);
    if (e->prev) e->prev->next = e->next;
    else r.head = e->next;
    if (e->next) e->next->prev = e->prev;
    else r.tail = e->prev;
    --r.live;
  }
  // Unlinked by now, so TaskList can't reach it and the lock isn't needed.
  delete e;
}

const std::string& TaskName(const TaskEntry* e) { return e->info.Name; }

}  // namespace detail

std::size_t LiveTasks() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  return r.live;
}

std::vector<TaskInfo> TaskList() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  std::vector<TaskInfo> out;
  out.reserve(r.live);
  for (auto* e = r.head; e; e = e->next) out.push_back(e->info);
  return out;
}

}  // namespace ravo::base
