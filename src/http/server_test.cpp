// The server over real loopback sockets, with Beast's client and raw byte streams.
#include "http/server.hpp"

#include "base/async.hpp"
#include "http/gone.hpp"
#include "http/router.hpp"
#include "http/websocket.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

namespace ravo::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Suspends only the calling coroutine, on a timer bound to that coroutine's own executor. A failed
// wait throws, since use_awaitable turns an error code into an exception.
asio::awaitable<void> Wait(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

struct TestServer {
  explicit TestServer(ServerOptions opts = {}) {
    auto h = [](std::string text) {
      return [text](Request& r) -> asio::awaitable<void> { co_await r.Respond(200, "text/plain", text); };
    };
    EXPECT_TRUE(router.Handle("GET /hello/{name}", [](Request& r) -> asio::awaitable<void> {
      co_await r.Respond(200, "text/plain", "hello " + std::string(r.PathValue("name")) + " " + r.Query("q"));
    }));
    // Answers late, so pipelined requests after it would overtake it if order were not kept.
    EXPECT_TRUE(router.Handle("GET /slow", [](Request& r) -> asio::awaitable<void> {
      co_await Wait(100ms);
      co_await r.Respond(200, "text/plain", "slow");
    }));
    EXPECT_TRUE(router.Handle("GET /fast", h("fast")));
    EXPECT_TRUE(router.Handle("POST /echo", [](Request& r) -> asio::awaitable<void> {
      auto body = co_await r.ReadBody(10);
      if (!body) {
        co_await r.Respond(body.error().Is(ErrBodyTooLarge) ? 413 : 400, "text/plain", body.error().message());
        co_return;
      }
      co_await r.Respond(200, "text/plain", "got:" + *body);
    }));
    EXPECT_TRUE(router.Handle("POST /ignore", h("ignored")));
    EXPECT_TRUE(router.Handle("GET /wait", [](Request& r) -> asio::awaitable<void> {
      co_await Wait(std::chrono::milliseconds(std::stoi(r.Query("ms"))));
      co_await r.Respond(200, "text/plain", "waited");
    }));
    EXPECT_TRUE(router.Handle("GET /throw", [](Request&) -> asio::awaitable<void> {
      std::string what = "boom";
      throw std::runtime_error(what);
      co_return;
    }));
    EXPECT_TRUE(router.Handle("GET /events", [this](Request& r) -> asio::awaitable<void> {
      Headers hs;
      hs.emplace_back("Content-Type", "text/event-stream");
      co_await r.StartStream(200, std::move(hs));
      co_await r.WriteChunk("data: one\n\n");
      // The client confirms the first event before the second is written: it was flushed.
      while (!sawFirstEvent.load()) co_await Wait(5ms);
      co_await r.WriteChunk("data: two\n\n");
    }));
    // ?moved=1 serves the WebSocket on the other shard: the first frame says where it runs.
    EXPECT_TRUE(router.Handle("GET /ws", [](Request& r) -> asio::awaitable<void> {
      auto here = co_await asio::this_coro::executor;
      asio::any_io_executor onto;
      if (r.Query("moved") == "1") {
        do onto = base::NextShard(here);
        while (base::IoContextOf(onto) == base::IoContextOf(here));
      }
      auto ws = co_await r.Upgrade(onto);
      if (!ws) co_return;
      auto echo = [](std::unique_ptr<WebSocket> ws, asio::io_context* there) -> asio::awaitable<void> {
        auto& s = ws->ws;
        if (there != nullptr) {
          bool on = there->get_executor().running_in_this_thread() && base::IoContextOf(s.get_executor()) == there;
          s.text(true);
          std::string where = on ? "on the other shard" : "not moved";
          co_await s.async_write(asio::buffer(where), asio::as_tuple(asio::use_awaitable));
        }
        beast::flat_buffer b;
        for (;;) {
          auto [ec, n] = co_await s.async_read(b, asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          s.text(s.got_text());
          auto [wec, wn] = co_await s.async_write(b.data(), asio::as_tuple(asio::use_awaitable));
          if (wec) co_return;
          b.consume(b.size());
        }
      };
      auto ex = (*ws)->ws.get_executor();
      co_await asio::co_spawn(ex, echo(std::move(*ws), onto ? base::IoContextOf(onto) : nullptr), asio::use_awaitable);
    }));
    // Says which shard serves it (0 or 1); ?move=1 asks for the other one from the next
    // request on.
    EXPECT_TRUE(router.Handle("POST /where", [this](Request& r) -> asio::awaitable<void> {
      auto here = co_await asio::this_coro::executor;
      auto* io = base::IoContextOf(here);
      std::string body = (io == &rt.Context() ? "0" : "1") + std::string(r.Placed() ? " placed" : "");
      if (r.Query("move") == "1") {
        asio::any_io_executor other;
        do other = base::NextShard(here);
        while (base::IoContextOf(other) == io);
        r.MoveTo(other);
      }
      auto got = co_await r.ReadBody(1 << 20);
      co_await r.Respond(200, "text/plain", body + " " + (got ? *got : got.error().message()));
    }));
    EXPECT_TRUE(router.Handle("/api/setup/", GoneHandler()));
    // Any status, with a body unless the status allows none.
    EXPECT_TRUE(router.Handle("/status", [](Request& r) -> asio::awaitable<void> {
      int code = std::stoi(r.Query("code"));
      // Built before the co_await: g++ 12 destroys a conditional's temporary inside one twice.
      std::string body;
      if (code != 204) body = "status " + std::to_string(code);
      co_await r.Respond(code, "text/plain", std::move(body));
    }));
    // The same answers through Reply, which writes strings the handler keeps.
    EXPECT_TRUE(router.Handle("/reply", [](Request& r) -> asio::awaitable<void> {
      int code = std::stoi(r.Query("code"));
      std::string body;
      if (code != 204) body = "status " + std::to_string(code);
      co_await r.Reply(code, "text/plain", body);
    }));
    EXPECT_TRUE(router.Handle("POST /fields", [](Request& r) -> asio::awaitable<void> {
      // The body without a wait when it is all there, else read on from what that took.
      auto body = r.ReadBufferedBody(1 << 20);
      if (!body) body = co_await r.ReadBody(1 << 20);
      std::string out = std::string(r.Header("X-A")) + "|" + std::string(r.Header("X-Big")).substr(0, 3) + "|" +
                        std::string(r.PathValue("none")) + "|" + (*body ? **body : body->error().message());
      co_await r.Reply(200, "", out);
    }));
    srv = Server::New(rt.Executor(), router.AsHandler(), std::make_shared<base::Logger>(), opts);
    auto a = srv->Listen("127.0.0.1:0");
    EXPECT_TRUE(a) << a.error().message();
    port = static_cast<unsigned short>(std::stoi(a->substr(a->rfind(':') + 1)));
    rt.Start();
    base::Spawn(rt.Strand(), [](std::shared_ptr<Server> s) -> asio::awaitable<void> { co_await s->Serve(); }(srv),
                "serve");
  }

  // Connects synchronously. This works even before Serve has reached its first accept, because the
  // socket is already listening and the system queues the connection.
  tcp::socket Connect() {
    tcp::socket s(client);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return s;
  }

  // Declared first and so destroyed last: the server holds an executor taken from it.
  base::Runtime rt{2};
  Router router;
  std::shared_ptr<Server> srv;
  unsigned short port = 0;
  // Set by the test's thread and polled by the /events handler on the runtime, hence atomic.
  std::atomic<bool> sawFirstEvent{false};
  // Never run: the client sockets use only blocking calls, which need no event loop.
  asio::io_context client;
};

// Reads exactly one response and throws if the connection ends before it is complete. A read may
// pull in bytes of the next response, which stay in b, so pass the same buffer for every response
// on a connection.
bhttp::response<bhttp::string_body> ReadResponse(tcp::socket& s, beast::flat_buffer& b, bool head = false) {
  bhttp::response_parser<bhttp::string_body> p;
  // A HEAD response announces a Content-Length but sends no body. Without the skip the parser
  // would wait for bytes that never come.
  p.skip(head);
  bhttp::read(s, b, p);
  return p.release();
}

// Reads until the server closes; true when it did (rather than resetting).
std::string ReadToClose(tcp::socket& s) {
  std::string out;
  boost::system::error_code ec;
  char buf[4096];
  for (;;) {
    auto n = s.read_some(asio::buffer(buf), ec);
    // Appended before the error is looked at, so no received bytes are lost; on an error n is 0.
    out.append(buf, n);
    // End of stream and any other error both end the loop, and what arrived so far is returned.
    if (ec) break;
  }
  return out;
}

TEST(Server, KeepAliveAndPipelinedRequestsAnswerInOrder) {
  TestServer ts;
  auto s = ts.Connect();
  beast::flat_buffer b;
  asio::write(s, asio::buffer(std::string("GET /hello/ann?q=x%20y HTTP/1.1\r\nHost: t\r\n\r\n")));
  auto r1 = ReadResponse(s, b);
  EXPECT_EQ(r1.result_int(), 200);
  EXPECT_EQ(r1.body(), "hello ann x y");
  EXPECT_TRUE(r1.keep_alive());

  // Three requests in one write: the slow one first; answers come back in request order.
  asio::write(s, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"
                                          "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
                                          "GET /fast HTTP/1.1\r\nHost: t\r\n\r\n")));
  // The /fast answer needs no waiting and /slow takes 100 ms, so answers sent as they became ready
  // would fail here.
  EXPECT_EQ(ReadResponse(s, b).body(), "slow");
  EXPECT_EQ(ReadResponse(s, b).body(), "got:abc");
  EXPECT_EQ(ReadResponse(s, b).body(), "fast");

  // HEAD gets the headers of GET and no body; the connection stays usable after it.
  asio::write(s, asio::buffer(std::string("HEAD /fast HTTP/1.1\r\nHost: t\r\n\r\nGET /fast HTTP/1.1\r\nHost: t\r\n\r\n")));
  auto h = ReadResponse(s, b, true);
  EXPECT_EQ(h.result_int(), 200);
  // The length of "fast", as a GET would have announced it.
  EXPECT_EQ(h[bhttp::field::content_length], "4");
  EXPECT_EQ(ReadResponse(s, b).body(), "fast");

  // Connection: close is honoured.
  asio::write(s, asio::buffer(std::string("GET /fast HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")));
  auto last = ReadResponse(s, b);
  EXPECT_FALSE(last.keep_alive());
  // Returns only once the server has closed, and the empty result shows that nothing followed the
  // response.
  EXPECT_EQ(ReadToClose(s), "");
}

