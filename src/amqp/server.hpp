// The AMQP 0-9-1 gateway: a TCP listener whose connections map exchanges, queues and
// bindings onto the broker core's topics and subscriptions.
//
//   auto srv = amqp::Server::New(broker, store, log, ex, retentionDays);
//   co_await srv->LoadTopology(ctx);            // durable exchanges and bindings
//   co_await srv->ListenAndServe(":5672");      // returns only with an error
//
// Shared queues are topics (sanitizeName of the queue name) consumed through the
// subscription "amqp"; exclusive or auto-delete queues live in memory only (ephemeral.cpp).
#pragma once

#include "amqp/codec.hpp"
#include "base/async.hpp"
#include "base/log.hpp"
#include "broker/broker.hpp"
#include "store/store.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ravo::amqp {

namespace asio = boost::asio;

// One binding of an exchange: the queue as the client named it, the topic behind it (fixed
// when bound) and the binding key.
struct bindingRec {
  std::string queue;
  std::string topic;
  std::string key;
};

// Whether a routing key matches a topic-exchange pattern ("*" one word, "#" zero or more).
bool topicMatch(std::string_view pattern, std::string_view key);
// The topic name for a queue name: lower-cased, every other character one "_", at most 58
// characters; nullopt for an empty name.
std::optional<std::string> sanitizeName(std::string_view name);
// 2n lowercase hex digits from n random bytes.
std::string randHex(std::size_t n);

class conn;
class ephemeralQueue;

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> New(std::shared_ptr<broker::Broker> br, std::shared_ptr<store::Store> st,
                                     std::shared_ptr<base::Logger> log, asio::any_io_executor ex,
                                     std::int64_t queueRetentionDays);

  // Restores the durable exchanges and bindings; failures are logged, never returned.
  asio::awaitable<void> LoadTopology(base::Ctx ctx);
  // Binds "host:port" (":5672" every interface, port 0 any free port); answers "ip:port".
  base::Result<std::string> Listen(std::string_view addr);
  // Accepts until the listener fails; returns that error.
  asio::awaitable<base::Error> Serve();
  asio::awaitable<base::Error> ListenAndServe(std::string addr);

  // Topology (topology.cpp).
  // Each changes memory at once, then (durable parts, store present) the registry under a
  // 5-second limit of its own; a store failure is logged and the memory change stands.
  asio::awaitable<void> declareExchange(std::string vhost, std::string name, std::string typ, bool durable);
  asio::awaitable<void> deleteExchange(std::string vhost, std::string name);
  asio::awaitable<void> bindQueue(std::string vhost, std::string exchange, std::string queue, std::string topic,
                                  std::string key);
  asio::awaitable<void> unbindQueue(std::string vhost, std::string exchange, std::string queue, std::string key);
  std::optional<std::string> exchangeType(const std::string& vhost, const std::string& name) const;
  std::vector<bindingRec> routeTargets(const std::string& vhost, const std::string& exchange,
                                       const std::string& routingKey) const;
  asio::awaitable<base::Result<void>> ensureQueueTopic(base::Ctx ctx, std::string vhost, std::string topic);

  // Ephemeral queues (ephemeral.cpp). registerEphemeral answers nullptr when the queue is
  // exclusive to another connection.
  std::shared_ptr<ephemeralQueue> registerEphemeral(const std::shared_ptr<conn>& c, const std::string& vhost,
                                                    const std::string& name, bool exclusive, bool autoDelete);
  std::shared_ptr<ephemeralQueue> lookupEphemeral(const std::string& vhost, const std::string& name) const;
  void dropEphemeral(const std::string& key);
  void gcEphemeral(conn& c);

  const std::shared_ptr<broker::Broker>& broker() const { return br_; }
  const std::shared_ptr<base::Logger>& log() const { return log_; }
  asio::any_io_executor executor() const { return ex_; }

 private:
  Server(std::shared_ptr<broker::Broker> br, std::shared_ptr<store::Store> st, std::shared_ptr<base::Logger> log,
         asio::any_io_executor ex, std::int64_t retention);

  std::shared_ptr<broker::Broker> br_;
  std::shared_ptr<store::Store> st_;  // may be null: topology then lives in memory only
  std::shared_ptr<base::Logger> log_;
  asio::any_io_executor ex_;
  std::int64_t retention_;

  mutable std::shared_mutex mu_;  // over the three maps below; never held across a wait
  std::map<std::string, std::string> exchanges_;
  std::map<std::string, std::vector<bindingRec>> bindings_;
  std::set<std::string> durableExch_;

  mutable std::mutex ephMu_;  // over eph_
  std::map<std::string, std::shared_ptr<ephemeralQueue>> eph_;

  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
};

}  // namespace ravo::amqp
