// The admin console's JSON API: cookie sign-in, the two roles and vhost scopes, management
// of vhosts, topics, users, tokens and subscriptions, the overview with its live event
// stream, diagnostics, and a Prometheus scrape endpoint.
//
//   panel::Server console{store, broker, secret, cfg.InsecureCookies, kVersion};
//   RAVO_TRY(console.Routes(router));   // every "/api/..." pattern and "GET /metrics"
//
// The Server is read-only once built; Routes copies it into the handlers, which share the
// store handle and the broker (both safe for concurrent use). The console UI itself ("/")
// is mounted separately by the caller.
#pragma once

#include "base/result.hpp"
#include "http/router.hpp"

#include <memory>
#include <string>

namespace ravo::store {
class Store;
}
namespace ravo::broker {
class Broker;
}

namespace ravo::panel {

struct Server {
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<broker::Broker> Broker;  // may be null: every use tests for it
  std::string Secret;                      // the HMAC key of session cookies
  bool InsecureCookies = false;            // true: cookies lack the Secure attribute
  std::string Version;

  base::Result<void> Routes(http::Router& mux) const;
};

}  // namespace ravo::panel
