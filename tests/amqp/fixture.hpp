// One engine, registry, broker, HTTP wire server and AMQP gateway per test binary, on
// loopback. Tests use queues and exchanges of their own names.
#pragma once

#include "amqp/server.hpp"
#include "base/async.hpp"
#include "broker/broker.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "store/store.hpp"
#include "tests/support/engine_process.hpp"

#include <boost/asio/use_future.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace ravo::amqptest {

namespace asio = boost::asio;

base::Runtime& runtime();

template <typename T>
T run(asio::awaitable<T> op) {
  return asio::co_spawn(runtime().Strand(), std::move(op), asio::use_future).get();
}

base::Ctx ctx();

class amqpEnv {
 public:
  static amqpEnv& get();
  const std::string& err() const { return err_; }
  // A fresh name with the given prefix.
  std::string name(const std::string& prefix);
  // Replaces the gateway (and its broker) with new ones that restore the durable topology
  // from the registry, as a restarted process does; answers the new AMQP port.
  unsigned short restart();
  // The log text written so far.
  std::string logText();

  testsupport::EngineProcess db;
  std::shared_ptr<store::Store> st;
  std::shared_ptr<broker::Broker> br;
  std::shared_ptr<amqp::Server> gw;
  http::Router router;
  std::shared_ptr<http::Server> web;
  unsigned short amqpPort = 0;
  unsigned short httpPort = 0;
  std::string token, otherToken;

 private:
  amqpEnv();
  std::string err_;
  std::string logPath_;
  std::shared_ptr<base::Logger> log_;
  std::atomic<int> seq_{0};
};

}  // namespace ravo::amqptest
