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

#include <cstddef>
#include <memory>
#include <optional>

namespace ravo::base {

class Semaphore {
  using channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  // permits must be at least 1.
  Semaphore(const asio::any_io_executor& ex, std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // One held slot; released on destruction or by Release (once).
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : ch_(std::move(o.ch_)) {}
    Permit& operator=(Permit&& o) noexcept;
    ~Permit() { Release(); }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;

    void Release();
    // True while this permit holds a slot.
    explicit operator bool() const { return ch_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<channel> ch) : ch_(std::move(ch)) {}
    std::shared_ptr<channel> ch_;
  };

  // Waits for a free slot.
  asio::awaitable<Result<Permit>> Acquire(const Ctx& ctx);
  // Takes a free slot if there is one, without waiting.
  std::optional<Permit> TryAcquire();

  std::size_t Capacity() const { return capacity_; }

 private:
  // A held slot is a message buffered in the channel: acquiring sends one (and waits while
  // the buffer is full), releasing receives one, which also admits the first waiting sender.
  std::shared_ptr<channel> ch_;
  std::size_t capacity_;
};

}  // namespace ravo::base
