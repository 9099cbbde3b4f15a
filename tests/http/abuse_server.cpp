// A small server on the HTTP library for the abuse checks (abuse.py): a publish-like route
// with a 64 KiB body limit, a health route, and a WebSocket route that streams 64 KiB binary
// frames with a 10-second write deadline, as the subscribe endpoint does. Prints its address.
#include "base/async.hpp"
#include "base/log.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <iostream>

namespace asio = boost::asio;
using namespace ravo;
// Errors come back as a value beside the result instead of being thrown, so Stream reaches its
// cancel and break steps even when a write fails.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

asio::awaitable<void> Pub(http::Request& r) {
  // A body over 65536 bytes yields no value and gets the 413; a five-byte body is answered with
  // {"bytes":5}.
  auto body = co_await r.ReadBody(65536);
  if (!body) {
    co_await r.Respond(413, "application/json", R"({"error":"body exceeds the 64 KiB cap"})");
    co_return;
  }
  std::string ok = "{\"bytes\":" + std::to_string(body->size()) + "}\n";
  co_await r.Respond(200, "application/json", ok);
}

asio::awaitable<void> Ping(http::Request& r) { co_await r.Respond(200, "text/plain", std::string("pong")); }

asio::awaitable<void> Stream(http::Request& r) {
  auto up = co_await r.Upgrade();
  if (!up) co_return;
  auto& ws = (*up)->ws;
  ws.binary(true);
  std::string frame(64 * 1024, 'x');
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Each frame gets a new timer, so the ten seconds bound one write and not the whole stream.
    asio::steady_timer deadline(ex, std::chrono::seconds(10));
    bool expired = false;
    deadline.async_wait([&ws, &expired](boost::system::error_code ec) {
      // Cancelling still runs this handler, with ec set; it must return here, or it would close a
      // connection whose write finished in time.
      if (ec) return;
      expired = true;
      // Closing the socket makes the pending write complete, which is what wakes the coroutine
      // from a peer that stopped reading.
      boost::beast::get_lowest_layer(ws).close();
    });
    auto [ec, n] = co_await ws.async_write(asio::buffer(frame), kTuple);
    deadline.cancel();
    if (ec || expired) break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  base::Runtime rt(2);
  http::Router router;
  if (!router.Handle("POST /pub", Pub) || !router.Handle("GET /ping", Ping) || !router.Handle("GET /ws", Stream)) {
    return 1;
  }
  auto srv = http::Server::New(rt.Executor(), router.AsHandler(), base::DefaultLogger());
  auto bound = srv->Listen(addr);
  if (!bound) {
    std::cerr << bound.error().message() << "\n";
    return 1;
  }
  std::printf("%s\n", bound->c_str());
  // Output to a pipe is buffered, and Join below blocks, so without the flush a parent process
  // would wait for the address.
  std::fflush(stdout);
  // The server pointer is a parameter, not a capture: parameters are kept in the coroutine's
  // frame, while the lambda object may be gone before Serve ends.
  base::Spawn(rt.Strand(),
              [](std::shared_ptr<http::Server> s) -> asio::awaitable<void> {
                auto err = co_await s->Serve();
                base::DefaultLogger()->Error("serve", {{"err", err}});
                std::_Exit(1);
              }(srv),
              "serve");
  rt.Start();
  rt.Join();
}
