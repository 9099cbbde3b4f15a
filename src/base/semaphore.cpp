#include "base/semaphore.hpp"

#include <stdexcept>

namespace ravo::base {

Semaphore::Semaphore(const asio::any_io_executor&, std::size_t permits)
    : st_(std::make_shared<State>()), capacity_(permits) {
  if (permits == 0) throw std::invalid_argument("Semaphore needs at least one permit");
  st_->free = permits;
}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    Release();
    st_ = std::move(o.st_);
  }
  return *this;
}

void Semaphore::Permit::Release() {
  if (!st_) return;
  {
    std::lock_guard lk(st_->mu);
    // A woken waiter holds the slot from here on.
    if (!st_->waiters.WakeOneLocked()) ++st_->free;
  }
  st_.reset();
}

std::optional<Semaphore::Permit> Semaphore::TryAcquire() {
  std::lock_guard lk(st_->mu);
  if (st_->free == 0) return std::nullopt;
  --st_->free;
  return Permit(st_);
}

asio::awaitable<Result<Semaphore::Permit>> Semaphore::Acquire(const Ctx& ctx) {
  if (auto e = ctx.Err()) co_return *e;
  auto st = st_;
  // Under the mutex; waiters queue behind each other, so a free slot means nobody waits.
  auto take = [&] {
    if (st->free == 0) return false;
    --st->free;
    return true;
  };
  {
    std::lock_guard lk(st->mu);
    if (take()) co_return Permit(std::move(st));
  }
  detail::Waiter w;
  co_await st->waiters.Park(w, ctx, take);
  switch (w.End()) {
    case detail::WaitEnd::Woken:
      co_return Permit(std::move(st));
    case detail::WaitEnd::Deadline:
      co_return ErrDeadlineExceeded;
    case detail::WaitEnd::Canceled:
      break;
  }
  co_return ErrCanceled;
}

}  // namespace ravo::base
