#include "base/waitlist.hpp"

#include "base/async.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>

#include <thread>

namespace ravo::base::detail {

// Knows every suspended waiter of one io_context, so that the context's shutdown can release
// them: a waiter's handler owns the coroutine whose frame holds the waiter, a cycle that
// nothing else would break.
class WaitService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit WaitService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(Waiter& w) {
    std::lock_guard lk(mu_);
    w.service_ = this;
    w.svcPrev_ = nullptr;
    w.svcNext_ = head_;
    if (head_ != nullptr) head_->svcPrev_ = &w;
    head_ = &w;
  }

  // Called with the waiter's list mutex held.
  void remove(Waiter& w) {
    std::lock_guard lk(mu_);
    removeLocked(w);
  }

 private:
  void removeLocked(Waiter& w) {
    if (w.svcPrev_ != nullptr) {
      w.svcPrev_->svcNext_ = w.svcNext_;
    } else {
      head_ = w.svcNext_;
    }
    if (w.svcNext_ != nullptr) w.svcNext_->svcPrev_ = w.svcPrev_;
    w.svcPrev_ = w.svcNext_ = nullptr;
    w.service_ = nullptr;
  }

  void shutdown() override {
    for (;;) {
      std::optional<Waiter::Handler> h;
      {
        std::unique_lock lk(mu_);
        if (head_ == nullptr) return;
        Waiter& w = *head_;
        // The usual order is the list's mutex, then this one: only try the other way round.
        std::unique_lock wl(w.list_->mu_, std::try_to_lock);
        if (!wl.owns_lock()) {
          lk.unlock();
          std::this_thread::yield();
          continue;
        }
        removeLocked(w);
        w.list_->unlinkLocked(w);
        w.decided_ = true;
        w.end_ = WaitEnd::Canceled;
        h.emplace(std::move(*w.handler_));
        w.handler_.reset();
        w.work_.reset();
      }
      // Destroying the handler hands the coroutine's frames to the executor for destruction,
      // which the context's own shutdown completes.
      h.reset();
    }
  }

  std::mutex mu_;
  Waiter* head_ = nullptr;
};

struct WaitList::OnTimer {
  Waiter* w;
  void operator()(boost::system::error_code ec) const {
    std::lock_guard lk(w->list_->mu_);
    if (!ec) w->list_->decideLocked(*w, WaitEnd::Deadline);
    w->list_->releaseLocked(*w);
  }
};

struct WaitList::CancelTimer {
  Waiter* w;
  void operator()() const {
    std::lock_guard lk(w->list_->mu_);
    w->timer_->cancel();
    w->list_->releaseLocked(*w);
  }
};

struct WaitList::OnSlot {
  Waiter* w;
  void operator()(asio::cancellation_type) const {
    std::lock_guard lk(w->list_->mu_);
    w->list_->decideLocked(*w, WaitEnd::Canceled);
  }
};

void Waiter::OnStop::operator()() const noexcept {
  std::lock_guard lk(w->list_->mu_);
  w->list_->decideLocked(*w, WaitEnd::Canceled);
}

struct WaitList::Initiation {
  WaitList* list;
  Waiter* w;
  const Ctx* ctx;
  bool (*ready)(void*);
  void* arg;

  void operator()(Waiter::Handler h) const {
    auto ex = asio::get_associated_executor(h);
    auto& svc = asio::use_service<WaitService>(asio::query(ex, asio::execution::context));
    std::unique_lock lk(list->mu_);
    w->list_ = list;
    w->decided_ = false;
    if (ready(arg)) {
      w->decided_ = true;
      w->end_ = WaitEnd::Woken;
      lk.unlock();
      asio::post(std::move(h));
      return;
    }
    w->handler_.emplace(std::move(h));
    if (auto* io = IoContextOf(ex)) w->work_.emplace(io->get_executor());
    // The decision, plus this initiation until it returns: the handler must not run (and
    // free the frame) while the stop callback is still being registered below.
    w->legs_ = 2;
    list->linkLocked(*w);
    svc.add(*w);
    if (ctx->HasDeadline()) {
      ++w->legs_;
      w->timer_.emplace(ex, ctx->Deadline());
      w->timer_->async_wait(OnTimer{w});
    }
    auto slot = asio::get_associated_cancellation_slot(*w->handler_);
    if (slot.is_connected()) slot.template emplace<OnSlot>(OnSlot{w});
    lk.unlock();
    auto token = ctx->Token();
    // Runs the callback at once when the context is already cancelled.
    if (token.stop_possible()) w->onStop_.emplace(token, Waiter::OnStop{w});
    lk.lock();
    list->releaseLocked(*w);
  }
};

asio::awaitable<void> WaitList::park(Waiter& w, const Ctx& ctx, bool (*ready)(void*), void* arg) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(Initiation{this, &w, &ctx, ready, arg},
                                                                      asio::use_awaitable);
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
  if (w.service_ != nullptr) w.service_->remove(w);
  if (w.timer_ && e != WaitEnd::Deadline) {
    // The timer belongs to the waiter's executor: cancel it there, and keep the frame until
    // that has run.
    ++w.legs_;
    asio::post(asio::get_associated_executor(*w.handler_), CancelTimer{&w});
  }
  releaseLocked(w);
}

void WaitList::releaseLocked(Waiter& w) {
  if (--w.legs_ != 0) return;
  auto h = std::move(*w.handler_);
  w.handler_.reset();
  // The waiter lives in the frame the handler resumes, which another thread may end as soon
  // as the post is made: nothing of it may be touched after the post. The post is work of
  // its own, so the guard can go once it is made.
  auto work = std::move(w.work_);
  w.work_.reset();
  asio::post(std::move(h));
}

WaitList::~WaitList() {
  std::vector<Waiter::Handler> dropped;
  {
    std::lock_guard lk(mu_);
    while (head_ != nullptr) {
      Waiter& w = *head_;
      unlinkLocked(w);
      if (w.service_ != nullptr) w.service_->remove(w);
      w.decided_ = true;
      w.end_ = WaitEnd::Canceled;
      dropped.push_back(std::move(*w.handler_));
      w.handler_.reset();
      w.work_.reset();
    }
  }
}

bool WaitList::WakeOneLocked() {
  if (head_ == nullptr) return false;
  decideLocked(*head_, WaitEnd::Woken);
  return true;
}

void WaitList::WakeAllLocked() {
  while (head_ != nullptr) decideLocked(*head_, WaitEnd::Woken);
}

}  // namespace ravo::base::detail
