#include "base/notifier.hpp"

namespace ravo::base {

struct Notifier::waiter {
  explicit waiter(const asio::any_io_executor& ex) : ch(ex, 1) {}
  channel ch;
  waiterList::iterator pos;
  bool notified = false;  // taken off the list by a notify
  bool one = false;       // ... by NotifyOne, so the notification must not be dropped
};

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
  auto w = std::make_shared<waiter>(co_await asio::this_coro::executor);
  bool already = false;
  {
    std::lock_guard lk(mu_);
    if (sinceEpoch ? epoch_ != seen : pending_) {
      if (!sinceEpoch) pending_ = false;
      already = true;
    } else {
      w->pos = waiters_.insert(waiters_.end(), w);
    }
  }
  if (already) co_return Ok();

  auto r = co_await Await(ctx, w->ch.async_receive(asio::use_awaitable));
  if (!r) {
    std::lock_guard lk(mu_);
    if (!w->notified) {
      waiters_.erase(w->pos);
    } else if (w->one) {
      // Chosen by NotifyOne just as the context ended: this task is leaving, so someone
      // else must get the wake-up.
      notifyOneLocked();
    }
  }
  co_return r;
}

void Notifier::notifyOneLocked() {
  if (waiters_.empty()) {
    pending_ = true;
    return;
  }
  auto w = std::move(waiters_.front());
  waiters_.pop_front();
  w->notified = true;
  w->one = true;
  w->ch.try_send(boost::system::error_code{});
}

void Notifier::NotifyOne() {
  std::lock_guard lk(mu_);
  ++epoch_;
  notifyOneLocked();
}

void Notifier::NotifyAll() {
  std::lock_guard lk(mu_);
  ++epoch_;
  if (waiters_.empty()) {
    pending_ = true;
    return;
  }
  for (auto& w : waiters_) {
    w->notified = true;
    w->ch.try_send(boost::system::error_code{});
  }
  waiters_.clear();
}

}  // namespace ravo::base
