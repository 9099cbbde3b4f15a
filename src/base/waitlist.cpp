#include "base/waitlist.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <stop_token>

namespace ravo::base::detail {

// Ends a wait when its context is cancelled; holds the list itself, as the waiter lets go of
// it once decided.
struct WaitList::OnStop {
  WaitList* list;
  Waiter* w;
  void operator()() const noexcept {
    std::lock_guard lk(list->mu_);
    list->decideLocked(*w, WaitEnd::Canceled);
  }
};

Waiter::~Waiter() {
  // Only a frame destroyed while still parked gets here with a list: every decision (and the
  // list's own end) lets go of it first.
  if (list_ != nullptr) {
    std::lock_guard lk(list_->mu_);
    list_->unlinkLocked(*this);
  }
}

WaitList::~WaitList() {
  std::lock_guard lk(mu_);
  while (head_ != nullptr) {
    Waiter& w = *head_;
    unlinkLocked(w);
    w.list_ = nullptr;
  }
}

void WaitList::linkLocked(Waiter& w) {
  w.prev_ = tail_;
  w.next_ = nullptr;
  if (tail_ != nullptr) {
    tail_->next_ = &w;
  } else {
    head_ = &w;
  }
  tail_ = &w;
  w.linked_ = true;
}

void WaitList::unlinkLocked(Waiter& w) {
  if (!w.linked_) return;
  if (w.prev_ != nullptr) {
    w.prev_->next_ = w.next_;
  } else {
    head_ = w.next_;
  }
  if (w.next_ != nullptr) {
    w.next_->prev_ = w.prev_;
  } else {
    tail_ = w.prev_;
  }
  w.prev_ = w.next_ = nullptr;
  w.linked_ = false;
}

void WaitList::decideLocked(Waiter& w, WaitEnd e) {
  if (w.decided_) return;
  w.decided_ = true;
  w.end_ = e;
  unlinkLocked(w);
  w.list_ = nullptr;
  // Completes the parked wait (its handler is queued on the waiter's executor). Nothing of w
  // is touched after this by anyone but its own coroutine, which takes the mutex first.
  w.timer_.cancel();
}

bool WaitList::WakeOneLocked() {
  if (head_ == nullptr) return false;
  decideLocked(*head_, WaitEnd::Woken);
  return true;
}

void WaitList::WakeAllLocked() {
  while (head_ != nullptr) decideLocked(*head_, WaitEnd::Woken);
}

asio::awaitable<WaitEnd> WaitList::park(Waiter& w, const Ctx& ctx, bool (*ready)(void*), void* arg) {
  // w is not visible to anyone else until it is linked below.
  w.list_ = this;
  w.decided_ = false;
  w.timer_.expires_at(ctx.Deadline());  // time_point::max() without a deadline: never fires
  std::optional<std::stop_callback<OnStop>> stop;
  if (auto token = ctx.Token(); token.stop_possible()) stop.emplace(token, OnStop{this, &w});  // may decide at once

  auto init = [this, &w, ready, arg](auto handler) {
    std::lock_guard lk(mu_);
    w.timer_.async_wait(std::move(handler));
    if (w.decided_) {
      w.timer_.cancel();  // cancelled before it could park
    } else if (ready(arg)) {
      decideLocked(w, WaitEnd::Woken);
    } else {
      linkLocked(w);
    }
  };
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(init, token);
  WaitEnd end = WaitEnd::Woken;
  {
    std::lock_guard lk(mu_);
    if (!w.decided_) {
      // Nobody ended the wait: the timer did, at the deadline, or the operation's own
      // cancellation slot aborted it. A wait chosen just before its slot fired stays Woken;
      // a "||" around it then drops that wake-up as it drops any loser's result, so a wait
      // whose wake-up must not be lost is not raced with "||".
      decideLocked(w, ec ? WaitEnd::Canceled : WaitEnd::Deadline);
    }
    end = w.end_;
  }
  co_return end;
}

}  // namespace ravo::base::detail
