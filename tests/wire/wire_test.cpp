// The client wire protocol end to end: a real ravo-db with an installed registry, the broker,
// the HTTP server with the wire routes, and real clients on loopback.
#include "base/async.hpp"
#include "base/format.hpp"
#include "broker/broker.hpp"
#include "config/config.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "store/store.hpp"
#include "tests/support/engine_process.hpp"
#include "tests/support/process.hpp"
#include "wire/wire.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace ravo::wire {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

base::Runtime*& runtimeSlot() {
  static base::Runtime* rt = nullptr;
  return rt;
}

base::Runtime& runtime() {
  static std::once_flag once;
  std::call_once(once, [] {
    runtimeSlot() = new base::Runtime(2);
    runtimeSlot()->Start();
  });
  return *runtimeSlot();
}

template <typename T>
T run(asio::awaitable<T> op) {
  return asio::co_spawn(runtime().Strand(), std::move(op), asio::use_future).get();
}

base::Ctx ctx() { return base::Ctx::Background().WithTimeout(30s); }

// Log records of the wire handlers, read back by the tests.
class capturedLog {
 public:
  capturedLog() {
    char tmpl[] = "/tmp/wire-log-XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    file_ = fdopen(fd, "w+");
    log_ = std::make_shared<base::Logger>(static_cast<int>(base::Level::Info), file_);
  }
  std::shared_ptr<base::Logger> logger() { return log_; }
  std::string text() {
    std::fflush(file_);
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
  std::FILE* file_;
  std::shared_ptr<base::Logger> log_;
};

// One engine, registry, broker and server per test binary; tests use topics of their own.
class wireEnv {
 public:
  static wireEnv& get() {
    static wireEnv* env = new wireEnv();
    return *env;
  }
  const std::string& err() const { return err_; }

  std::string newTopic(const std::string& prefix) {
    auto name = base::Sprintf("%s%d", prefix, ++seq_);
    auto r = run(st->CreateTopic(ctx(), "main", name, 0, ""));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return name;
  }

  testsupport::EngineProcess db;
  std::shared_ptr<store::Store> st;
  std::shared_ptr<broker::Broker> br;
  capturedLog log;
  http::Router router;
  std::shared_ptr<http::Server> srv;
  unsigned short port = 0;
  std::string allToken, mainToken, otherToken;

 private:
  wireEnv() {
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
    auto mainOnly = run(st->CreateToken(ctx(), "mainonly", false, {"main"}));
    auto other = run(st->CreateToken(ctx(), "other", false, {"other"}));
    if (!all || !mainOnly || !other) {
      err_ = "tokens";
      return;
    }
    allToken = all->Text;
    mainToken = mainOnly->Text;
    otherToken = other->Text;
    br = broker::Broker::New(st, log.logger(), runtime().Executor());
    if (auto r = run(br->ReloadTokens(ctx())); !r) {
      err_ = "token cache: " + r.error().message();
      return;
    }
    Server ws{br, log.logger()};
    if (auto r = ws.Routes(router); !r) {
      err_ = "routes: " + r.error().message();
      return;
    }
    srv = http::Server::New(runtime().Executor(), router.AsHandler(), log.logger());
    auto a = srv->Listen("127.0.0.1:0");
    if (!a) {
      err_ = "listen: " + a.error().message();
      return;
    }
    port = static_cast<unsigned short>(std::stoi(a->substr(a->rfind(':') + 1)));
    base::Spawn(runtime().Strand(), [](std::shared_ptr<http::Server> s) -> asio::awaitable<void> { co_await s->Serve(); }(srv),
                "serve");
  }
  std::string err_;
  std::atomic<int> seq_{0};
};

// After the last test: stop and join the runtime's threads before static destructors run
// (a task still waiting would otherwise read the library's error values as they are
// destroyed), then stop the engine this binary started.
class shutdownAtEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    if (runtimeSlot() == nullptr) return;
    delete runtimeSlot();
    runtimeSlot() = nullptr;
    wireEnv::get().db.Kill();
  }
};
::testing::Environment* const shutdownRegistered = ::testing::AddGlobalTestEnvironment(new shutdownAtEnd);

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(env.err(), ""); }
  wireEnv& env = wireEnv::get();
};

