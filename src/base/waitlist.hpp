// WaitList: the parked coroutines of one async primitive (Notifier, Semaphore), as an
// intrusive FIFO of Waiters guarded by the primitive's own mutex.
//
// A Waiter lives in the waiting coroutine's frame. Its coroutine parks on the Waiter's own
// timer, armed at the context's deadline (or never): ending the wait early is a cancel of that
// timer, and Asio owns the parked coroutine the way it owns any pending operation. So a wait
// costs no allocation of its own and no extra coroutine, and a coroutine still parked when
// its io_context is destroyed is destroyed with it, as one parked on a socket would be.
//
// A wait ends exactly once, for the first of:
//   - Woken: the primitive chose it (Wake, under its mutex);
//   - Canceled: the Ctx was cancelled (a stop callback, from any thread), or the Asio
//     cancellation slot of the wait fired (a "||" race it lost);
//   - Deadline: the Ctx's deadline passed.
// The decision is taken under the mutex, so a waiter that was chosen always learns it (no
// wake-up is lost to a context ending at the same instant), and one that left was never
// chosen.
#pragma once

#include "base/ctx.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <mutex>

namespace ravo::base::detail {

namespace asio = boost::asio;

enum class WaitEnd { Woken, Deadline, Canceled };

class WaitList;

class Waiter {
 public:
  explicit Waiter(const asio::any_io_executor& ex) : timer_(ex) {}
  // A frame destroyed while parked (its io_context went away) leaves the list.
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

 private:
  friend class WaitList;

  asio::steady_timer timer_;
  // Everything below is guarded by the list's mutex.
  WaitList* list_ = nullptr;
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  bool linked_ = false;
  bool decided_ = false;
  WaitEnd end_ = WaitEnd::Woken;
};

class WaitList {
 public:
  explicit WaitList(std::mutex& mu) : mu_(mu) {}
  // Waiters still linked (their frames outlive the primitive, which only a shutdown does)
  // are detached, so their destruction touches nothing of it.
  ~WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Parks the calling coroutine in w (which must live in its frame) until the wait ends.
  // ready is called under the mutex before parking; true ends the wait Woken at once (it
  // takes whatever it found, a notification or a slot). The caller has checked ctx.Err().
  template <typename Ready>
  asio::awaitable<WaitEnd> Park(Waiter& w, const Ctx& ctx, Ready& ready) {
    return park(w, ctx, [](void* r) { return (*static_cast<Ready*>(r))(); }, &ready);
  }

  // Under the mutex: ends the first wait with Woken; false when nobody waits.
  bool WakeOneLocked();
  // Under the mutex: ends every wait with Woken.
  void WakeAllLocked();
  bool EmptyLocked() const { return head_ == nullptr; }

 private:
  friend class Waiter;
  struct OnStop;
  asio::awaitable<WaitEnd> park(Waiter& w, const Ctx& ctx, bool (*ready)(void*), void* arg);
  void linkLocked(Waiter& w);
  void unlinkLocked(Waiter& w);
  void decideLocked(Waiter& w, WaitEnd e);

  std::mutex& mu_;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

}  // namespace ravo::base::detail
