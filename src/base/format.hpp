// Printf-style formatting with the verbs our messages use:
//   %s text unchanged   %d decimal integer   %q double-quoted text with backslash escapes
//   %x lower-case hex (of an integer, or of a text's bytes)   %v a value's default text form
//   %w the message of a wrapped Error (Errorf only keeps it as the cause)   %% a percent sign
// Arguments are texts, integers, floating point numbers, booleans or Errors.
#pragma once

#include "base/error.hpp"

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace ravo::base {

class FmtArg {
 public:
  using Value = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool, const Error*>;

  FmtArg(std::string_view s) : v_(s) {}
  FmtArg(const std::string& s) : v_(std::string_view(s)) {}
  FmtArg(const char* s) : v_(std::string_view(s ? s : "")) {}
  FmtArg(bool b) : v_(b) {}
  FmtArg(const Error& e) : v_(&e) {}
  template <std::signed_integral T>
  FmtArg(T i) : v_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T i) : v_(static_cast<std::uint64_t>(i)) {}
  template <std::floating_point T>
  FmtArg(T d) : v_(static_cast<double>(d)) {}

  const Value& value() const { return v_; }

 private:
  Value v_;
};

// Formats fmt with args (see above). A verb without an argument renders as "%!v(MISSING)".
std::string SprintfArgs(std::string_view fmt, std::initializer_list<FmtArg> args);

template <typename... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  return SprintfArgs(fmt, {FmtArg(args)...});
}

// Quotes a text as %q does: double quotes, with \" \\ \n \r \t and \xNN / \uNNNN escapes for
// control characters and invalid UTF-8.
std::string Quote(std::string_view s);

// Builds an Error from a format; the first %w argument becomes the wrapped cause.
Error ErrorfArgs(std::string_view fmt, std::initializer_list<FmtArg> args);

template <typename... A>
Error Errorf(std::string_view fmt, const A&... args) {
  return ErrorfArgs(fmt, {FmtArg(args)...});
}

}  // namespace ravo::base