TEST(Server, BodyLimits) {
  TestServer ts;
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
    // Whether the connection must still serve another request afterwards. It is false where part
    // of the body may be left unread.
    bool staysOpen;
  };
  const Case cases[] = {
      {"at the limit", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789", 200, "got:0123456789",
       true},
      {"empty", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 200, "got:", true},
      {"one over", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\n0123456789X", 413,
       "request body too large", false},
      // Declared 1 GiB and nothing sent: answered at once, without waiting for the body.
      {"declared 1 GiB", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1073741824\r\n\r\n", 413,
       "request body too large", false},
      {"chunked within", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       200, "got:abcde", true},
      {"chunked over", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nabcdefgh\r\n8\r\nabcdefgh\r\n",
       413, "request body too large", false},
      // A body the handler never read: answered, then the connection closes since the next
      // request's start is unknown.
      {"unread body", "POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", 200, "ignored", false},
      {"expect 100-continue", "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
       100, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ts.Connect();
    beast::flat_buffer b;
    asio::write(s, asio::buffer(c.request));
    auto r = ReadResponse(s, b);
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r.body(), c.body);
    // The first message read is the interim 100 response; the real answer follows it on the same
    // connection and is read through the same buffer.
    if (c.status == 100) {
      auto r2 = ReadResponse(s, b);
      EXPECT_EQ(r2.result_int(), 200);
      EXPECT_EQ(r2.body(), "got:ok");
    }
    if (c.staysOpen) {
      // A follow-up request proves that the body was consumed exactly: a leftover byte would be
      // parsed as the start of this request.
      asio::write(s, asio::buffer(std::string("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n")));
      EXPECT_EQ(ReadResponse(s, b).body(), "fast");
    } else {
      // The response must announce the close as well as be followed by it.
      EXPECT_FALSE(r.keep_alive());
      EXPECT_EQ(ReadToClose(s), "");
    }
  }
}

