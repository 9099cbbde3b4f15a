// Running one coroutine to completion from plain code (start-up steps, subcommands).
#pragma once

#include "base/async.hpp"

#include <boost/asio/use_future.hpp>

namespace ravo::app {

// Runs task on a strand of rt and waits for its value; an exception escaping the task is
// rethrown here.
template <typename T>
T runBlocking(base::Runtime& rt, boost::asio::awaitable<T> task) {
  rt.Start();
  return boost::asio::co_spawn(rt.Strand(), std::move(task), boost::asio::use_future).get();
}

}  // namespace ravo::app
