// One WebSocket connection is one worker of a subscription's session.
#include "base/async.hpp"
#include "base/semaphore.hpp"
#include "broker/broker.hpp"
#include "http/websocket.hpp"
#include "wire/protocol.hpp"
#include "wire/wire.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <functional>
#include <limits>

namespace ravo::wire {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using base::Clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr auto kReadDeadline = 70s;
constexpr auto kWriteDeadline = 10s;
constexpr auto kPingEvery = 30s;
// After the client's close frame: time for our answer to get out and the client to end the
// connection, after which we end it ourselves. A client that stopped reading its socket can
// never see our answer behind the deliveries already on their way.
constexpr auto kCloseGrace = 3s;
// Clients send only small JSON control frames; anything bigger is refused and the connection
// closed (the implementation's default would buffer up to 16 MiB per connection).
constexpr std::size_t kMaxIncoming = 4096;

// The connection's state shared by the read loop, the ping task, the broker's sender task and
// the broker's close callback. Everything touching the socket runs on the connection's strand;
// the write lock keeps a msg frame and its body frame together.
class wsConn : public std::enable_shared_from_this<wsConn> {
 public:
  explicit wsConn(std::unique_ptr<http::WebSocket> ws)
      : ws_(std::move(ws)),
        ex_(ws_->ws.get_executor()),
        writeLock_(ex_, 1),
        pingTimer_(ex_),
        readTimer_(ex_),
        closeTimer_(ex_) {}

  asio::any_io_executor executor() const { return ex_; }
  websocket::stream<beast::tcp_stream>& ws() { return ws_->ws; }

  // Writes frames under the write lock with one deadline for the lot; on the strand.
  asio::awaitable<base::Result<void>> writeLocked(std::string_view text, const std::string* binary) {
    auto permit = co_await writeLock_.Acquire(base::Ctx::Background());
    if (!permit) co_return permit.error();
    if (closed_) co_return base::Error("connection closed");
    // Nothing more after the client's close frame: our close answer goes next.
    if (peerClosing_) co_return base::Error("client is closing the connection");
    auto guard = closeAt(Clock::now() + kWriteDeadline);
    auto r = co_await writeFrame(true, text);
    if (r && binary) r = co_await writeFrame(false, *binary);
    guard.cancel();
    co_return r;
  }

  asio::awaitable<base::Result<void>> pingLocked() {
    auto permit = co_await writeLock_.Acquire(base::Ctx::Background());
    if (!permit) co_return permit.error();
    if (closed_ || peerClosing_) co_return base::Error("connection closed");
    auto guard = closeAt(Clock::now() + kWriteDeadline);
    auto [ec] = co_await ws().async_ping({}, kTuple);
    guard.cancel();
    if (ec) co_return base::Error::FromCode(ec, "ping");
    co_return base::Ok();
  }

  // The broker's sender task calls this from its own executor: hop to the strand for the
  // writes and back.
  static asio::awaitable<base::Result<void>> send(std::shared_ptr<wsConn> self, const broker::Msg& m, int attempt) {
    // The frames are copied: the strand's task must not depend on the caller's frame.
    std::string frame = msgFrame(m, attempt);
    co_return co_await asio::co_spawn(
        self->ex_,
        [](std::shared_ptr<wsConn> c, std::string f, std::string body) -> asio::awaitable<base::Result<void>> {
          co_return co_await c->writeLocked(f, &body);
        }(self, std::move(frame), m.Body),
        asio::use_awaitable);
  }

  // Closes the network connection at once, no close frame; from any thread.
  void closeSoon() {
    asio::post(ex_, [self = shared_from_this()] { self->closeNow(); });
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws()).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws()).close();
    pingTimer_.cancel();
    readTimer_.cancel();
  }

  // The client sent its close frame (seen inside the read, before our answer is written).
  // Its deliveries go back to the session at once rather than when the handshake ends: that
  // waits for the write in progress and for the client to read up to our answer. The
  // connection ends within kCloseGrace either way. On the strand.
  void peerClosing() {
    if (peerClosing_ || closed_) return;
    peerClosing_ = true;
    if (onPeerClosing_) onPeerClosing_();
    closeTimer_.expires_after(kCloseGrace);
    closeTimer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->closeNow();
    });
  }
  void onPeerClosing(std::function<void()> f) { onPeerClosing_ = std::move(f); }

  // The read deadline: moved forward by every message and pong; a watchdog closes the
  // connection once it passes.
  void touch() { readDeadline_ = Clock::now() + kReadDeadline; }

  static asio::awaitable<void> watchdog(std::shared_ptr<wsConn> self) {
    while (!self->closed_ && !self->stopped_) {
      self->readTimer_.expires_at(self->readDeadline_);
      co_await self->readTimer_.async_wait(kTuple);
      if (self->closed_ || self->stopped_) break;
      if (Clock::now() >= self->readDeadline_) {
        self->closeNow();
        break;
      }
    }
  }

  static asio::awaitable<void> pinger(std::shared_ptr<wsConn> self) {
    while (!self->closed_ && !self->stopped_) {
      self->pingTimer_.expires_after(kPingEvery);
      auto [ec] = co_await self->pingTimer_.async_wait(kTuple);
      if (self->closed_ || self->stopped_ || ec) break;
      if (!co_await self->pingLocked()) break;
    }
  }

  void stopTasks() {
    stopped_ = true;
    pingTimer_.cancel();
    readTimer_.cancel();
    closeTimer_.cancel();
    onPeerClosing_ = nullptr;
  }
  bool closed() const { return closed_; }

 private:
  // Writes not done by the deadline close the connection, which fails them: half a frame
  // may be out, so nothing more could follow on it anyway.
  asio::steady_timer closeAt(Clock::time_point deadline) {
    asio::steady_timer t(ex_, deadline);
    t.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->closeNow();
    });
    return t;
  }

  asio::awaitable<base::Result<void>> writeFrame(bool text, std::string_view data) {
    ws().text(text);
    auto [ec, n] = co_await ws().async_write(asio::buffer(data.data(), data.size()), kTuple);
    if (ec) co_return base::Error::FromCode(ec, "websocket write");
    co_return base::Ok();
  }

  std::unique_ptr<http::WebSocket> ws_;
  asio::any_io_executor ex_;
  base::Semaphore writeLock_;
  asio::steady_timer pingTimer_;
  asio::steady_timer readTimer_;
  asio::steady_timer closeTimer_;
  std::function<void()> onPeerClosing_;
  Clock::time_point readDeadline_ = Clock::now() + kReadDeadline;
  bool closed_ = false;
  bool peerClosing_ = false;
  bool stopped_ = false;
};

}  // namespace