// One connection carries requests whose fields outgrow the room it keeps for them, and
// bodies that come with their header, after it, or in pieces.
TEST(Server, KeepAliveRequestsOfEveryShapeOnOneConnection) {
  TestServer ts;
  auto s = ts.Connect();
  beast::flat_buffer b;
  const std::string big(3000, 'b');
  struct Step {
    std::vector<std::string> writes;  // sent one after the other, each after a pause
    std::string want;
  };
  const Step steps[] = {
      {{"POST /fields HTTP/1.1\r\nHost: t\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nhi"}, "1|||hi"},
      {{"POST /fields HTTP/1.1\r\nHost: t\r\nX-A: 2\r\nX-Big: " + big + "\r\nContent-Length: 3\r\n\r\nabc"},
       "2|bbb||abc"},
      {{"POST /fields HTTP/1.1\r\nHost: t\r\nX-A: 3\r\nContent-Length: 5\r\n\r\n", "he", "llo"}, "3|||hello"},
      {{"POST /fields HTTP/1.1\r\nHost: t\r\nX-A: 4\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", "1\r\nc\r\n0\r\n\r\n"},
       "4|||abc"},
      {{"POST /fields HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"}, "|||"},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.want);
    for (std::size_t i = 0; i < st.writes.size(); ++i) {
      // The pause lets the server read the first part alone; the answer is the same either way.
      if (i > 0) std::this_thread::sleep_for(20ms);
      asio::write(s, asio::buffer(st.writes[i]));
    }
    auto r = ReadResponse(s, b);
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), st.want);
    EXPECT_TRUE(r.keep_alive());
    EXPECT_EQ(r.count(bhttp::field::content_type), 0u);
  }
}

