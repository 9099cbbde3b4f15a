#include "base/notifier.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace ravo::base {
namespace {

using namespace std::chrono_literals;

// A failing test coroutine must fail loudly, not vanish.
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// An io_context stops when it runs out of work; these run it again from wherever it is.
void poll(asio::io_context& io) {
  io.restart();
  io.poll();
}
void run(asio::io_context& io) {
  io.restart();
  io.run();
}

// Starts a Wait on ex and records its outcome.
struct WaitProbe {
  std::optional<Result<void>> result;
  void Start(const asio::any_io_executor& ex, Notifier& n, Ctx ctx) {
    asio::co_spawn(
        ex, [this, &n, ctx]() -> asio::awaitable<void> { result = co_await n.Wait(ctx); }, rethrow);
  }
  bool Done() const { return result.has_value(); }
  bool Ok() const { return result && *result; }
};

TEST(Notifier, NotificationWithNobodyWaitingIsRemembered) {
  asio::io_context io;
  Notifier n;
  n.NotifyOne();
  WaitProbe p;
  p.Start(io.get_executor(), n, Ctx::Background());
  poll(io);
  EXPECT_TRUE(p.Ok());
  // The remembered notification was used up.
  WaitProbe q;
  auto [ctx, cancel] = Ctx::Background().WithCancel();
  q.Start(io.get_executor(), n, ctx);
  poll(io);
  EXPECT_FALSE(q.Done());
  cancel();
  poll(io);
  ASSERT_TRUE(q.Done());
  EXPECT_TRUE(q.result->error().Is(ErrCanceled));
}

TEST(Notifier, NotifyAllWakesEveryWaiterNotifyOneWakesOne) {
  asio::io_context io;
  Notifier n;
  WaitProbe p[3];
  for (auto& x : p) x.Start(io.get_executor(), n, Ctx::Background());
  poll(io);
  for (auto& x : p) EXPECT_FALSE(x.Done());

  n.NotifyOne();
  poll(io);
  EXPECT_TRUE(p[0].Ok());  // the longest waiter
  EXPECT_FALSE(p[1].Done());
  EXPECT_FALSE(p[2].Done());

  n.NotifyAll();
  poll(io);
  EXPECT_TRUE(p[1].Ok());
  EXPECT_TRUE(p[2].Ok());
}

TEST(Notifier, DeadlineEndsTheWait) {
  asio::io_context io;
  Notifier n;
  WaitProbe p;
  p.Start(io.get_executor(), n, Ctx::Background().WithTimeout(20ms));
  run(io);
  ASSERT_TRUE(p.Done());
  EXPECT_TRUE(p.result->error().Is(ErrDeadlineExceeded));
}

TEST(Notifier, CancelFromAnotherThreadEndsTheWait) {
  asio::io_context io;
  Notifier n;
  WaitProbe p;
  auto [ctx, cancel] = Ctx::Background().WithCancel();
  p.Start(io.get_executor(), n, ctx);
  poll(io);  // parked
  ASSERT_FALSE(p.Done());
  std::thread([cancel = cancel] { cancel(); }).join();
  run(io);  // returns once the wait has ended: nothing else is pending
  ASSERT_TRUE(p.Done());
  EXPECT_TRUE(p.result->error().Is(ErrCanceled));
}

TEST(Notifier, ChosenWaiterThatLeavesHandsTheNotificationOn) {
  asio::io_context io;
  Notifier n;
  WaitProbe a, b;
  auto [ctxA, cancelA] = Ctx::Background().WithCancel();
  a.Start(io.get_executor(), n, ctxA);
  b.Start(io.get_executor(), n, Ctx::Background());
  poll(io);
  // A is cancelled, and before it runs again NotifyOne picks it as the first waiter.
  cancelA();
  n.NotifyOne();
  poll(io);
  ASSERT_TRUE(a.Done());
  ASSERT_TRUE(b.Done()) << "notification lost with the leaving waiter";
  EXPECT_TRUE(b.Ok());
}

// Producers on other threads, consumers on a multi-threaded runtime, every consumer using the
// predicate loop: a lost wake-up would leave a consumer parked forever.
TEST(Notifier, NoLostWakeupsAcrossThreads) {
  Runtime rt(2);
  rt.Start();
  Notifier n;
  std::mutex mu;
  int produced = 0;
  constexpr int kItems = 20000;
  auto count = [&] {
    std::lock_guard lk(mu);
    return produced;
  };

  std::promise<bool> single;
  asio::co_spawn(
      rt.Strand(),
      [&]() -> asio::awaitable<void> {
        while (count() < kItems) {
          auto r = co_await n.Wait(Ctx::Background());
          if (!r) break;
        }
        single.set_value(count() == kItems);
      },
      rethrow);

  constexpr int kMany = 4;
  std::promise<void> manyDone[kMany];
  Notifier many;
  for (int i = 0; i < kMany; ++i) {
    asio::co_spawn(
        rt.Strand(),
        [&, i]() -> asio::awaitable<void> {
          for (;;) {
            auto seen = many.Epoch();
            if (count() == kItems) break;
            if (!co_await many.WaitSince(Ctx::Background(), seen)) break;
          }
          manyDone[i].set_value();
        },
        rethrow);
  }

  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      {
        std::lock_guard lk(mu);
        ++produced;
      }
      n.NotifyOne();
      many.NotifyAll();
    }
  });
  producer.join();
  // Generous guard so a lost wake-up fails the test instead of hanging it.
  auto f = single.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  for (auto& p : manyDone) ASSERT_EQ(p.get_future().wait_for(60s), std::future_status::ready);
}

