#include "base/semaphore.hpp"

#include <stdexcept>

namespace ravo::base {

Semaphore::Semaphore(const asio::any_io_executor& /*ex*/, std::size_t permits) : capacity_(permits) {
  if (permits == 0) throw std::invalid_argument("Semaphore needs at least one permit");
  st_ = std::make_shared<state>();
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
    if (!st_->waiters.WakeOneLocked()) ++st_->free;  // a woken waiter holds the slot now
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
  // Under st->mu: takes a free slot.
  auto take = [&st] {
    if (st->free == 0) return false;
    --st->free;
    return true;
  };
  bool got = false;
  {
    std::lock_guard lk(st->mu);
    got = take();
  }
  if (got) co_return Permit(std::move(st));
  // The decision is taken under the mutex: a waiter that was handed a slot always learns it
  // (and turns it into a permit), one that left at its deadline was never handed one.
  detail::Waiter w(co_await asio::this_coro::executor);
  auto end = co_await st->waiters.Park(w, ctx, take);
  if (end == detail::WaitEnd::Woken) co_return Permit(std::move(st));
  if (end == detail::WaitEnd::Deadline) co_return ErrDeadlineExceeded;
  co_return ErrCanceled;
}

}  // namespace ravo::base