TEST(Server, RefusesOversizedOrMalformedHeaders) {
  TestServer ts;
  std::string manyFields = "GET /fast HTTP/1.1\r\nHost: t\r\n";
  // With Host this makes 151 fields, over the default limit of 100. The whole header is only 1571
  // bytes, far below 16 KiB, so the field count alone must cause the refusal.
  for (int i = 0; i < 150; ++i) manyFields += "X-F" + std::to_string(i) + ": v\r\n";
  manyFields += "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"header over 16 KiB", "GET /fast HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"too many fields", manyFields, 431},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400},
      {"bad escape in path", "GET /hello/%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ts.Connect();
    beast::flat_buffer b;
    boost::system::error_code ec;
    asio::write(s, asio::buffer(c.request), ec);  // the server may close before taking it all
    // The refusal has to be readable even when the server stopped reading partway through the
    // request.
    auto r = ReadResponse(s, b);
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_FALSE(r.keep_alive());
  }
}

TEST(Server, RouterAnswers404And405AndGoneAndHandlerFailure) {
  TestServer ts;
  auto s = ts.Connect();
  beast::flat_buffer b;
  asio::write(s, asio::buffer(std::string("GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n"
                                          "DELETE /fast HTTP/1.1\r\nHost: t\r\n\r\n"
                                          "POST /api/setup/status HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n")));
  // All three answers come over one connection, so a 404, a 405 and a 410 must each leave it
  // usable.
  EXPECT_EQ(ReadResponse(s, b).result_int(), 404);
  auto r405 = ReadResponse(s, b);
  EXPECT_EQ(r405.result_int(), 405);
  // Only GET was registered for /fast; HEAD is listed because GET routes answer it too.
  EXPECT_EQ(r405[bhttp::field::allow], "GET, HEAD");
  auto gone = ReadResponse(s, b);
  EXPECT_EQ(gone.result_int(), 410);
  EXPECT_EQ(gone[bhttp::field::content_type], "application/json");
  EXPECT_EQ(gone.body(), R"({"error":"setup is complete; the installer is disabled"})");

  asio::write(s, asio::buffer(std::string("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n")));
  auto r500 = ReadResponse(s, b);
  EXPECT_EQ(r500.result_int(), 500);
  // Unlike the router's own refusals, a handler that throws costs the client its connection.
  EXPECT_FALSE(r500.keep_alive());
}