asio::awaitable<void> subscribe(std::shared_ptr<broker::Broker> br, std::shared_ptr<base::Logger> log,
                                http::Request& r) {
  std::string vhost(r.PathValue("vhost"));
  std::string topic(r.PathValue("topic"));
  std::string name(r.PathValue("sub"));
  auto [tok, ok] = co_await br->Authorize(bearerFrom(r.Header("Authorization"), r.Query("token")), vhost);
  if (!ok) {
    co_await r.Respond(401, "application/json", errBody(kUnauthorized));
    co_return;
  }
  bool create = r.Query("create") == "1";
  std::string start = r.Query("start");
  std::string filter = r.Query("filter");
  const base::Ctx ctx = r.Context();

  auto up = co_await r.Upgrade();
  if (!up) co_return;
  auto c = std::make_shared<wsConn>(std::move(*up));
  c->touch();
  c->ws().read_message_max(kMaxIncoming);
  // Bounds every closing handshake, ours (an oversized message) or the client's: a peer that
  // never reads our close frame or never ends the connection is cut off.
  c->ws().set_option(websocket::stream_base::timeout{kCloseGrace, websocket::stream_base::none(), false});
  std::weak_ptr<wsConn> weak = c;
  c->ws().control_callback([weak](websocket::frame_type kind, beast::string_view) {
    auto self = weak.lock();
    if (!self) return;
    if (kind == websocket::frame_type::pong) self->touch();
    if (kind == websocket::frame_type::close) self->peerClosing();
  });
  base::Spawn(c->executor(), wsConn::watchdog(c), "websocket read deadline");

  auto wid = newWorkerID();
  std::shared_ptr<broker::Session> session;
  base::Error attachErr;
  if (!wid) {
    attachErr = wid.error();
  } else {
    broker::SendFunc send = [c](const broker::Msg& m, int attempt, const std::string&) {
      return wsConn::send(c, m, attempt);
    };
    broker::CloseFunc close = [weak] {
      if (auto self = weak.lock()) self->closeSoon();
    };
    auto s = co_await br->Attach(ctx, vhost, topic, name, create, start, filter, *wid, std::move(send), std::move(close));
    if (s) {
      session = std::move(*s);
    } else {
      attachErr = s.error();
    }
  }
  if (!session) {
    co_await c->writeLocked(errorFrame(attachErrCode(attachErr), attachErr.message()), nullptr);
    c->closeNow();
    c->stopTasks();
    co_return;
  }

  c->onPeerClosing([session, id = *wid] { session->RemoveWorker(id); });
  auto snap = session->Snapshot();
  co_await c->writeLocked(helloFrame(snap.Cursor, snap.Epoch, name, topic, vhost), nullptr);
  log->Info("worker attached", {{"vhost", vhost}, {"topic", topic}, {"sub", name}, {"wid", *wid}});
  base::Spawn(c->executor(), wsConn::pinger(c), "websocket ping");

  beast::flat_buffer buf;
  for (;;) {
    buf.consume(buf.size());
    auto [ec, n] = co_await c->ws().async_read(buf, kTuple);
    if (ec) break;
    c->touch();
    if (!c->ws().got_text()) continue;
    auto data = buf.cdata();
    auto f = decodeControlFrame(std::string_view(static_cast<const char*>(data.data()), data.size()));
    if (!f) continue;
    if (f->T == "credit") {
      session->Credit(*wid, f->N);
    } else if (f->T == "ack" || f->T == "nack" || f->T == "extend") {
      if (f->Attempt <= 0) continue;
      // An attempt no int can hold matches no delivery.
      if (f->Attempt > std::numeric_limits<int>::max()) continue;
      int attempt = static_cast<int>(f->Attempt);
      if (f->T == "ack") {
        session->Ack(*wid, f->Seq, attempt);
      } else if (f->T == "nack") {
        session->Nack(*wid, f->Seq, attempt);
      } else {
        session->Extend(*wid, f->Seq, attempt);
      }
    }
  }
  c->stopTasks();
  session->RemoveWorker(*wid);
  c->closeNow();
  log->Info("worker detached", {{"vhost", vhost}, {"topic", topic}, {"sub", name}, {"wid", *wid}});
}

}  // namespace ravo::wire
