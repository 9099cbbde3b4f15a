// HTTP/1.1 server: one coroutine per connection, on a strand of its own.
//
// Requests on a connection are handled one at a time and answered in order, so pipelined
// requests are safe. Established requests, streams and WebSockets have no read, write or idle
// time limits (event streams and consumers live for hours); what a client is granted before
// that is bounded: the request header must arrive within HeaderTimeout of the connection
// opening or of the previous response, and may hold at most HeaderLimit bytes and
// MaxHeaderFields fields. Buffers start small and shrink back after a large request.
#pragma once

#include "base/log.hpp"
#include "base/result.hpp"
#include "http/request.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ravo::http {

struct ServerOptions {
  std::size_t HeaderLimit = 16 * 1024;
  std::size_t MaxHeaderFields = 100;
  std::chrono::steady_clock::duration HeaderTimeout = std::chrono::seconds(60);
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> New(asio::any_io_executor ex, Handler handler, std::shared_ptr<base::Logger> log,
                                     ServerOptions opts = {});
  ~Server();

  // Binds and listens on "host:port" ("[::1]:80", ":9080" for every interface, port 0 for
  // any free port). Returns the bound address as "ip:port".
  base::Result<std::string> Listen(std::string_view addr);
  // Accepts connections until the listener fails; returns only with that error. Run it on
  // a strand.
  asio::awaitable<base::Error> Serve();

  // Connections currently open (for diagnostics and tests).
  std::size_t OpenConnections() const { return open_.load(); }

  struct Impl;  // defined in server.cpp

 private:
  Server(asio::any_io_executor ex, Handler handler, std::shared_ptr<base::Logger> log, ServerOptions opts);
  std::unique_ptr<Impl> impl_;
  std::atomic<std::size_t> open_{0};
};

}  // namespace ravo::http
