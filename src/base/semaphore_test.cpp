#include "base/semaphore.hpp"

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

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

struct AcquireProbe {
  std::optional<Result<Semaphore::Permit>> result;
  void Start(const asio::any_io_executor& ex, Semaphore& s, Ctx ctx) {
    asio::co_spawn(
        ex, [this, &s, ctx]() -> asio::awaitable<void> { result = co_await s.Acquire(ctx); }, rethrow);
  }
  bool Done() const { return result.has_value(); }
  bool Held() const { return result && *result && **result; }
};

// Counts the free slots by taking them all, then gives them back.
std::size_t freeSlots(Semaphore& s) {
  std::vector<Semaphore::Permit> taken;
  while (auto p = s.TryAcquire()) taken.push_back(std::move(*p));
  return taken.size();
}

TEST(Semaphore, AcquirerBeyondCapacityWaitsForARelease) {
  asio::io_context io;
  Semaphore s(io.get_executor(), 9);
  AcquireProbe first[9];
  for (auto& p : first) p.Start(io.get_executor(), s, Ctx::Background());
  poll(io);
  for (auto& p : first) ASSERT_TRUE(p.Held());
  EXPECT_FALSE(s.TryAcquire());

  AcquireProbe tenth, eleventh;
  tenth.Start(io.get_executor(), s, Ctx::Background());
  eleventh.Start(io.get_executor(), s, Ctx::Background());
  poll(io);
  EXPECT_FALSE(tenth.Done());

  (*first[4].result)->Release();
  poll(io);
  EXPECT_TRUE(tenth.Held());  // served in arrival order
  EXPECT_FALSE(eleventh.Done());

  first[0].result.reset();  // destroying a permit releases it
  poll(io);
  EXPECT_TRUE(eleventh.Held());
  EXPECT_FALSE(s.TryAcquire());
}

TEST(Semaphore, DeadlineEndsTheWaitWithoutTakingASlot) {
  asio::io_context io;
  Semaphore s(io.get_executor(), 2);
  auto a = s.TryAcquire();
  auto b = s.TryAcquire();
  ASSERT_TRUE(a && b);
  AcquireProbe late;
  late.Start(io.get_executor(), s, Ctx::Background().WithTimeout(20ms));
  run(io);
  ASSERT_TRUE(late.Done());
  ASSERT_FALSE(*late.result);
  EXPECT_TRUE(late.result->error().Is(ErrDeadlineExceeded));
  a.reset();
  b.reset();
  EXPECT_EQ(freeSlots(s), 2u);
}

TEST(Semaphore, CancelFromAnotherThreadEndsTheWait) {
  asio::io_context io;
  Semaphore s(io.get_executor(), 1);
  auto held = s.TryAcquire();
  AcquireProbe waiting;
  auto [ctx, cancel] = Ctx::Background().WithCancel();
  waiting.Start(io.get_executor(), s, ctx);
  poll(io);
  ASSERT_FALSE(waiting.Done());
  std::thread([cancel = cancel] { cancel(); }).join();
  run(io);
  ASSERT_TRUE(waiting.Done());
  ASSERT_FALSE(*waiting.result);
  EXPECT_TRUE(waiting.result->error().Is(ErrCanceled));
  held.reset();
  EXPECT_EQ(freeSlots(s), 1u);
}

TEST(Semaphore, EndedContextFailsAtOnce) {
  asio::io_context io;
  Semaphore s(io.get_executor(), 1);
  auto [ctx, cancel] = Ctx::Background().WithCancel();
  cancel();
  AcquireProbe p;
  p.Start(io.get_executor(), s, ctx);
  poll(io);
  ASSERT_TRUE(p.Done());
  EXPECT_TRUE(p.result->error().Is(ErrCanceled));
  EXPECT_EQ(freeSlots(s), 1u);
}

TEST(Semaphore, PermitMovesAndOutlivesTheSemaphore) {
  asio::io_context io;
  std::optional<Semaphore> s(std::in_place, io.get_executor(), 1);
  auto p = s->TryAcquire();
  ASSERT_TRUE(p);
  Semaphore::Permit moved = std::move(*p);
  EXPECT_FALSE(*p);
  EXPECT_TRUE(moved);
  EXPECT_FALSE(s->TryAcquire());
  s.reset();
  moved.Release();  // must not touch freed memory
  EXPECT_FALSE(moved);
}

// Many tasks on a multi-threaded runtime, some with deadlines short enough to expire while
// queued: the limit holds at every moment, and no slot is lost to a wait that ended just as
// its slot arrived.
TEST(Semaphore, LimitHoldsAndNoSlotLeaksUnderContention) {
  Runtime rt(2);
  rt.Start();
  constexpr std::size_t kSlots = 3;
  Semaphore s(rt.Executor(), kSlots);
  std::atomic<int> active{0}, maxActive{0}, acquired{0}, expired{0};
  constexpr int kTasks = 400;
  std::atomic<int> finished{0};
  std::promise<void> allDone;
  for (int i = 0; i < kTasks; ++i) {
    auto strand = rt.Strand();
    asio::co_spawn(
        strand,
        [&, i]() -> asio::awaitable<void> {
          Ctx ctx = i % 3 == 0 ? Ctx::Background().WithTimeout(std::chrono::microseconds(50 * (i % 7)))
                               : Ctx::Background();
          if (auto r = co_await s.Acquire(ctx)) {
            int now = ++active;
            int seen = maxActive.load();
            while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
            }
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(100));
            co_await t.async_wait(asio::use_awaitable);
            --active;
            ++acquired;
            r->Release();  // before counting this task finished: the main thread checks next
          } else {
            ++expired;
          }
          if (++finished == kTasks) allDone.set_value();
        },
        rethrow);
  }
  ASSERT_EQ(allDone.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_LE(maxActive.load(), static_cast<int>(kSlots));
  EXPECT_EQ(acquired + expired, kTasks);
  EXPECT_GT(acquired.load(), 0);
  EXPECT_EQ(freeSlots(s), kSlots);
}

// Acquirers parked when their io_context is destroyed are destroyed with it; the slots held
// elsewhere still count, and the semaphore works on afterwards.
TEST(Semaphore, ParkedAcquirersAreFreedWithTheirIoContext) {
  auto [cancellable, cancel] = Ctx::Background().WithCancel();
  const std::pair<const char*, Ctx> cases[] = {
      {"background", Ctx::Background()},
      {"cancellable", cancellable},
      {"deadline", Ctx::Background().WithTimeout(1h)},
  };
  for (const auto& [name, ctx] : cases) {
    asio::io_context other;
    Semaphore s(other.get_executor(), 1);
    auto permit = s.TryAcquire();
    ASSERT_TRUE(permit);
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    {
      asio::io_context io;
      for (int i = 0; i < 2; ++i) {
        asio::co_spawn(
            io,
            [](Semaphore& s, Ctx ctx, std::shared_ptr<int> held) -> asio::awaitable<void> {
              auto p = co_await s.Acquire(ctx);
              ++*held;
            }(s, ctx, held),
            asio::detached);
      }
      held.reset();
      poll(io);
      EXPECT_FALSE(watch.expired()) << name;
    }
    EXPECT_TRUE(watch.expired()) << name << ": a parked coroutine was leaked";
    permit->Release();
    EXPECT_EQ(freeSlots(s), 1u) << name;
  }
  cancel();
}

}  // namespace
}  // namespace ravo::base
