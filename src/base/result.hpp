// Result<T>: a value or an Error (C++20 has no std::expected).
//
//   Result<int> parse(std::string_view);
//   RAVO_TRY(conn.Exec(ctx, sql));              // returns the error from the enclosing function
//   RAVO_TRY_ASSIGN(auto n, parse(s));          // declares n from the value, or returns the error
//   RAVO_CO_TRY / RAVO_CO_TRY_ASSIGN            // the same inside coroutines (co_return)
#pragma once

#include "base/error.hpp"

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <stdexcept>
#include <type_traits>
#include <utility>

namespace ravo::base {

template <typename T = void>
using Result = boost::system::result<T, Error>;

// The success value of Result<void>.
inline Result<void> Ok() { return {}; }

// A success value for any Result. Needed where T is itself something an Error can be made
// from (std::string above all): boost::system::result then refuses the implicit conversion
// as ambiguous, so `return text;` does not compile and `return Value(std::move(text));` does.
template <typename T>
Result<std::decay_t<T>> Value(T&& v) {
  return Result<std::decay_t<T>>(boost::system::in_place_value, std::forward<T>(v));
}

// Thrown only when a caller calls .value() on a failed Result: a programming error.
class BadResultAccess : public std::runtime_error {
 public:
  explicit BadResultAccess(const Error& e) : std::runtime_error(e.message()), error_(e) {}
  const Error& error() const { return error_; }

 private:
  Error error_;
};

[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw BadResultAccess(e);
}

}  // namespace ravo::base

#define RAVO_CONCAT_INNER(a, b) a##b
#define RAVO_CONCAT(a, b) RAVO_CONCAT_INNER(a, b)

#define RAVO_TRY(expr)                                   \
  do {                                                   \
    auto&& ravo_try_r_ = (expr);                         \
    if (!ravo_try_r_) return std::move(ravo_try_r_).error(); \
  } while (0)

#define RAVO_TRY_ASSIGN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                          \
  if (!tmp) return std::move(tmp).error();    \
  decl = std::move(*tmp)

#define RAVO_TRY_ASSIGN(decl, expr) RAVO_TRY_ASSIGN_IMPL(RAVO_CONCAT(ravo_try_v_, __LINE__), decl, expr)

#define RAVO_CO_TRY(expr)                                     \
  do {                                                        \
    auto&& ravo_try_r_ = (expr);                              \
    if (!ravo_try_r_) co_return std::move(ravo_try_r_).error(); \
  } while (0)

#define RAVO_CO_TRY_ASSIGN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                             \
  if (!tmp) co_return std::move(tmp).error();    \
  decl = std::move(*tmp)

#define RAVO_CO_TRY_ASSIGN(decl, expr) RAVO_CO_TRY_ASSIGN_IMPL(RAVO_CONCAT(ravo_try_v_, __LINE__), decl, expr)
