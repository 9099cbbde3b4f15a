// Asio glue: the shared runtime, waits that honour a Ctx, and spawning that never loses an
// exception.
//
// Every coroutine runs on a strand (Runtime::Strand or asio::make_strand): the branches of an
// awaitable "||" run on the caller's executor, and racing them on a bare multi-threaded
// io_context would let them run in parallel.
#pragma once

#include "base/ctx.hpp"
#include "base/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace ravo::base {

namespace asio = boost::asio;

// The process's io_context and the threads that run it.
class Runtime {
 public:
  // One thread per two cores, at least one. Every thread that runs one io_context shares its
  // queue, so a handler posted from elsewhere wakes an idle runner: a futex and a context
  // switch, often only for the runner that was already busy to finish the work alone. With
  // the engine, the blocking pool and the clients on the same machine, one runner per two
  // cores measured cheaper and faster than one per core (on 2 cores, broker CPU per message
  // at flat-out HTTP load 84-87 us against 115-142 us, and a higher rate).
  static unsigned DefaultThreads();

  // threads == 0 means one thread per two cores (at least one): see DefaultThreads.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();  // stops the context and joins the threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& Context() { return io_; }
  asio::any_io_executor Executor() { return io_.get_executor(); }
  asio::strand<asio::io_context::executor_type> Strand() { return asio::make_strand(io_); }
  // Starts the threads (idempotent); the context keeps running while work is outstanding
  // or until Stop.
  void Start();
  void Stop();
  // Runs the context on the calling thread too, until Stop.
  void Join();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  unsigned want_;
};

// A new strand on ex's execution context. When that is an io_context the strand wraps the
// context's own executor, not ex: a strand of a type-erased executor does not fit inside an
// any_io_executor, so every copy and every property change of it (each handler post, each
// tracked-work guard) would allocate.
asio::any_io_executor MakeStrand(const asio::any_io_executor& ex);

// The io_context an executor (or a strand of one) runs on; null for other contexts.
asio::io_context* IoContextOf(const asio::any_io_executor& ex);

// Spawns a coroutine whose escaping exception is logged (with name) rather than lost.
void Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name);

namespace detail {
using CancelChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}

// Runs op until it finishes, the context's deadline passes or the context is cancelled,
// whichever comes first; the loser is cancelled. Exceptions thrown by op (for example a
// system_error from a socket operation) come back as Errors.
// If op completes in the same instant as the deadline or the cancellation, its result is
// dropped. That is harmless for reads and waits, but not for an op that hands over
// something (a message taken from a channel, a slot taken in a semaphore): race those with
// experimental::make_parallel_group, which reports every branch (see Semaphore::Acquire).
template <typename T>
asio::awaitable<Result<T>> Await(const Ctx& ctx, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  if (auto e = ctx.Err()) co_return *e;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, ctx.Deadline());
  detail::CancelChannel cancel(ex, 1);
  // Declared after the channel so it is destroyed first; a callback in flight finishes
  // before its destructor returns.
  std::stop_callback onStop(ctx.Token(), [&cancel] { cancel.try_send(boost::system::error_code{}); });
  try {
    auto r = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                       cancel.async_receive(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) {
      if constexpr (std::is_void_v<T>) {
        co_return Ok();
      } else {
        co_return std::move(std::get<0>(r));
      }
    }
    if (r.index() == 1) co_return ErrDeadlineExceeded;
    co_return ErrCanceled;
  } catch (const boost::system::system_error& e) {
    co_return Error::FromCode(e.code());
  } catch (const std::exception& e) {
    co_return Error(e.what());
  }
}

// Sleeps for d, or less when the context ends first (then returns its error).
asio::awaitable<Result<void>> Sleep(const Ctx& ctx, Clock::duration d);

}  // namespace ravo::base