TEST(Server, DropsConnectionsThatNeverFinishAHeaderButNotSlowHandlers) {
  ServerOptions o;
  // Short enough to wait for in a test, yet well below the 4000 ms that the slow handler takes.
  o.HeaderTimeout = 1500ms;
  TestServer ts(o);

  auto silent = ts.Connect();
  // No byte was ever sent. The call blocks until the timeout and expects a close with no response
  // at all.
  EXPECT_EQ(ReadToClose(silent), "");

  auto partial = ts.Connect();
  // Stops in the middle of a field name: a header that has begun but not finished is bound by the
  // same limit.
  asio::write(partial, asio::buffer(std::string("GET /fast HTTP/1.1\r\nHo")));
  EXPECT_EQ(ReadToClose(partial), "");

  // The limit runs only while a header is awaited: a handler may take far longer, and the
  // idle time after a response counts afresh.
  auto s = ts.Connect();
  beast::flat_buffer b;
  asio::write(s, asio::buffer(std::string("GET /wait?ms=4000 HTTP/1.1\r\nHost: t\r\n\r\n")));
  EXPECT_EQ(ReadResponse(s, b).body(), "waited");
  asio::write(s, asio::buffer(std::string("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n")));
  EXPECT_EQ(ReadResponse(s, b).body(), "fast");
  // With no further request the limit runs out again, and that close is what lets this call
  // return.
  EXPECT_EQ(ReadToClose(s), "");
}

TEST(Server, StreamsFlushEachChunk) {
  TestServer ts;
  auto s = ts.Connect();
  beast::flat_buffer b;
  asio::write(s, asio::buffer(std::string("GET /events HTTP/1.1\r\nHost: t\r\n\r\n")));
  bhttp::response_parser<bhttp::string_body> p;
  // Stops after the header, so the fields can be checked while the body is still being produced.
  bhttp::read_header(s, b, p);
  EXPECT_EQ(p.get()[bhttp::field::content_type], "text/event-stream");
  EXPECT_TRUE(p.chunked());
  // The first event arrives while the handler is still waiting for us.
  while (p.get().body().find("one") == std::string::npos) bhttp::read_some(s, b, p);
  // Exactly one event: the handler can't write the second until the flag below is set. Had the
  // server held the first chunk back, the loop above would never have ended.
  EXPECT_EQ(p.get().body(), "data: one\n\n");
  ts.sawFirstEvent = true;
  // Reads through the final chunk, so it completes only when the stream is properly terminated.
  bhttp::read(s, b, p);
  EXPECT_EQ(p.get().body(), "data: one\n\ndata: two\n\n");
  // The stream ended cleanly and the connection serves the next request.
  asio::write(s, asio::buffer(std::string("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n")));
  EXPECT_EQ(ReadResponse(s, b).body(), "fast");
}

TEST(Server, WebSocketEchoThroughUpgrade) {
  TestServer ts;
  // Served where the request was read, and moved to another shard's thread before the
  // handshake: the same conversation either way.
  for (bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved" : "in place");
    beast::websocket::stream<tcp::socket> ws(ts.Connect());
    ws.handshake("127.0.0.1", moved ? "/ws?moved=1" : "/ws");
    if (moved) {
      beast::flat_buffer b;
      ws.read(b);
      EXPECT_EQ(beast::buffers_to_string(b.data()), "on the other shard");
    }
    struct echoCase {
      std::string msg;
      bool binary;
    };
    for (const auto& c : {echoCase{"hello", false}, echoCase{std::string(100000, 'x'), false}, echoCase{"", false},
                          echoCase{std::string("\x00\x01\x02", 3), true}}) {
      ws.binary(c.binary);
      ws.write(asio::buffer(c.msg));
      beast::flat_buffer b;
      ws.read(b);
      EXPECT_EQ(ws.got_binary(), c.binary);
      EXPECT_EQ(beast::buffers_to_string(b.data()), c.msg);
    }
    // Returns once the server has answered the close frame.
    ws.close(beast::websocket::close_code::normal);
  }

  // A plain GET on the WebSocket route is refused by the handshake, not crashed on.
  auto s = ts.Connect();
  beast::flat_buffer hb;
  asio::write(s, asio::buffer(std::string("GET /ws HTTP/1.1\r\nHost: t\r\n\r\n")));
  EXPECT_EQ(ReadResponse(s, hb).result_int(), 400);
}

