#include "base/notifier.hpp"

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

}  // namespace
}  // namespace ravo::base
