// WaitList: the suspended coroutines of one async primitive (Notifier, Semaphore), as an
// intrusive FIFO of Waiters guarded by the primitive's own mutex.
//
// A wait is a hand-written async operation: the coroutine's completion handler is stored in
// a Waiter that lives in the waiting coroutine's frame, and ending the wait is a post of that
// handler. Nothing is allocated and no coroutine is spawned per wait. A wait ends exactly once,
// for the first of:
//   - Woken: the primitive chose it (WakeOneLocked / WakeAllLocked, under its mutex);
//   - Canceled: the Ctx was cancelled (a stop callback, from any thread), or the operation's
//     Asio cancellation slot fired;
//   - Deadline: the Ctx's deadline passed (a timer, armed only for contexts with a deadline).
// The decision is taken under the mutex, so a waiter that was chosen always learns it (no
// wake-up is lost to a context ending at the same instant), and a waiter that left was never
// chosen.
//
// Waiters still suspended when their io_context shuts down are released with it, as Asio's own
// pending operations are.
#pragma once

#include "base/ctx.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace ravo::base::detail {

namespace asio = boost::asio;

enum class WaitEnd { Woken, Deadline, Canceled };

class WaitList;
class WaitService;

class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // How the wait ended; valid once Park's awaitable has completed.
  WaitEnd End() const { return end_; }

 private:
  friend class WaitList;
  friend class WaitService;
  struct OnStop {
    Waiter* w;
    void operator()() const noexcept;
  };
  using Handler = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;

  // Everything below is guarded by list_->mu_.
  WaitList* list_ = nullptr;
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  bool linked_ = false;
  bool decided_ = false;
  // Parties that still hold a pointer to this waiter: the decision, the initiation while it
  // runs, the deadline timer's handler, a posted timer cancellation. The handler is posted
  // when the last one lets go, so the frame outlives all of them.
  int legs_ = 0;
  WaitEnd end_ = WaitEnd::Woken;
  std::optional<Handler> handler_;
  std::optional<asio::steady_timer> timer_;
  std::optional<std::stop_callback<OnStop>> onStop_;
  // A parked coroutine is outstanding work, as any pending Asio operation is.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  // The io_context's registry of suspended waiters (guarded by its own mutex).
  WaitService* service_ = nullptr;
  Waiter* svcPrev_ = nullptr;
  Waiter* svcNext_ = nullptr;
};

class WaitList {
 public:
  explicit WaitList(std::mutex& mu) : mu_(mu) {}
  // Waits still parked here (their primitive is going away, with its owner's io_context
  // already stopped) are released without resuming them.
  ~WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  // Suspends the calling coroutine in w (which must live in its frame) until the wait ends;
  // then w.End() tells how. ready is called under the mutex before suspending; when it
  // returns true the wait ends Woken at once. The caller checks ctx.Err() beforehand.
  template <typename Ready>
  asio::awaitable<void> Park(Waiter& w, const Ctx& ctx, Ready& ready) {
    return park(w, ctx, [](void* r) { return (*static_cast<Ready*>(r))(); }, &ready);
  }

  // Under the mutex: ends the first wait with Woken; false when nobody waits.
  bool WakeOneLocked();
  // Under the mutex: ends every wait with Woken.
  void WakeAllLocked();
  bool EmptyLocked() const { return head_ == nullptr; }

 private:
  friend class Waiter;
  friend class WaitService;
  struct Initiation;
  struct OnTimer;
  struct CancelTimer;
  struct OnSlot;

  asio::awaitable<void> park(Waiter& w, const Ctx& ctx, bool (*ready)(void*), void* arg);
  void linkLocked(Waiter& w);
  void unlinkLocked(Waiter& w);
  void decideLocked(Waiter& w, WaitEnd e);
  void releaseLocked(Waiter& w);

  std::mutex& mu_;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  asio::execution_context* registered_ = nullptr;  // the context whose shutdown knows this list
};

}  // namespace ravo::base::detail