tcp::socket connect(asio::io_context& io, unsigned short port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return s;
}

// Runs io until the operation started on it completes, for at most 20 s, so a missing
// answer fails the test instead of hanging it. On time-out the socket is closed and the
// operation's error is operation_aborted.
void await(asio::io_context& io, tcp::socket& s, const bool& done) {
  io.restart();
  io.run_for(20s);
  if (done) return;
  ADD_FAILURE() << "no answer within 20 s";
  beast::error_code ec;
  s.close(ec);
  io.restart();
  io.run();
}

// With rcvbuf set, the receive buffer is made small before connecting, so a client that stops
// reading stalls the server's writes quickly.
tcp::socket connectWith(asio::io_context& io, unsigned short port, int rcvbuf) {
  if (rcvbuf == 0) return connect(io, port);
  tcp::socket s(io);
  s.open(tcp::v4());
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return s;
}

struct reply {
  int status = 0;
  std::string body;
  std::string contentType;
};

// A client connection that carries one request after another (keep-alive).
struct clientConn {
  explicit clientConn(unsigned short port) : s(connect(io, port)) {}
  asio::io_context io;
  tcp::socket s;
  beast::flat_buffer b;
};

reply post(clientConn& c, const std::string& target, const std::string& body,
           const std::vector<std::pair<std::string, std::string>>& headers, const std::string& method = "POST") {
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.insert(k, v);
  req.body() = body;
  req.prepare_payload();
  bhttp::write(c.s, req);
  bhttp::response<bhttp::string_body> res;
  bool done = false;
  beast::error_code ec;
  bhttp::async_read(c.s, c.b, res, [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  await(c.io, c.s, done);
  if (ec) return {0, ec.message(), ""};
  return {static_cast<int>(res.result_int()), res.body(), std::string(res[bhttp::field::content_type])};
}

reply post(unsigned short port, const std::string& target, const std::string& body,
           const std::vector<std::pair<std::string, std::string>>& headers, const std::string& method = "POST") {
  clientConn c(port);
  return post(c, target, body, headers, method);
}

// {"seq":N,"epoch":N} and a newline, keys in that order.
bool isPubResult(const std::string& s) {
  if (s.size() < 2 || s.back() != '\n' || s.rfind("{\"seq\":", 0) != 0) return false;
  auto v = json::parse(s);
  if (!v.is_object() || v.as_object().size() != 2) return false;
  const auto& o = v.as_object();
  return o.begin()->key() == "seq" && o.contains("epoch") && o.at("seq").is_int64() && o.at("epoch").is_int64();
}

std::pair<std::string, std::string> auth(const std::string& token) { return {"Authorization", "Bearer " + token}; }

// A WebSocket consumer on Beast's client.
class consumer {
 public:
  consumer(unsigned short port, const std::string& target, int rcvbuf = 0) : ws_(connectWith(io_, port, rcvbuf)) {
    ws_.handshake("127.0.0.1", target);
  }
  json::object readJSON() {
    bool text = false;
    auto s = readRaw(&text);
    EXPECT_TRUE(text);
    return json::parse(s).as_object();
  }
  // One whole message; throws on a read error (the server closed, or 20 s passed).
  std::string readRaw(bool* text) {
    beast::flat_buffer b;
    beast::error_code ec;
    bool done = false;
    ws_.async_read(b, [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    await(io_, beast::get_lowest_layer(ws_), done);
    if (ec) throw boost::system::system_error(ec);
    *text = ws_.got_text();
    return beast::buffers_to_string(b.data());
  }
  // One msg frame and the binary frame that must follow it.
  std::pair<json::object, std::string> readMsg() {
    auto m = readJSON();
    EXPECT_EQ(m.at("t").as_string(), "msg");
    bool text = true;
    auto body = readRaw(&text);
    EXPECT_FALSE(text);
    return {m, body};
  }
  void send(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  void credit(int n) { send(base::Sprintf(R"({"t":"credit","n":%d})", n)); }
  void settle(const char* kind, std::int64_t seq, std::int64_t attempt) {
    send(base::Sprintf(R"({"t":"%s","seq":%d,"attempt":%d})", kind, seq, attempt));
  }
  // Ends the connection as a killed client would: no close frame.
  void kill() { beast::get_lowest_layer(ws_).close(); }
  // True when the server closed the connection (no more frames).
  bool closedByServer() {
    try {
      bool text = false;
      readRaw(&text);
      return false;
    } catch (const boost::system::system_error& e) {
      return e.code() != asio::error::operation_aborted;
    }
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

std::string subTarget(const std::string& topic, const std::string& sub, const std::string& query) {
  return "/v1/sub/main/" + topic + "/" + sub + "?" + query;
}

TEST_F(WireTest, PublishAnswersEveryCaseWithItsStatusAndMessage) {
  auto topic = env.newTopic("pub");
  const std::string path = "/v1/pub/main/" + topic;
  const std::string unauthorized = R"({"error":"a valid bearer token with access to this vhost is required"})";
  const std::string envelope =
      R"j({"error":"envelope metadata too large (subject ≤1024, headers ≤8192, idem-key ≤1024 bytes)"})j";
  std::string keys33 = "{";
  for (int i = 0; i < 33; ++i) keys33 += base::Sprintf("%s\"k%d\":%d", i ? "," : "", i, i);
  keys33 += "}";
  std::string keys32 = keys33.substr(0, keys33.rfind(",\"k32\"")) + "}";
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string want;  // exact body; empty: the 200 form
  };
  const Case cases[] = {
      {"no token", path, {}, "x", 401, unauthorized},
      {"unknown token", path, {auth("nope")}, "x", 401, unauthorized},
      {"token for another vhost", path, {auth(env.otherToken)}, "x", 401, unauthorized},
      {"lower-case scheme, no query token", path, {{"Authorization", "bearer " + env.mainToken}}, "x", 401, unauthorized},
      {"scheme word alone falls back to the query", path + "?token=" + env.mainToken, {{"Authorization", "Bearer"}}, "x",
       200, ""},
      {"query token", path + "?token=" + env.allToken, {}, "x", 200, ""},
      {"vhost token", path, {auth(env.mainToken)}, "", 200, ""},
      {"64 KiB body", path, {auth(env.mainToken)}, std::string(65536, 'b'), 200, ""},
      {"one byte more", path, {auth(env.mainToken)}, std::string(65537, 'b'), 413,
       R"({"error":"body exceeds the 64 KiB cap"})"},
      {"subject at its limit", path, {auth(env.mainToken), {"X-Subject", std::string(1024, 's')}}, "", 200, ""},
      {"subject over", path, {auth(env.mainToken), {"X-Subject", std::string(1025, 's')}}, "", 413, envelope},
      {"idem key over", path, {auth(env.mainToken), {"X-Idem-Key", std::string(1025, 'i')}}, "x", 413, envelope},
      {"headers over 8 KiB", path,
       {auth(env.mainToken), {"X-Murl-Headers", "{\"a\":\"" + std::string(8190, 'h') + "\"}"}}, "x", 413, envelope},
      {"headers an array", path, {auth(env.mainToken), {"X-Murl-Headers", "[]"}}, "x", 400,
       R"({"error":"headers must be a JSON object"})"},
      {"headers empty object", path, {auth(env.mainToken), {"x-murl-headers", "{}"}}, "x", 200, ""},
      {"headers 32 keys", path, {auth(env.mainToken), {"X-Murl-Headers", keys32}}, "x", 200, ""},
      {"headers 33 keys", path, {auth(env.mainToken), {"X-Murl-Headers", keys33}}, "x", 400,
       R"j({"error":"headers has 33 keys (max 32)"})j"},
      {"no such vhost", "/v1/pub/nosuch/" + topic, {auth(env.allToken)}, "x", 404,
       R"({"error":"no vhost named \"nosuch\""})"},
      // Text the engine cannot store is refused before it can fail a batch.
      {"subject not UTF-8", path, {auth(env.mainToken), {"X-Subject", "bad\xff"}}, "x", 400,
       R"({"error":"X-Subject is not valid UTF-8"})"},
      {"idem key not UTF-8", path, {auth(env.mainToken), {"X-Idem-Key", "\xc0\xaf"}}, "x", 400,
       R"({"error":"X-Idem-Key is not valid UTF-8"})"},
      {"headers not UTF-8", path, {auth(env.mainToken), {"X-Murl-Headers", "{\"a\":\"\xed\xa0\x80\"}"}}, "x", 400,
       R"({"error":"X-Murl-Headers is not valid UTF-8"})"},
      {"subject UTF-8", path, {auth(env.mainToken), {"X-Subject", "caf\xc3\xa9.\xe2\x82\xac"}}, "x", 200, ""},
      {"no such topic", "/v1/pub/main/nosuch", {auth(env.allToken)}, "x", 404,
       R"({"error":"no topic \"nosuch\" in vhost \"main\""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(env.port, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.contentType, "application/json");
    if (c.want.empty()) {
      EXPECT_TRUE(isPubResult(r.body)) << r.body;
    } else {
      EXPECT_EQ(r.body, c.want);
    }
  }
  // Other methods on the path are the router's to answer.
  EXPECT_EQ(post(env.port, path, "", {auth(env.mainToken)}, "PUT").status, 405);

  // On a keep-alive connection, each request is judged by its own token, whatever the
  // connection sent before. (A refusal leaves the body unread and closes the connection; the
  // next turn then starts on a new one.)
  struct Turn {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const Turn turns[] = {
      {path, {auth(env.mainToken)}, 200},
      {path, {auth(env.mainToken)}, 200},
      {path, {auth(env.otherToken)}, 401},
      {path, {auth(env.mainToken)}, 200},
      {path, {}, 401},
      {path, {auth(env.mainToken)}, 200},
      {path, {auth("nope")}, 401},
      {path, {auth(" " + env.mainToken + " ")}, 200},
      {path + "?token=" + env.allToken, {}, 200},
      {path + "?token=" + env.otherToken, {}, 401},
      {path, {auth(env.allToken)}, 200},
      {"/v1/pub/other/" + topic, {auth(env.mainToken)}, 401},
      {path, {auth(env.mainToken)}, 200},
  };
  auto c = std::make_unique<clientConn>(env.port);
  for (std::size_t i = 0; i < std::size(turns); ++i) {
    SCOPED_TRACE(i);
    auto r = post(*c, turns[i].target, "x", turns[i].headers);
    if (r.status != 200) c = std::make_unique<clientConn>(env.port);
    EXPECT_EQ(r.status, turns[i].status) << r.body;
    if (r.status == 401) {
      EXPECT_EQ(r.body, unauthorized);
    } else {
      EXPECT_TRUE(isPubResult(r.body)) << r.body;
    }
  }

  // curl, as a user would publish.
  auto out = testsupport::RunProcess({"/usr/bin/curl", "-sS", "-H", "Authorization: Bearer " + env.mainToken,
                                      "-H", "X-Subject: orders.new", "--data-binary", "hello",
                                      base::Sprintf("http://127.0.0.1:%d%s", env.port, path)});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exitCode, 0) << out->err;
  EXPECT_TRUE(isPubResult(out->out)) << out->out;
}

TEST_F(WireTest, SubscribeRefusalsAnd401WithoutUpgrade) {
  auto topic = env.newTopic("ref");
  // No token: plain HTTP 401, no upgrade.
  {
    asio::io_context io;
    auto s = connect(io, env.port);
    std::string req = "GET " + subTarget(topic, "s", "create=1") +
                      " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    asio::write(s, asio::buffer(req));
    beast::flat_buffer b;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, b, res);
    EXPECT_EQ(res.result_int(), 401);
    EXPECT_EQ(res.body(), R"({"error":"a valid bearer token with access to this vhost is required"})");
  }
  struct Case {
    const char* name;
    std::string target;
    std::string code;
    std::string error;
  };
  const std::string tok = "&token=" + env.mainToken;
  const Case cases[] = {
      {"missing subscription", subTarget(topic, "nosub", "x=1" + tok), "notfound",
       "no subscription \"nosub\" on main/" + topic + " (pass create=1)"},
      {"create=true does not create", subTarget(topic, "nosub", "create=true" + tok), "notfound",
       "no subscription \"nosub\" on main/" + topic + " (pass create=1)"},
      {"missing topic", subTarget("nosuch", "s", "create=1" + tok), "notfound", "no topic \"nosuch\" in vhost \"main\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    consumer cn(env.port, c.target);
    auto f = cn.readJSON();
    EXPECT_EQ(f.at("t").as_string(), "error");
    EXPECT_EQ(f.at("code").as_string(), c.code);
    EXPECT_EQ(f.at("error").as_string(), c.error);
    EXPECT_TRUE(cn.closedByServer());
  }
  // A topic being deleted cannot be attached to.
  env.br->RetireTopic("main", topic);
  {
    consumer cn(env.port, subTarget(topic, "s", "create=1" + tok));
    auto f = cn.readJSON();
    EXPECT_EQ(f.at("code").as_string(), "unavailable");
    EXPECT_NE(std::string(f.at("error").as_string()).find("being deleted"), std::string::npos);
    EXPECT_TRUE(cn.closedByServer());
  }
  env.br->ReleaseTopic("main", topic);
}

std::int64_t publish(unsigned short port, const std::string& token, const std::string& topic, const std::string& body,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.push_back(auth(token));
  auto r = post(port, "/v1/pub/main/" + topic, body, headers);
  EXPECT_EQ(r.status, 200) << r.body;
  if (r.status != 200) return 0;
  return json::parse(r.body).as_object().at("seq").as_int64();
}

TEST_F(WireTest, ConsumersReceiveSettleShareAndTakeOverAfterAKill) {
  auto topic = env.newTopic("flow");
  const std::string tok = "&token=" + env.mainToken;
  auto s1 = publish(env.port, env.mainToken, topic, "first",
                    {{"X-Subject", "orders.new"}, {"X-Murl-Headers", R"({"k":"<v&>"})"}, {"X-Idem-Key", "id-1"}});
  auto s2 = publish(env.port, env.mainToken, topic, "");
  auto s3 = publish(env.port, env.mainToken, topic, "third");

  consumer a(env.port, subTarget(topic, "s", "create=1&start=earliest" + tok));
  auto hello = a.readJSON();
  EXPECT_EQ(hello.at("t").as_string(), "hello");
  EXPECT_EQ(hello.at("sub").as_string(), "s");
  EXPECT_EQ(hello.at("topic").as_string(), topic);
  EXPECT_EQ(hello.at("vhost").as_string(), "main");
  EXPECT_EQ(hello.at("cursor").as_int64(), 0);
  EXPECT_GT(hello.at("epoch").as_int64(), 0);

  // Frames the server cannot use are ignored; the connection carries on.
  a.send("not json");
  a.send(R"({"t":"ack","seq":1})");
  a.send(R"({"t":"dance"})");
  a.credit(10);
  auto [m1, b1] = a.readMsg();
  EXPECT_EQ(m1.at("seq").as_int64(), s1);
  EXPECT_EQ(m1.at("attempt").as_int64(), 1);
  EXPECT_EQ(m1.at("subject").as_string(), "orders.new");
  EXPECT_EQ(m1.at("headers").as_string(), R"({"k":"<v&>"})");
  EXPECT_EQ(m1.at("idem").as_string(), "id-1");
  EXPECT_GT(m1.at("ts").as_int64(), 1'700'000'000'000);
  EXPECT_EQ(b1, "first");
  auto [m2, b2] = a.readMsg();
  EXPECT_EQ(m2.at("seq").as_int64(), s2);
  EXPECT_EQ(b2, "");  // an empty body still comes as its own binary frame
  auto [m3, b3] = a.readMsg();
  EXPECT_EQ(m3.at("seq").as_int64(), s3);
  EXPECT_EQ(b3, "third");

  // Ack the first; nack the second, which comes back as attempt 2 after its back-off.
  a.settle("ack", s1, 1);
  a.settle("nack", s2, 1);
  auto [r2, rb2] = a.readMsg();
  EXPECT_EQ(r2.at("seq").as_int64(), s2);
  EXPECT_EQ(r2.at("attempt").as_int64(), 2);
  a.settle("ack", s2, 2);

  // A second connection shares the subscription's new messages.
  consumer b(env.port, subTarget(topic, "s", "x=1" + tok));
  EXPECT_EQ(b.readJSON().at("t").as_string(), "hello");
  b.credit(10);
  std::set<std::int64_t> published;
  for (int i = 0; i < 6; ++i) published.insert(publish(env.port, env.mainToken, topic, "m" + std::to_string(i)));
  // The first consumer still holds the third message unsettled, and takes its share of the new ones.
  std::set<std::int64_t> gotA, gotB;
  // Whichever consumer has credit takes the next message round robin: both get some.
  // Read until the two of them together hold all six.
  while (gotA.size() + gotB.size() < published.size()) {
    if (gotA.size() < 3) {
      auto [m, body] = a.readMsg();
      gotA.insert(m.at("seq").as_int64());
      a.settle("ack", m.at("seq").as_int64(), m.at("attempt").as_int64());
    }
    if (gotB.size() < 3 && gotA.size() + gotB.size() < published.size()) {
      auto [m, body] = b.readMsg();
      gotB.insert(m.at("seq").as_int64());
      b.settle("ack", m.at("seq").as_int64(), m.at("attempt").as_int64());
    }
  }
  std::set<std::int64_t> all(gotA);
  all.insert(gotB.begin(), gotB.end());
  EXPECT_EQ(all, published);
  EXPECT_FALSE(gotA.empty());
  EXPECT_FALSE(gotB.empty());

  // The first consumer dies holding the third message: the second one gets it.
  a.kill();
  auto [t3, tb3] = b.readMsg();
  EXPECT_EQ(t3.at("seq").as_int64(), s3);
  EXPECT_EQ(tb3, "third");
  b.settle("ack", s3, t3.at("attempt").as_int64());

  auto logText = env.log.text();
  EXPECT_NE(logText.find("msg=\"worker attached\" vhost=main topic=" + topic + " sub=s wid="), std::string::npos);
  EXPECT_NE(logText.find("msg=\"worker detached\" vhost=main topic=" + topic + " sub=s wid="), std::string::npos);
}

// A backlog goes out in batches (up to 64 deliveries or 256 KiB of bodies per write): each
// msg frame is still followed by its own body, in seq order, across batch boundaries and
// with bodies empty, small and large.
TEST_F(WireTest, ABacklogArrivesInOrderWithEachBodyBehindItsFrame) {
  auto topic = env.newTopic("backlog");
  std::map<std::int64_t, std::string> bodies;
  for (int i = 0; i < 150; ++i) {
    std::string body = i % 10 == 7 ? std::string(60 * 1024, static_cast<char>('a' + i % 26))
                       : i % 10 == 3 ? std::string()
                                     : "m" + std::to_string(i);
    bodies[publish(env.port, env.mainToken, topic, body)] = body;
  }
  consumer c(env.port, subTarget(topic, "s", "create=1&start=earliest&token=" + env.mainToken));
  EXPECT_EQ(c.readJSON().at("t").as_string(), "hello");
  c.credit(1000);
  std::int64_t last = 0;
  for (const auto& [seq, body] : bodies) {
    auto [m, got] = c.readMsg();
    ASSERT_EQ(m.at("seq").as_int64(), seq) << "after " << last;
    ASSERT_EQ(got, body) << "seq " << seq;
    last = seq;
  }
}

TEST_F(WireTest, AConsumerThatStopsReadingIsDroppedAndItsMessagesGoToTheNext) {
  auto topic = env.newTopic("stall");
  const std::string tok = "&token=" + env.mainToken;
  consumer stuck(env.port, subTarget(topic, "s", "create=1" + tok), 4096);
  EXPECT_EQ(stuck.readJSON().at("t").as_string(), "hello");
  stuck.credit(1024);
  // Far more than the socket buffers between the server and the stuck client hold.
  std::vector<std::int64_t> published;
  const std::string big(65536, 'p');
  for (int i = 0; i < 120; ++i) published.push_back(publish(env.port, env.mainToken, topic, big));
  // Only once the stuck client holds all of them: a message still pending when the next
  // consumer attaches may go to it first, ahead of the stuck client's returns.
  auto held = [&] {
    for (const auto& si : env.br->Sessions())
      if (si.Topic == topic) return si.InFlight;
    return 0;
  };
  for (int i = 0; i < 2000 && held() < 120; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(held(), 120);
  // The server's writes to the stuck client stall; once the write deadline passes it is
  // dropped and everything it held is delivered to the next consumer, in order.
  consumer live(env.port, subTarget(topic, "s", "x=1" + tok));
  EXPECT_EQ(live.readJSON().at("t").as_string(), "hello");
  live.credit(1024);
  std::vector<std::int64_t> got;
  while (got.size() < published.size()) {
    std::pair<json::object, std::string> m;
    try {
      m = live.readMsg();
    } catch (const boost::system::system_error& e) {
      FAIL() << "after " << got.size() << " messages: " << e.what();
    }
    EXPECT_EQ(m.second.size(), big.size());
    got.push_back(m.first.at("seq").as_int64());
    live.settle("ack", got.back(), m.first.at("attempt").as_int64());
  }
  EXPECT_EQ(got, published);
  // The stuck connection was closed by the server: after what was buffered, reading ends.
  bool closed = false;
  for (int i = 0; i < 1000 && !closed; ++i) closed = stuck.closedByServer();
  EXPECT_TRUE(closed);
}

TEST_F(WireTest, PythonWebsocketsClientConsumesAndAcks) {
  auto topic = env.newTopic("py");
  auto s1 = publish(env.port, env.allToken, topic, "alpha", {{"X-Subject", "a.b"}});
  auto s2 = publish(env.port, env.allToken, topic, "beta");
  auto url = base::Sprintf("ws://127.0.0.1:%d/v1/sub/main/%s/py?create=1&start=earliest&token=%s", env.port, topic,
                           env.allToken);
  auto out = testsupport::RunProcess({"/usr/bin/python3", RAVO_WIRE_PY_CLIENT, url, "2"});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->exitCode, 0) << out->err;
  std::istringstream lines(out->out);
  std::string line;
  std::vector<json::object> got;
  while (std::getline(lines, line)) got.push_back(json::parse(line).as_object());
  ASSERT_EQ(got.size(), 3u) << out->out;
  EXPECT_EQ(got[0].at("hello").as_object().at("cursor").as_int64(), 0);
  EXPECT_EQ(got[1].at("msg").as_object().at("seq").as_int64(), s1);
  EXPECT_EQ(got[1].at("msg").as_object().at("subject").as_string(), "a.b");
  EXPECT_EQ(got[1].at("body").as_string(), "alpha");
  EXPECT_TRUE(got[1].at("binary").as_bool());
  EXPECT_EQ(got[2].at("msg").as_object().at("seq").as_int64(), s2);
  EXPECT_EQ(got[2].at("body").as_string(), "beta");
  // Both acks were taken: the checkpoint moves the stored cursor past them.
  bool settled = false;
  for (int i = 0; i < 400 && !settled; ++i) {
    auto sub = run(env.st->GetSub(ctx(), "main", topic, "py"));
    settled = sub && *sub && (*sub)->Cursor >= s2;
    if (!settled) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(settled);
}

// 40 publishers at once, one of them with a subject that is not UTF-8: only that one is
// refused (400); the others all land, whatever batch they shared with it.
TEST_F(WireTest, OnePublishersBadSubjectNeverFailsTheOthers) {
  auto topic = env.newTopic("mixed");
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    constexpr int N = 40;
    std::vector<reply> got(N);
    std::vector<std::thread> ts;
    for (int i = 0; i < N; ++i) {
      ts.emplace_back([&, i] {
        std::vector<std::pair<std::string, std::string>> h = {auth(env.mainToken)};
        h.emplace_back("X-Subject", i == 13 ? "bad\xff" : "good");
        got[static_cast<std::size_t>(i)] = post(env.port, "/v1/pub/main/" + topic, "b", h);
      });
    }
    for (auto& t : ts) t.join();
    for (int i = 0; i < N; ++i) {
      const auto& r = got[static_cast<std::size_t>(i)];
      if (i == 13) {
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, R"({"error":"X-Subject is not valid UTF-8"})");
      } else {
        EXPECT_EQ(r.status, 200) << i << ": " << r.body;
      }
    }
  }
}

// Incoming messages are small control frames: a bigger one ends the connection.
TEST_F(WireTest, AnOversizedIncomingMessageClosesTheConnection) {
  auto topic = env.newTopic("big");
  const std::string tok = "&token=" + env.mainToken;
  consumer c(env.port, subTarget(topic, "s", "create=1" + tok));
  EXPECT_EQ(c.readJSON().at("t").as_string(), "hello");
  // A valid credit frame padded past 4 KiB: refused for its size alone.
  c.send(R"({"t":"credit","n":1)" + std::string(5000, ' ') + "}");
  EXPECT_TRUE(c.closedByServer());
  // One within the cap is taken.
  consumer ok(env.port, subTarget(topic, "s", "x=1" + tok));
  EXPECT_EQ(ok.readJSON().at("t").as_string(), "hello");
  ok.send(R"({"t":"credit","n":1)" + std::string(3000, ' ') + "}");
  publish(env.port, env.mainToken, topic, "after");
  EXPECT_EQ(ok.readMsg().second, "after");
}

// A Python websockets client closes normally while holding 1024 deliveries it has not read
// (it reads into a queue of 32 and stops reading its socket once that is full, so it never
// sees our answer behind them). The server takes the close frame as the worker leaving:
// everything it held goes to the next consumer at once, not when the handshake finally ends
// (the client gives up on it after 25 s here; a consumer read waits at most 20 s).
TEST_F(WireTest, ANormalCloseWhileDeliveriesFlowRedeliversAtOnce) {
  auto topic = env.newTopic("closing");
  constexpr int N = 1500;
  const std::string big(100, 'c');
  std::vector<std::int64_t> published;
  for (int from = 0; from < N; from += 250) {
    std::vector<std::future<base::Result<broker::PubResult>>> futs;
    for (int i = from; i < from + 250; ++i) {
      broker::Msg m;
      m.Body = big;
      futs.push_back(asio::co_spawn(runtime().Strand(), env.br->Publish(ctx(), "main", topic, m), asio::use_future));
    }
    for (auto& f : futs) {
      auto r = f.get();
      ASSERT_TRUE(r) << r.error().message();
      published.push_back(r->Seq);
    }
  }
  std::sort(published.begin(), published.end());
  auto url = base::Sprintf("ws://127.0.0.1:%d/v1/sub/main/%s/s?create=1&start=earliest&token=%s", env.port, topic,
                           env.mainToken);
  const auto deliveredBefore = env.br->Stats().Delivered;
  base::Result<testsupport::ProcessOutput> py = base::Error("not run");
  std::atomic<bool> clientGone{false};
  std::thread client([&] {
    py = testsupport::RunProcess({"/usr/bin/python3", RAVO_WIRE_PY_CLOSE_CLIENT, url, "1024", "5", "25"});
    clientGone = true;
  });
  // Once the Python client is being served, a second consumer joins. (How many deliveries
  // reach the Python client before its close frame stops them varies.)
  bool handed = false;
  for (int i = 0; i < 2000 && !handed; ++i) {
    handed = env.br->Stats().Delivered - deliveredBefore >= 5;
    if (!handed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(handed);
  consumer next(env.port, subTarget(topic, "s", "token=" + env.mainToken));
  EXPECT_EQ(next.readJSON().at("t").as_string(), "hello");
  next.credit(1024);
  std::set<std::int64_t> got;
  try {
    while (got.size() < published.size()) {
      auto m = next.readMsg();
      got.insert(m.first.at("seq").as_int64());
      next.settle("ack", m.first.at("seq").as_int64(), m.first.at("attempt").as_int64());
    }
  } catch (const boost::system::system_error& e) {
    ADD_FAILURE() << "after " << got.size() << " of " << published.size() << " messages: " << e.what()
                  << "\nlog:\n" << env.log.text();
  }
  const bool goneBeforeAll = clientGone;
  client.join();
  ASSERT_TRUE(py) << py.error().message();
  ASSERT_EQ(py->exitCode, 0) << py->err;
  auto out = json::parse(py->out).as_object();
  EXPECT_EQ(out.at("seqs").as_array().size(), 5u);
  // When the Python client never saw our close answer (it lay behind what the client left
  // unread, so it gave up only after its close timeout), its deliveries must have come back
  // while it was closing, not once its connection finally ended. (When the other consumer
  // took most deliveries, the client may read our answer at once and end early.)
  if (!out.at("close_rcvd").as_bool()) {
    EXPECT_FALSE(goneBeforeAll) << "the worker was released only when the client gave up";
  }
  EXPECT_EQ(got, std::set<std::int64_t>(published.begin(), published.end()));
}

}  // namespace
}  // namespace ravo::wire
