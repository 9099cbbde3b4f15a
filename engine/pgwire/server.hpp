// The protocol server: accepts connections, negotiates TLS, authenticates with SCRAM-SHA-256
// and hands each simple query to an engine Session.
//
// Every connection runs on a strand of its own. Engine calls block, so they run on the
// blocking pool given to the server and never on the I/O threads: a slow statement holds one
// pool thread, not the network.
#pragma once

#include "base/log.hpp"
#include "base/result.hpp"
#include "engine/core/engine.hpp"
#include "engine/pgwire/scram.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace ravo::pgwire {

namespace asio = boost::asio;

// The engine version reported as "ravo_db_version".
inline constexpr const char* kEngineVersion = "0.1.40";

struct ServerConfig {
  // The one user that may log in, and the verifier derived from its password.
  std::string user;
  ScramVerifier verifier;
  // When set, SSLRequest is answered 'S' and the session continues under TLS.
  std::shared_ptr<asio::ssl::context> tls;
  // Largest message body accepted after authentication (a Query text, mostly).
  std::size_t maxMessage = 64u << 20;
  // Bytes of large messages (over 1 MiB each) all connections together may hold from their
  // arrival to their answer. Parsing and running a request takes several times its size, so
  // a connection whose next message would pass this waits, unread, until others are done
  // (the largest message is always let through alone).
  std::size_t maxLargeMessages = 64u << 20;
  // A connection that has not authenticated by then is closed.
  std::chrono::milliseconds startupTimeout{10000};
  // Connections still logging in at once; one more is refused with FATAL 53300, so idle
  // sockets that never log in cannot pile up.
  std::size_t maxPendingLogins = 256;
  std::string version = kEngineVersion;
};

class Server {
 public:
  // The server keeps the engine alive while any session is open. Connections hand their
  // sessions to the pool when they end, so the pool must outlive the io_context (destroy or
  // drain the io_context first), and both must outlive the server.
  Server(asio::io_context& io, asio::thread_pool& blocking, std::shared_ptr<engine::Engine> eng, ServerConfig cfg,
         std::shared_ptr<base::Logger> log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; returns the bound endpoint (the real port when asked for port 0).
  base::Result<asio::ip::tcp::endpoint> Listen(const asio::ip::tcp::endpoint& ep);
  // Starts accepting.
  void Start();
  // Stops accepting and ends every connection gracefully: an idle one now, one running a
  // request once that request's answer has been sent, each with a FATAL 57P01 "terminating
  // connection due to administrator command". Returns at once; ConnectionCount falls to 0.
  void Shutdown();
  // Stops accepting and closes every connection now, answered or not.
  void Stop();
  // Connections currently open.
  std::size_t ConnectionCount() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace ravo::pgwire
