// The WebSocket a handler receives from Request::Upgrade. Include only where WebSockets are
// used: it brings in Beast.
#pragma once

#include "http/request.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <utility>

namespace ravo::http {

struct WebSocket {
  explicit WebSocket(boost::beast::tcp_stream&& s) : ws(std::move(s)) {}
  // Runs on the connection's strand; its executor is that strand.
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws;
};

}  // namespace ravo::http
