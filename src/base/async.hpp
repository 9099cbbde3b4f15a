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

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace ravo::base {

namespace asio = boost::asio;

namespace detail {
struct ShardRing;  // a runtime's shards, handed out in turn (async.cpp)
}

// The process's io_contexts and the threads that run them.
//
// Each thread runs an io_context of its own (a shard) rather than all of them sharing one.
// Threads sharing one io_context share its queue: every handler posted from elsewhere wakes an
// idle runner through the queue's mutex and condition variable, often only for the runner
// that was busy to finish the work alone. With 7 runners on 15 cores that cost the broker
// 85 futex calls per message at 1,000 msgs/s. A shard's queue has one runner; work posted to
// it from another shard wakes that runner's epoll wait, nothing more. Context() is shard 0;
// connections, topic writers and sessions are spread over the shards with NextShard.
class Runtime {
 public:
  // One shard per two cores, at least one.
  static unsigned DefaultThreads();
  // One shard per `cores` cores, rounded up: a count to give the constructor.
  static unsigned OnePer(unsigned cores);

  // threads == 0 means one shard per two cores (at least one): see DefaultThreads.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();  // stops the shards, joins the threads, then shuts every shard down
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& Context() { return *shards_[0]; }
  asio::any_io_executor Executor() { return shards_[0]->get_executor(); }
  asio::strand<asio::io_context::executor_type> Strand() { return asio::make_strand(static_cast<asio::io_context&>(*shards_[0])); }
  // Starts the threads (idempotent); the shards keep running while work is outstanding
  // or until Stop.
  void Start();
  void Stop();
  // Runs shard 0 on the calling thread too, until Stop.
  void Join();

 private:
  // An io_context whose shutdown can run apart from its destruction: the shards hold each
  // other's sockets and handlers (a connection on one shard awaiting a topic writer on
  // another), so every shard drops its handlers before any shard's services go.
  class shard : public asio::io_context {
   public:
    using asio::io_context::io_context;
    using asio::execution_context::shutdown;
  };
  std::shared_ptr<detail::ShardRing> ring_;
  std::vector<std::unique_ptr<shard>> shards_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// An executor on the next shard of the Runtime that ex's io_context belongs to, taken in
// turn; ex itself when its context is not a Runtime's (a test's own io_context). For the
// long-lived owners of sockets and tasks (connections, topic writers, sessions), so that
// their work spreads over the threads.
asio::any_io_executor NextShard(const asio::any_io_executor& ex);

// The io_context the calling task runs on (under its strand, if any), for an owner made for
// that task and busiest with it: a topic writer beside the publisher that starts it, a
// session beside the consumer that attaches first. Their hand-offs then stay on one thread.
// NextShard(fallback) when the caller is not on an io_context.
asio::any_io_executor ShardOf(const asio::any_io_executor& caller, const asio::any_io_executor& fallback);

// A new strand on ex's execution context. When that is an io_context the strand wraps the
// context's own executor, not ex: a strand of a type-erased executor does not fit inside an
// any_io_executor, so every copy and every property change of it (each handler post, each
// tracked-work guard) would allocate.
asio::any_io_executor MakeStrand(const asio::any_io_executor& ex);

// The shard of ex's Runtime that key always maps to (ex itself when its context is not a
// Runtime's). Work that belongs together by name, a subscription's session and the
// connections of its workers, meets on one thread this way whatever order it arrives in.
// With avoid given, the shard after it when key maps to avoid's (and there are two or more).
asio::any_io_executor ShardFor(const asio::any_io_executor& ex, std::string_view key,
                               const asio::any_io_executor& avoid = {});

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