// A connection asked to move goes on on the other thread after its answer: the request that
// came in the same write as the asking one (already read past it) is answered there, in order,
// and the connection keeps its place after that.
TEST(Server, AConnectionMovesToAnotherShardBetweenRequests) {
  TestServer ts;
  auto s = ts.Connect();
  beast::flat_buffer b;
  asio::write(s, asio::buffer(std::string("POST /where HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\na")));
  auto first = ReadResponse(s, b).body();
  ASSERT_TRUE(first == "0 a" || first == "1 a") << first;
  const std::string from = first.substr(0, 1), to = from == "0" ? "1" : "0";
  asio::write(s, asio::buffer(std::string("POST /where?move=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nb"
                                          "POST /where HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\ncde")));
  EXPECT_EQ(ReadResponse(s, b).body(), from + " b");
  EXPECT_EQ(ReadResponse(s, b).body(), to + " placed cde");
  // Placed once: a second request to move is not taken up.
  asio::write(s, asio::buffer(std::string("POST /where?move=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nf")));
  EXPECT_EQ(ReadResponse(s, b).body(), to + " placed f");
  asio::write(s, asio::buffer(std::string("POST /where HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 1\r\n\r\ng")));
  auto last = ReadResponse(s, b);
  EXPECT_EQ(last.body(), to + " placed g");
  EXPECT_FALSE(last.keep_alive());
  EXPECT_EQ(ReadToClose(s), "");
}

// Whole responses are written by hand on the hot path; the bytes must be those Beast's
// serializer writes for the same response (status line, field order, keep-alive field,
// Content-Length, HEAD without a body).
TEST(Server, ResponsesAreTheBytesBeastWouldWrite) {
  struct Case {
    const char* name;
    const char* method;
    unsigned version;
    const char* connection;  // the request's Connection field, if any
    int status;
  };
  const Case cases[] = {
      {"1.1 keep-alive", "GET", 11, nullptr, 200},
      {"1.1 close", "GET", 11, "close", 404},
      {"1.0 keep-alive", "GET", 10, "keep-alive", 201},
      {"1.0 default", "GET", 10, nullptr, 200},
      {"HEAD", "HEAD", 11, nullptr, 200},
      {"status without a reason", "GET", 11, nullptr, 299},
      {"no content", "GET", 11, nullptr, 204},
      {"server error", "GET", 11, "close", 503},
  };
  TestServer ts;
  for (const auto& c : cases) {
    bhttp::response<bhttp::string_body> want{static_cast<bhttp::status>(c.status), c.version};
    want.set(bhttp::field::content_type, "text/plain");
    bool keepAlive = c.version == 11 ? c.connection == nullptr : c.connection != nullptr;
    want.keep_alive(keepAlive);
    if (c.status != 204) want.body() = "status " + std::to_string(c.status);
    want.prepare_payload();
    std::ostringstream os;
    if (std::string_view(c.method) == "HEAD") {
      os << want.base();
    } else {
      os << want;
    }

    for (const char* path : {"/status", "/reply"}) {
      std::string req = std::string(c.method) + " " + path + "?code=" + std::to_string(c.status) + " HTTP/" +
                        (c.version == 11 ? "1.1" : "1.0") + "\r\nHost: t\r\n";
      if (c.connection != nullptr) req += std::string("Connection: ") + c.connection + "\r\n";
      req += "\r\n";
      // A connection left open is closed by a last request.
      if (keepAlive) req += "GET /fast HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
      auto s = ts.Connect();
      asio::write(s, asio::buffer(req));
      auto got = ReadToClose(s);
      EXPECT_EQ(got.substr(0, os.str().size()), os.str()) << c.name << " " << path;
      if (keepAlive) {
        EXPECT_NE(got.find("\r\n\r\nfast", os.str().size()), std::string::npos) << c.name << " " << path;
      }
    }
  }
}

}  // namespace
}  // namespace ravo::http
