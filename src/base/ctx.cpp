/*
 * Keeps a Ctx's deadline and its cancellation apart. The deadline is a plain value that children
 * can only shorten. Cancellation lives in a State made by WithCancel, which relays a stop from
 * parent to child but not back. No timer runs here: Done and Err read the clock when asked.
 */
#include "base/ctx.hpp"

namespace ravo::base {

const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");
const Error ErrCanceled = Error::Sentinel("context canceled");

// link is declared last, so it is destroyed first and unhooks from the parent's source before
// parent is released.
struct Ctx::State {
  std::stop_source source;
  std::shared_ptr<State> parent;  // keeps the parent's source alive while linked
  std::optional<std::stop_callback<std::function<void()>>> link;
};

Ctx Ctx::Background() { return Ctx(nullptr, Clock::time_point::max()); }

Ctx Ctx::WithTimeout(Clock::duration d) const {
  auto now = Clock::now();
  // Guard against overflow when d is huge.
  auto t = d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
  return WithDeadline(t);
}

Ctx Ctx::WithDeadline(Clock::time_point t) const { return Ctx(state_, std::min(t, deadline_)); }

std::pair<Ctx, Ctx::CancelFunc> Ctx::WithCancel() const {
  auto s = std::make_shared<State>();
  if (state_) {
    s->parent = state_;
    // Weak, since a strong pointer kept in the state's own link would hold the state alive
    // forever. If the parent is already stopped, the callback runs inside emplace and the child
    // starts out cancelled.
    std::weak_ptr<State> weak = s;
    s->link.emplace(state_->source.get_token(), std::function<void()>([weak] {
                      if (auto child = weak.lock()) child->source.request_stop();
                    }));
  }
  std::weak_ptr<State> weak = s;
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) st->source.request_stop();
  };
  return {Ctx(s, deadline_), std::move(cancel)};
}

std::stop_token Ctx::Token() const { return state_ ? state_->source.get_token() : std::stop_token(); }

bool Ctx::Cancelled() const { return state_ && state_->source.stop_requested(); }

bool Ctx::Done() const { return Cancelled() || (HasDeadline() && Clock::now() >= deadline_); }

std::optional<Error> Ctx::Err() const {
  // Cancellation is reported even when the deadline has passed too.
  if (Cancelled()) return ErrCanceled;
  if (HasDeadline() && Clock::now() >= deadline_) return ErrDeadlineExceeded;
  return std::nullopt;
}

}  // namespace ravo::base
