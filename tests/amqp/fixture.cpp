/*
 * Brings up the whole stack inside the test process: a database engine, a registry installed in
 * it, two tokens, a broker, and HTTP and AMQP servers on loopback ports the system picks. The
 * constructor works in dependency order and stops at the first failure it checks, leaving the
 * reason in err_, which the suites read in SetUp. The runtime is started on first use, and run()
 * blocks the test thread on it. At the end the runtime is joined before the engine is killed.
 */
#include "tests/amqp/fixture.hpp"

#include "base/format.hpp"
#include "config/config.hpp"
#include "wire/wire.hpp"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace ravo::amqptest {

using namespace std::chrono_literals;

namespace {
base::Runtime*& runtimeSlot() {
  static base::Runtime* rt = nullptr;
  return rt;
}

broker::Options brokerOptions() {
  broker::Options o;
  // Redelivery after a refusal in tens of milliseconds, so tests see it at once.
  o.backoffUnit = 20ms;
  return o;
}

unsigned short portOf(const std::string& addr) {
  return static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

void serveGateway(const std::shared_ptr<amqp::Server>& gw) {
  // The server is passed as a parameter, not captured: parameters move into the coroutine frame
  // and keep it alive while Serve runs, whereas captures would die with the temporary lambda.
  base::Spawn(runtime().Strand(),
              [](std::shared_ptr<amqp::Server> s) -> asio::awaitable<void> { (void)co_await s->Serve(); }(gw),
              "amqp serve");
}
}  // namespace

base::Runtime& runtime() {
  static std::once_flag once;
  std::call_once(once, [] {
    runtimeSlot() = new base::Runtime(2);
    runtimeSlot()->Start();
  });
  return *runtimeSlot();
}

base::Ctx ctx() { return base::Ctx::Background().WithTimeout(30s); }

amqpEnv& amqpEnv::get() {
  static amqpEnv* env = new amqpEnv();
  return *env;
}

// One counter serves every prefix, so "get_" after "pk1" becomes "get_2".
std::string amqpEnv::name(const std::string& prefix) { return base::Sprintf("%s%d", prefix, ++seq_); }

std::string amqpEnv::logText() {
  std::ifstream in(logPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned short amqpEnv::restart() {
  br = broker::Broker::New(st, log_, runtime().Executor(), brokerOptions());
  (void)run(br->ReloadTokens(ctx()));
  // Only the fixture's reference to the former gateway is dropped here; its Serve coroutine holds
  // another. Topology is loaded before Listen so that no client connects ahead of the restored
  // bindings.
  gw = amqp::Server::New(br, st, log_, runtime().Executor(), 7);
  run(gw->LoadTopology(base::Ctx::Background().WithTimeout(10s)));
  auto a = gw->Listen("127.0.0.1:0");
  if (!a) return 0;
  serveGateway(gw);
  amqpPort = portOf(*a);
  return amqpPort;
}

amqpEnv::amqpEnv() {
  // mkstemp writes the chosen name back into this array, so it must be writable and is copied to
  // logPath_ only afterwards.
  char tmpl[] = "/tmp/amqp-log-XXXXXX";
  int fd = mkstemp(tmpl);
  logPath_ = tmpl;
  log_ = std::make_shared<base::Logger>(static_cast<int>(base::Level::Debug), fdopen(fd, "w"));
  if (auto r = db.Start(); !r) {
    err_ = "engine: " + r.error().message();
    return;
  }
  config::Engine eng;
  eng.Addr = db.Addr();
  eng.User = db.user();
  eng.Pass = db.password();
  eng.DB = "main";
  if (auto r = run(store::Install(ctx(), "admin", "x", {}, eng)); !r) {
    err_ = "install: " + r.error().message();
    return;
  }
  auto s = run(store::Open(ctx(), eng));
  if (!s) {
    err_ = "open: " + s.error().message();
    return;
  }
  st = *s;
  auto all = run(st->CreateToken(ctx(), "all", true, {}));
  auto other = run(st->CreateToken(ctx(), "other", false, {"other"}));
  if (!all || !other) {
    err_ = "tokens";
    return;
  }
  token = all->Text;
  otherToken = other->Text;
  br = broker::Broker::New(st, log_, runtime().Executor(), brokerOptions());
  if (auto r = run(br->ReloadTokens(ctx())); !r) {
    err_ = "token cache: " + r.error().message();
    return;
  }
  wire::Server ws{br, log_};
  if (auto r = ws.Routes(router); !r) {
    err_ = "routes: " + r.error().message();
    return;
  }
  web = http::Server::New(runtime().Executor(), router.AsHandler(), log_);
  auto h = web->Listen("127.0.0.1:0");
  if (!h) {
    err_ = "listen: " + h.error().message();
    return;
  }
  httpPort = portOf(*h);
  base::Spawn(runtime().Strand(),
              [](std::shared_ptr<http::Server> s) -> asio::awaitable<void> { (void)co_await s->Serve(); }(web),
              "serve");
  gw = amqp::Server::New(br, st, log_, runtime().Executor(), 7);
  run(gw->LoadTopology(base::Ctx::Background().WithTimeout(10s)));
  auto a = gw->Listen("127.0.0.1:0");
  if (!a) {
    err_ = "amqp listen: " + a.error().message();
    return;
  }
  amqpPort = portOf(*a);
  serveGateway(gw);
}

// After the last test: join the runtime before static destructors run, then stop the engine.
class shutdownAtEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    // If no test touched the runtime, get() below would start an engine merely to kill it.
    if (runtimeSlot() == nullptr) return;
    delete runtimeSlot();
    runtimeSlot() = nullptr;
    amqpEnv::get().db.Kill();
  }
};
::testing::Environment* const shutdownRegistered = ::testing::AddGlobalTestEnvironment(new shutdownAtEnd);

}  // namespace ravo::amqptest
