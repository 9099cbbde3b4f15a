/*
 * Binds the AMQP listening socket and runs a separate task for each connection it accepts. Listen
 * has to succeed before Serve, which otherwise returns an error at once; ListenAndServe does both
 * in that order. Every accepted socket gets its own strand, and the conn built on it does its work
 * there until run() ends.
 */
#include "amqp/conn.hpp"

#include "base/format.hpp"

#include <boost/asio/ip/v6_only.hpp>

namespace ravo::amqp {

std::shared_ptr<Server> Server::New(std::shared_ptr<broker::Broker> br, std::shared_ptr<store::Store> st,
                                    std::shared_ptr<base::Logger> log, asio::any_io_executor ex,
                                    std::int64_t queueRetentionDays) {
  return std::shared_ptr<Server>(
      new Server(std::move(br), std::move(st), std::move(log), std::move(ex), queueRetentionDays));
}

Server::Server(std::shared_ptr<broker::Broker> br, std::shared_ptr<store::Store> st,
               std::shared_ptr<base::Logger> log, asio::any_io_executor ex, std::int64_t retention)
    : br_(std::move(br)), st_(std::move(st)), log_(std::move(log)), ex_(std::move(ex)), retention_(retention) {}

// Returns the address really bound, so asking for port 0 yields the port the system picked.
base::Result<std::string> Server::Listen(std::string_view addr) {
  std::string host, port;
  // Brackets keep the colons of an IPv6 host apart from the port: in "[::1]:5672" close is 4, so
  // host is "::1" and port starts at index 6.
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return base::Errorf("listen %s: bad address", addr);
    host = std::string(addr.substr(1, close - 1));
    port = std::string(addr.substr(close + 2));
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return base::Errorf("listen %s: missing port in address", addr);
    host = std::string(addr.substr(0, colon));
    port = std::string(addr.substr(colon + 1));
  }
  boost::system::error_code ec;
  tcp::endpoint ep;
  // An address such as ":5672" has no host and listens on the IPv6 wildcard.
  if (host.empty()) {
    unsigned long p = 0;
    try {
      p = std::stoul(port);
    } catch (const std::exception&) {
      return base::Errorf("listen %s: bad port", addr);
    }
    // Without this check the cast would wrap, turning 65536 into port 0.
    if (p > 65535) return base::Errorf("listen %s: bad port", addr);
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(p));
  } else {
    // This lookup blocks the calling thread, and only its first result is used.
    tcp::resolver resolver(ex_);
    auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return base::Errorf("listen %s: %s", addr, ec ? ec.message() : std::string("no address"));
    ep = results.begin()->endpoint();
  }
  auto acc = std::make_unique<tcp::acceptor>(asio::make_strand(ex_));
  acc->open(ep.protocol(), ec);
  // Must come before bind. Clearing v6_only lets the wildcard socket take IPv4 clients too.
  if (!ec && ep.address().is_v6() && host.empty()) acc->set_option(asio::ip::v6_only(false), ec);
  // Each step runs only if the ones before it succeeded, so ec keeps the first failure.
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Errorf("listen %s: %s", addr, ec.message());
  auto local = acc->local_endpoint(ec);
  // Stored only once listening works; a failed Listen leaves acceptor_ as it was.
  acceptor_ = std::move(acc);
  auto a = local.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string ip = a.to_string();
  if (a.is_v6()) ip = "[" + ip + "]";
  return base::Value(ip + ":" + std::to_string(local.port()));
}

namespace {
asio::awaitable<void> serveConn(std::shared_ptr<Server> srv, tcp::socket sock) {
  boost::system::error_code ec;
  auto remote = sock.remote_endpoint(ec);
  sock.set_option(tcp::no_delay(true), ec);
  auto c = std::make_shared<conn>(srv, std::move(sock));
  auto end = co_await c->run();
  // An orderly close ends with errClosed and is not logged.
  if (!end.Is(errClosed)) {
    std::string r = ec ? std::string("?") : remote.address().to_string() + ":" + std::to_string(remote.port());
    srv->log()->Debug("amqp connection ended", {{"remote", r}, {"err", end}});
  }
}
}  // namespace

asio::awaitable<base::Error> Server::Serve() {
  if (!acceptor_) co_return base::Error("amqp: not listening");
  // Keeps the Server alive while this coroutine is suspended.
  auto self = shared_from_this();
  for (;;) {
    auto [ec, sock] = co_await acceptor_->async_accept(base::MakeStrand(base::NextShard(ex_)), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_descriptors) {
        continue;
      }
      co_return base::Error::FromCode(ec, "amqp accept");
    }
    // Taken before the move below, since a function's arguments have no fixed evaluation order.
    auto ex = sock.get_executor();
    base::Spawn(ex, serveConn(self, std::move(sock)), "amqp connection");
  }
}

asio::awaitable<base::Error> Server::ListenAndServe(std::string addr) {
  auto bound = Listen(addr);
  if (!bound) co_return bound.error();
  log_->Info("amqp listening", {{"addr", *bound}});
  co_return co_await Serve();
}

}  // namespace ravo::amqp
