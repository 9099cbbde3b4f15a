// Ctx: a deadline plus cancellation, passed as the first argument of every operation that
// may wait on something outside the process. Cheap to copy; children chain to parents.
//
//   Ctx ctx = Ctx::Background().WithTimeout(10s);
//   auto [child, cancel] = ctx.WithCancel();
//   cancel();                       // stops child (and its children), not ctx
//
// Waiting on a Ctx inside a coroutine is done with Await (base/async.hpp).
#pragma once

#include "base/error.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

namespace ravo::base {

using Clock = std::chrono::steady_clock;

// Sentinels reported by Ctx::Err.
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error ErrCanceled;          // "context canceled"

class Ctx {
 public:
  using CancelFunc = std::function<void()>;

  // The root context: no deadline, never cancelled.
  static Ctx Background();

  // A child that ends at the earlier of the parent's deadline and now + d.
  Ctx WithTimeout(Clock::duration d) const;
  Ctx WithDeadline(Clock::time_point t) const;
  // A child that also ends when the returned function is called (idempotent, thread-safe).
  std::pair<Ctx, CancelFunc> WithCancel() const;

  Clock::time_point Deadline() const { return deadline_; }
  bool HasDeadline() const { return deadline_ != Clock::time_point::max(); }
  // Stop token requested when this context or any ancestor is cancelled (not on deadline).
  std::stop_token Token() const;

  bool Cancelled() const;
  // True when cancelled or past the deadline.
  bool Done() const;
  // ErrCanceled, ErrDeadlineExceeded, or nullopt while still live.
  std::optional<Error> Err() const;

 private:
  struct State;
  Ctx(std::shared_ptr<State> s, Clock::time_point d) : state_(std::move(s)), deadline_(d) {}
  std::shared_ptr<State> state_;  // null for contexts that cannot be cancelled
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace ravo::base
