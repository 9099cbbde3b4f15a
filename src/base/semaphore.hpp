// Semaphore: an async counting semaphore for coroutines; waiting never blocks a thread.
//
//   base::Semaphore pool(ex, 8);
//   RAVO_CO_TRY_ASSIGN(auto permit, co_await pool.Acquire(ctx));
//   ... use one of the 8 slots; the permit is released when it goes out of scope
//
// Acquirers are served in arrival order. Acquire ends with the context's error when the
// context is cancelled (from any thread) or its deadline passes, and a failed Acquire never
// holds on to a permit. Permits may be released from any thread, and may outlive the
// Semaphore object itself.
#pragma once

#include "base/async.hpp"
#include "base/waitlist.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace ravo::base {

class Semaphore {
  struct state;

 public:
  // permits must be at least 1.
  Semaphore(const asio::any_io_executor& ex, std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // One held slot; released on destruction or by Release (once).
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : st_(std::move(o.st_)) {}
    Permit& operator=(Permit&& o) noexcept;
    ~Permit() { Release(); }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;

    void Release();
    // True while this permit holds a slot.
    explicit operator bool() const { return st_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<state> st) : st_(std::move(st)) {}
    std::shared_ptr<state> st_;
  };

  // Waits for a free slot.
  asio::awaitable<Result<Permit>> Acquire(const Ctx& ctx);
  // Takes a free slot if there is one, without waiting.
  std::optional<Permit> TryAcquire();

  std::size_t Capacity() const { return capacity_; }

 private:
  // Shared with the permits, which may outlive the Semaphore. A released slot goes straight
  // to the first waiter, so free slots and waiters never exist at the same time.
  struct state {
    std::mutex mu;
    detail::WaitList waiters{mu};
    std::size_t free = 0;  // guarded by mu
  };
  std::shared_ptr<state> st_;
  std::size_t capacity_;
};

}  // namespace ravo::base
