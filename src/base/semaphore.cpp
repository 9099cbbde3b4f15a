#include "base/semaphore.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <stdexcept>

namespace ravo::base {

Semaphore::Semaphore(const asio::any_io_executor& ex, std::size_t permits) : capacity_(permits) {
  // A channel of capacity 0 would be a rendezvous, not a semaphore.
  if (permits == 0) throw std::invalid_argument("Semaphore needs at least one permit");
  ch_ = std::make_shared<channel>(ex, permits);
}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    Release();
    ch_ = std::move(o.ch_);
  }
  return *this;
}

void Semaphore::Permit::Release() {
  if (!ch_) return;
  ch_->try_receive([](boost::system::error_code) {});
  ch_.reset();
}

std::optional<Semaphore::Permit> Semaphore::TryAcquire() {
  if (ch_->try_send(boost::system::error_code{})) return Permit(ch_);
  return std::nullopt;
}

asio::awaitable<Result<Semaphore::Permit>> Semaphore::Acquire(const Ctx& ctx) {
  if (auto e = ctx.Err()) co_return *e;
  if (ch_->try_send(boost::system::error_code{})) co_return Permit(ch_);

  // The send is raced against the deadline and the cancellation by hand rather than with
  // Await: "||" discards the loser's outcome, and a send that completed just as the timer
  // fired would leak its slot. The group reports every branch's result, so a completed
  // send is always turned into a permit.
  auto ch = ch_;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, ctx.Deadline());
  detail::CancelChannel cancel(ex, 1);
  std::stop_callback onStop(ctx.Token(), [&cancel] { cancel.try_send(boost::system::error_code{}); });
  auto [order, sendEc, timerEc, cancelEc] =
      co_await asio::experimental::make_parallel_group(ch->async_send(boost::system::error_code{}, asio::deferred),
                                                       timer.async_wait(asio::deferred),
                                                       cancel.async_receive(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)timerEc;
  (void)cancelEc;
  if (!sendEc) co_return Permit(std::move(ch));
  if (auto e = ctx.Err()) co_return *e;
  co_return Error::FromCode(sendEc, "semaphore");
}

}  // namespace ravo::base
