/*
 * Lets coroutines wait for notifications, kept as a count and a remembered flag under one mutex.
 * Both kinds of wait check the context first, then that state, and park only if nothing has
 * arrived.
 */
#include "base/notifier.hpp"

namespace ravo::base {

std::uint64_t Notifier::Epoch() const {
  std::lock_guard lk(mu_);
  return epoch_;
}

asio::awaitable<Result<void>> Notifier::Wait(const Ctx& ctx) { return wait(ctx, false, 0); }

asio::awaitable<Result<void>> Notifier::WaitSince(const Ctx& ctx, std::uint64_t seen) {
  return wait(ctx, true, seen);
}

asio::awaitable<Result<void>> Notifier::wait(const Ctx& ctx, bool sinceEpoch, std::uint64_t seen) {
  if (auto e = ctx.Err()) co_return *e;
  // Under mu_: takes a notification that arrived before this wait.
  auto ready = [this, sinceEpoch, seen] {
    // Leaves pending_ alone, so several waiters can each see the same notification.
    if (sinceEpoch) return epoch_ != seen;
    return std::exchange(pending_, false);
  };
  bool already = false;
  {
    std::lock_guard lk(mu_);
    already = ready();
  }
  if (already) co_return Ok();
  detail::Waiter w(co_await asio::this_coro::executor);
  // The mutex was released after the first check, so ready goes along to catch a notification sent
  // since.
  auto end = co_await waiters_.Park(w, ctx, ready);
  if (end == detail::WaitEnd::Woken) co_return Ok();
  if (end == detail::WaitEnd::Deadline) co_return ErrDeadlineExceeded;
  co_return ErrCanceled;
}

void Notifier::NotifyOne() {
  std::lock_guard lk(mu_);
  ++epoch_;
  // A flag, not a count: two notifications with nobody waiting let one Wait through.
  if (!waiters_.WakeOneLocked()) pending_ = true;
}

void Notifier::NotifyAll() {
  std::lock_guard lk(mu_);
  ++epoch_;
  if (waiters_.EmptyLocked()) {
    pending_ = true;
    return;
  }
  waiters_.WakeAllLocked();
}

}  // namespace ravo::base
