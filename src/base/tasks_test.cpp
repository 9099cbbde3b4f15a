#include "base/async.hpp"
#include "base/tasks.hpp"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

namespace ravo::base {
namespace {

bool listed(const std::string& name) {
  auto all = TaskList();
  return std::any_of(all.begin(), all.end(), [&](const TaskInfo& t) { return t.Name == name; });
}

asio::awaitable<void> parked(std::shared_ptr<asio::steady_timer> t, std::promise<void>* started) {
  started->set_value();
  co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
}

TEST(Tasks, ListedFromSpawnUntilTheEnd) {
  Runtime rt(2);
  rt.Start();
  auto before = LiveTasks();
  auto timer = std::make_shared<asio::steady_timer>(rt.Executor(), Clock::time_point::max());
  std::promise<void> started;
  auto strand = rt.Strand();
  Spawn(strand, parked(timer, &started), "parked test task");
  started.get_future().wait();
  EXPECT_EQ(LiveTasks(), before + 1);
  EXPECT_TRUE(listed("parked test task"));

  // On the task's strand: the cancel runs only once the task has begun its wait (it says it
  // started just before it waits, in the same step).
  asio::post(strand, [timer] { timer->cancel(); });
  auto until = Clock::now() + std::chrono::seconds(20);
  while (LiveTasks() != before && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(LiveTasks(), before);
  EXPECT_FALSE(listed("parked test task"));
}

TEST(Tasks, AStoppedRuntimeTakesItsTasksOffTheList) {
  auto before = LiveTasks();
  {
    Runtime rt(1);
    rt.Start();
    auto timer = std::make_shared<asio::steady_timer>(rt.Executor(), Clock::time_point::max());
    std::promise<void> started;
    Spawn(rt.Strand(), parked(timer, &started), "abandoned test task");
    started.get_future().wait();
    EXPECT_TRUE(listed("abandoned test task"));
  }  // stopped and destroyed with the task still waiting
  EXPECT_EQ(LiveTasks(), before);
  EXPECT_FALSE(listed("abandoned test task"));
}

}  // namespace
}  // namespace ravo::base
