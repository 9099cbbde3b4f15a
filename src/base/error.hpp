// Error values: a message, an optional wrapped cause and an optional identity.
//
// Errors are values, never exceptions across module boundaries. A sentinel is an error with
// an identity of its own (made once, compared by identity, never by text); wrapping keeps the
// cause, and Is walks the chain:
//
//   inline const Error ErrFenceLost = Error::Sentinel("fence lost");
//   Error e = Errorf("fence take-over: %w", ErrFenceLost);
//   e.Is(ErrFenceLost)   // true
//   e.message()          // "fence take-over: fence lost"
#pragma once

#include <boost/system/error_code.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace ravo::base {

class Error {
 public:
  // An empty error (what Result::error() gives for a success); prefer the other forms.
  Error();
  // A plain error with the given message and no identity.
  explicit Error(std::string message);
  // A plain error from a system or Asio error code; message is the code's text, prefixed by
  // context when given ("read config: No such file or directory").
  static Error FromCode(const boost::system::error_code& ec, std::string_view context = {});
  // A new sentinel: an error with an identity that Is recognises through any wrapping.
  static Error Sentinel(std::string message);
  // An error whose message is already formatted and which wraps cause (its identity chain).
  static Error Wrapped(std::string message, const Error& cause);

  // Full text: with wrapping, the outer message already contains the inner one.
  const std::string& message() const { return node_->message; }
  // Short alias used by log records and error frames.
  const std::string& what() const { return node_->message; }

  // True when this error or any error it wraps is target (by identity), or, for plain
  // errors, when both carry the same non-zero error code.
  bool Is(const Error& target) const;
  bool Is(const boost::system::error_code& ec) const;

  // The innermost error code found in the chain (default when none).
  boost::system::error_code code() const;

  // The directly wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause.get(); }

  // Prefix the message with context: Wrap("engine") gives "engine: <message>".
  Error Wrap(std::string_view context) const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    const void* identity = nullptr;  // non-null only for sentinels
    boost::system::error_code code;
  };
  explicit Error(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Node> node_;
};

inline bool operator==(const Error& a, const Error& b) { return a.Is(b) && b.Is(a); }

}  // namespace ravo::base
