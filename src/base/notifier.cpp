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
  // Under the mutex: takes a remembered notification, or sees one sent since the epoch.
  auto ready = [&] {
    if (sinceEpoch) return epoch_ != seen;
    if (!pending_) return false;
    pending_ = false;
    return true;
  };
  {
    std::lock_guard lk(mu_);
    if (ready()) co_return Ok();
  }
  detail::Waiter w;
  co_await waiters_.Park(w, ctx, ready);
  switch (w.End()) {
    case detail::WaitEnd::Woken:
      co_return Ok();
    case detail::WaitEnd::Deadline:
      co_return ErrDeadlineExceeded;
    case detail::WaitEnd::Canceled:
      break;
  }
  co_return ErrCanceled;
}

void Notifier::NotifyOne() {
  std::lock_guard lk(mu_);
  ++epoch_;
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
