/*
 * Builds errors as handles to shared nodes and searches their cause chains. Wrapping leaves the
 * existing node untouched: it makes a new one whose cause is a copy of the old handle, so the
 * inner identity and code stay reachable. The lookups start at the outermost error and follow
 * cause() until it is null.
 */
#include "base/error.hpp"

namespace ravo::base {

Error::Error() : node_(std::make_shared<Node>()) {}

Error::Error(std::string message) : node_(std::make_shared<Node>()) {
  node_->message = std::move(message);
}

Error Error::FromCode(const boost::system::error_code& ec, std::string_view context) {
  auto n = std::make_shared<Node>();
  n->message = context.empty() ? ec.message() : std::string(context) + ": " + ec.message();
  n->code = ec;
  return Error(std::move(n));
}

Error Error::Sentinel(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  // The node's own address serves as the identity, so two sentinels with equal text stay distinct.
  n->identity = n.get();
  return Error(std::move(n));
}

Error Error::Wrapped(std::string message, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->cause = std::make_shared<const Error>(cause);
  return Error(std::move(n));
}

bool Error::Is(const Error& target) const {
  const void* want = target.node_->identity;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_ == target.node_) return true;
    if (want != nullptr && e->node_->identity == want) return true;
    // Codes decide only when the target has no identity; a zero code never matches here.
    if (want == nullptr && target.node_->code && e->node_->code == target.node_->code) return true;
  }
  return false;
}

bool Error::Is(const boost::system::error_code& ec) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_->code && e->node_->code == ec) return true;
  }
  return false;
}

boost::system::error_code Error::code() const {
  boost::system::error_code found;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Deeper hits overwrite earlier ones, so the innermost code wins.
    if (e->node_->code) found = e->node_->code;
  }
  return found;
}

Error Error::Wrap(std::string_view context) const {
  return Wrapped(std::string(context) + ": " + message(), *this);
}

}  // namespace ravo::base
