// The client wire protocol: HTTP publish and WebSocket subscribe.
//
//   wire::Server ws{broker, log};
//   RAVO_TRY(ws.Routes(router));   // "POST /v1/pub/{vhost}/{topic}", "GET /v1/sub/{vhost}/{topic}/{sub}"
#pragma once

#include "base/log.hpp"
#include "base/result.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

#include <memory>

namespace ravo::broker {
class Broker;
}

namespace ravo::wire {

namespace asio = boost::asio;

struct Server {
  std::shared_ptr<broker::Broker> Broker;
  std::shared_ptr<base::Logger> Log;

  // Mounts the publish and subscribe routes; the Server's fields are copied into them.
  base::Result<void> Routes(http::Router& mux) const;
};

// The handlers, exposed for tests that mount them on routers of their own.
asio::awaitable<void> publish(std::shared_ptr<broker::Broker> br, http::Request& r);
asio::awaitable<void> subscribe(std::shared_ptr<broker::Broker> br, std::shared_ptr<base::Logger> log,
                                http::Request& r);

}  // namespace ravo::wire
