// Notifier: a condition variable for coroutines.
//
// Waiters co_await Wait; NotifyOne / NotifyAll may be called from any thread, by code that
// is not a coroutine, and never block. As with any condition variable the waiter owns a
// predicate over shared state and re-checks it after every wake-up, in a loop:
//
//   // one waiting task (a dispatcher, a writer, a sender): the simple form
//   while (!ready()) RAVO_CO_TRY(co_await n.Wait(ctx));
//
// A notification that finds nobody waiting is not lost: it is remembered, and the next Wait
// returns at once. That closes the window between a waiter's predicate check and its Wait,
// at the cost of an occasional extra wake-up (which the loop absorbs).
//
// When several tasks wait on one notifier, a remembered notification serves only one of
// them; take the epoch before checking the predicate instead, and WaitSince returns at once
// when any notification came in between:
//
//   for (;;) {
//     auto seen = n.Epoch();
//     if (ready()) break;
//     RAVO_CO_TRY(co_await n.WaitSince(ctx, seen));
//   }
//
// Waits end with the context's error when it is cancelled (from any thread) or its deadline
// passes. The notifier must outlive every wait on it.
#pragma once

#include "base/async.hpp"
#include "base/waitlist.hpp"

#include <cstdint>
#include <mutex>

namespace ravo::base {

class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Waits for a notification (or a remembered one, see above).
  asio::awaitable<Result<void>> Wait(const Ctx& ctx);
  // Waits unless a notification was sent after Epoch() returned seen.
  asio::awaitable<Result<void>> WaitSince(const Ctx& ctx, std::uint64_t seen);
  // Counts notifications; see WaitSince.
  std::uint64_t Epoch() const;

  // Wakes one waiter, or remembers the notification when nobody waits. A waiter it chooses
  // returns Ok even if its context ends before it runs again, so the notification is
  // neither lost nor handed to a second task.
  void NotifyOne();
  // Wakes every waiter, or remembers the notification when nobody waits.
  void NotifyAll();

 private:
  asio::awaitable<Result<void>> wait(const Ctx& ctx, bool sinceEpoch, std::uint64_t seen);

  mutable std::mutex mu_;  // guards everything below; never held across a suspension
  detail::WaitList waiters_{mu_};
  bool pending_ = false;
  std::uint64_t epoch_ = 0;
};

}  // namespace ravo::base
