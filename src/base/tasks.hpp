// The runtime's own account of its tasks: every coroutine started through Spawn is listed
// here from the moment it is spawned until it returns (or throws), with the name its spawner
// gave it. The console reads the count for its overview and the list for its task dump.
//
// Registering costs one small allocation and two short lock holds per task, paid at spawn
// and at exit only; tasks are per connection, session or worker, never per message.
#pragma once

#include "base/ctx.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ravo::base {

struct TaskInfo {
  std::uint64_t ID = 0;  // in spawn order, from 1
  std::string Name;
  Clock::time_point Started;
};

// Tasks spawned and not yet finished.
std::size_t LiveTasks();
// A copy of the live tasks, oldest first.
std::vector<TaskInfo> TaskList();

namespace detail {
struct TaskEntry;
// Spawn's bookkeeping: register before the coroutine starts, unregister when it ends.
TaskEntry* RegisterTask(std::string name);
void UnregisterTask(TaskEntry* e);
const std::string& TaskName(const TaskEntry* e);
}  // namespace detail

}  // namespace ravo::base
