// Semaphore: an async counting semaphore for coroutines; waiting never blocks a thread.
//
//   base::Semaphore pool(ex, 8);
//   RAVO_CO_TRY_ASSIGN(auto permit, co_await pool.Acquire(ctx));
//   ... use one of the 8 slots; the permit is released when it goes out of scope
//
// Acquirers are served in arrival order. Acquire ends with the context's error when the
// context is cancelled (from any thread) or its deadline passes, and a failed Acquire never
// holds on to a permit; a slot handed to an acquirer is never lost to its context ending in
// the same instant (the acquirer gets it). Permits may be released from any thread, and may
// outlive the Semaphore object itself. An uncontended Acquire takes a mutex and nothing more;
// a contended one costs no allocation (see base/waitlist.hpp).
#pragma once

#include "base/async.hpp"
#include "base/waitlist.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace ravo::base {

class Semaphore {
  struct State {
    std::mutex mu;  // guards free and waiters
    std::size_t free = 0;
    detail::WaitList waiters{mu};
  };

 public:
  // permits must be at least 1. The executor is kept for callers that pass one; waits run on
  // the acquiring coroutine's own executor.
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
    explicit Permit(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  // Waits for a free slot.
  asio::awaitable<Result<Permit>> Acquire(const Ctx& ctx);
  // Takes a free slot if there is one, without waiting.
  std::optional<Permit> TryAcquire();

  std::size_t Capacity() const { return capacity_; }

 private:
  // A released slot goes straight to the first waiter (which then holds it) or back to free.
  std::shared_ptr<State> st_;
  std::size_t capacity_;
};

}  // namespace ravo::base