// The decision is taken once: a waiter that NotifyOne chose returns Ok even when its context
// ends before it runs again, so the notification is neither lost nor handed to a second task.
TEST(Notifier, ChosenWaiterKeepsTheNotificationWhenItsContextEndsLater) {
  asio::io_context io;
  Notifier n;
  WaitProbe a, b;
  auto [ctxA, cancelA] = Ctx::Background().WithCancel();
  a.Start(io.get_executor(), n, ctxA);
  b.Start(io.get_executor(), n, Ctx::Background());
  poll(io);
  n.NotifyOne();
  cancelA();
  poll(io);
  EXPECT_TRUE(a.Ok());
  EXPECT_FALSE(b.Done());
  n.NotifyOne();
  poll(io);
  EXPECT_TRUE(b.Ok());
}

// A wait raced with "||" is ended through its Asio cancellation slot when the other branch
// wins; it leaves the waiter list, so the next notification is remembered for the next wait.
TEST(Notifier, WaitEndedByItsCancellationSlotLeavesTheList) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  Notifier n;
  std::optional<std::size_t> winner;
  asio::co_spawn(
      io,
      [](asio::io_context& io, Notifier& n, std::optional<std::size_t>& winner) -> asio::awaitable<void> {
        asio::steady_timer t(io, 1ms);
        auto r = co_await (n.Wait(Ctx::Background()) || t.async_wait(asio::use_awaitable));
        winner = r.index();
      }(io, n, winner),
      rethrow);
  run(io);
  ASSERT_TRUE(winner.has_value());
  EXPECT_EQ(*winner, 1u);
  n.NotifyOne();
  WaitProbe p;
  p.Start(io.get_executor(), n, Ctx::Background());
  poll(io);
  EXPECT_TRUE(p.Ok());
}

// Coroutines parked when their io_context is destroyed (stopped first, or with work still
// queued) are destroyed with it, with what their frames hold, whatever context they wait
// with; the notifier outlives the io_context and is usable afterwards.
TEST(Notifier, ParkedWaitersAreFreedWithTheirIoContext) {
  auto [cancellable, cancel] = Ctx::Background().WithCancel();
  const std::pair<const char*, Ctx> cases[] = {
      {"background", Ctx::Background()},
      {"cancellable", cancellable},
      {"deadline", Ctx::Background().WithTimeout(1h)},
  };
  for (bool stopFirst : {false, true}) {
    for (const auto& [name, ctx] : cases) {
      Notifier n;
      auto held = std::make_shared<int>(0);
      std::weak_ptr<int> watch = held;
      {
        asio::io_context io;
        for (int i = 0; i < 3; ++i) {
          asio::co_spawn(
              io,
              [](Notifier& n, Ctx ctx, std::shared_ptr<int> held) -> asio::awaitable<void> {
                (void)co_await n.Wait(ctx);
                ++*held;
              }(n, ctx, held),
              asio::detached);
        }
        held.reset();
        poll(io);
        n.NotifyOne();  // one of them is woken but never runs again
        EXPECT_FALSE(watch.expired()) << name;
        if (stopFirst) io.stop();
      }
      EXPECT_TRUE(watch.expired()) << name << ": a parked coroutine was leaked";
      n.NotifyAll();  // nobody left to wake
      asio::io_context again;
      WaitProbe p;
      p.Start(again.get_executor(), n, Ctx::Background());
      poll(again);
      EXPECT_TRUE(p.Ok()) << name;
    }
  }
  cancel();
}

// The notifier itself may go first when it lives in a frame that the shutdown destroys
// before a waiter's: the waiter's own end must not touch it.
TEST(Notifier, NotifierDestroyedBeforeItsParkedWaiters) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  {
    asio::io_context io;
    auto n = std::make_unique<Notifier>();
    asio::co_spawn(
        io,
        [](Notifier& n, std::shared_ptr<int> held) -> asio::awaitable<void> {
          (void)co_await n.Wait(Ctx::Background());
          ++*held;
        }(*n, held),
        asio::detached);
    held.reset();
    poll(io);
    n.reset();
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace ravo::base
