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
#include <span>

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
constexpr unsigned char kTextFrame = 0x1;
constexpr unsigned char kBinaryFrame = 0x2;

// The connection's state shared by the read loop, the ping task, the broker's sender task and
// the broker's close callback. Everything touching the socket runs on the connection's strand;
// the write lock keeps the frames of deliveries apart from the hello, error and ping frames.
//
// A delivery is the hot path: the sender task hands it over with one post to the strand, the
// frames are made here and go out in one write with a callback rather than a coroutine of
// their own, and the write deadline is watched by the connection's one watchdog timer, which
// a write re-arms only when it would otherwise fire too late.
class wsConn : public std::enable_shared_from_this<wsConn> {
  using SendHandler = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;

 public:
  explicit wsConn(std::unique_ptr<http::WebSocket> ws)
      : ws_(std::move(ws)), ex_(ws_->ws.get_executor()), writeLock_(ex_, 1), pingTimer_(ex_),
        watchTimer_(ex_),
        closeTimer_(ex_) {}

  asio::any_io_executor executor() const { return ex_; }
  websocket::stream<http::CorkStream>& ws() { return ws_->ws; }

  // Writes one text frame under the write lock; on the strand.
  asio::awaitable<base::Result<void>> writeLocked(std::string_view text) {
    auto permit = co_await writeLock_.Acquire(base::Ctx::Background());
    if (!permit) co_return permit.error();
    if (closed_) co_return base::Error("connection closed");
    // Nothing more after the client's close frame: our close answer goes next.
    if (peerClosing_) co_return base::Error("client is closing the connection");
    beginWrite();
    ws().text(true);
    auto [ec, n] = co_await ws().async_write(asio::buffer(text.data(), text.size()), kTuple);
    endWrite();
    if (ec) co_return base::Error::FromCode(ec, "websocket write");
    co_return base::Ok();
  }

  asio::awaitable<base::Result<void>> pingLocked() {
    auto permit = co_await writeLock_.Acquire(base::Ctx::Background());
    if (!permit) co_return permit.error();
    if (closed_ || peerClosing_) co_return base::Error("connection closed");
    beginWrite();
    auto [ec] = co_await ws().async_ping({}, kTuple);
    endWrite();
    if (ec) co_return base::Error::FromCode(ec, "ping");
    co_return base::Ok();
  }

  // Called by the broker's sender task from its own executor, one delivery at a time; m stays
  // alive in the caller's frame until this returns. The handler travels with the operation
  // (not in the connection), so a shutdown that drops the operation also frees the caller.
  static asio::awaitable<base::Result<void>> send(std::shared_ptr<wsConn> self, const broker::Msg& m, int attempt) {
    return hand(std::move(self), &m, attempt, {});
  }

  // Several deliveries, their frames written back to back and sent in one write.
  static asio::awaitable<base::Result<void>> sendMany(std::shared_ptr<wsConn> self,
                                                      std::span<const broker::OutItem> items) {
    return hand(std::move(self), nullptr, 0, items);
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
    watchTimer_.cancel();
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

  // The read deadline: moved forward by every message and pong; the watchdog closes the
  // connection once it passes.
  void touch() { readDeadline_ = Clock::now() + kReadDeadline; }

  // Closes the connection once the read deadline passes, or a write has been under way past
  // its deadline: half a frame may be out, so nothing more could follow on it anyway.
  static asio::awaitable<void> watchdog(std::shared_ptr<wsConn> self) {
    while (!self->closed_ && !self->stopped_) {
      auto next = self->readDeadline_;
      if (self->writing_) next = std::min(next, self->writeDeadline_);
      self->watchTimer_.expires_at(next);
      co_await self->watchTimer_.async_wait(kTuple);
      if (self->closed_ || self->stopped_) break;
      auto now = Clock::now();
      if (now >= self->readDeadline_ || (self->writing_ && now >= self->writeDeadline_)) {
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
    watchTimer_.cancel();
    closeTimer_.cancel();
    onPeerClosing_ = nullptr;
  }
  bool closed() const { return closed_; }

 private:
  void beginWrite() {
    writing_ = true;
    writeDeadline_ = Clock::now() + kWriteDeadline;
    // The watchdog sleeps until the read deadline while nothing is written: wake it to
    // watch this write. Back-to-back writes find it already set early enough.
    if (watchTimer_.expiry() > writeDeadline_) watchTimer_.cancel();
  }
  void endWrite() { writing_ = false; }

  // Hands one delivery (m, attempt) or several (items) to the strand and waits for the
  // write; what is pointed to stays alive in the caller's frame until this returns.
  static asio::awaitable<base::Result<void>> hand(std::shared_ptr<wsConn> self, const broker::Msg* m, int attempt,
                                                  std::span<const broker::OutItem> items) {
    base::Result<void> result = base::Ok();
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&](SendHandler h) {
          auto* c = self.get();
          asio::post(c->ex_, [self = std::move(self), op = sendOp{std::move(h), m, attempt, items.data(), items.size(),
                                                                  &result}]() mutable {
            self->startSend(std::move(op));
          });
        },
        asio::use_awaitable);
    co_return result;
  }

  // One delivery (m, attempt) or n of them (items).
  struct sendOp {
    SendHandler handler;
    const broker::Msg* m;
    int attempt;
    const broker::OutItem* items;
    std::size_t n;
    base::Result<void>* result;

    std::size_t count() const { return items ? n : 1; }
    const broker::Msg& msg(std::size_t i) const { return items ? items[i].m : *m; }
    int attemptOf(std::size_t i) const { return items ? items[i].attempt : attempt; }
  };

  // On the strand: writes the msg frame and its body frame, then wakes the sender.
  void startSend(sendOp op) {
    if (closed_ || peerClosing_) return finishSend(std::move(op), base::Error("connection closed"));
    auto permit = writeLock_.TryAcquire();
    if (!permit) {
      // A ping or a control frame is being written (rare): queue behind it in a coroutine.
      base::Spawn(
          ex_,
          [](std::shared_ptr<wsConn> self, sendOp op) -> asio::awaitable<void> {
            auto p = co_await self->writeLock_.Acquire(base::Ctx::Background());
            if (!p) co_return finishSend(std::move(op), p.error());
            self->writeFrames(std::move(op), std::move(*p));
          }(shared_from_this(), std::move(op)),
          "websocket send");
      return;
    }
    writeFrames(std::move(op), std::move(*permit));
  }

  // The frames (a msg frame and its body frame per delivery) are made here and leave in one
  // write. Not after the WebSocket began closing (it refused a client's frame and sent its
  // close frame): nothing may follow that.
  void writeFrames(sendOp op, base::Semaphore::Permit permit) {
    if (closed_ || peerClosing_ || !ws().is_open()) {
      return finishSend(std::move(op), base::Error("connection closed"));
    }
    beginWrite();
    auto& out = ws().next_layer();
    for (std::size_t i = 0; i < op.count(); ++i) {
      const auto& m = op.msg(i);
      msgFrameTo(frame_, m, op.attemptOf(i));
      out.HoldFrame(kTextFrame, frame_);
      out.HoldFrame(kBinaryFrame, m.Body);
    }
    out.AsyncFlush([self = shared_from_this(), op = std::move(op), permit = std::move(permit)](
                       beast::error_code ec) mutable { self->wroteFrames(std::move(op), std::move(permit), ec); });
  }

  void wroteFrames(sendOp op, base::Semaphore::Permit permit, beast::error_code ec) {
    endWrite();
    permit.Release();
    finishSend(std::move(op), ec ? base::Result<void>(base::Error::FromCode(ec, "websocket write")) : base::Ok());
  }

  static void finishSend(sendOp op, base::Result<void> r) {
    *op.result = std::move(r);
    asio::post(std::move(op.handler));
  }

  std::unique_ptr<http::WebSocket> ws_;
  asio::any_io_executor ex_;
  base::Semaphore writeLock_;
  asio::steady_timer pingTimer_;
  asio::steady_timer watchTimer_;
  asio::steady_timer closeTimer_;
  std::function<void()> onPeerClosing_;
  Clock::time_point readDeadline_ = Clock::now() + kReadDeadline;
  Clock::time_point writeDeadline_;
  bool writing_ = false;
  bool closed_ = false;
  bool peerClosing_ = false;
  bool stopped_ = false;
  std::string frame_;  // the msg frame being written
};

}  // namespace

// The worker's life on its connection: attach, hello, then the client's frames until it goes.
// Runs on the connection's strand.
asio::awaitable<void> serveWorker(std::shared_ptr<wsConn> c, std::shared_ptr<broker::Broker> br,
                                  std::shared_ptr<base::Logger> log, base::Ctx ctx, std::string vhost,
                                  std::string topic, std::string name, bool create, std::string start,
                                  std::string filter) {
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
      session->SetSendMany(*wid, [c](std::span<const broker::OutItem> items, const std::string&) {
        return wsConn::sendMany(c, items);
      });
    } else {
      attachErr = s.error();
    }
  }
  if (!session) {
    co_await c->writeLocked(errorFrame(attachErrCode(attachErr), attachErr.message()));
    c->closeNow();
    c->stopTasks();
    co_return;
  }

  c->onPeerClosing([session, id = *wid] { session->RemoveWorker(id); });
  auto snap = session->Snapshot();
  co_await c->writeLocked(helloFrame(snap.Cursor, snap.Epoch, name, topic, vhost));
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

  // A worker is served on its session's thread (a session this worker starts runs beside it):
  // workers that connect together meet there too.
  auto up = co_await r.Upgrade(br->SessionHome(vhost, topic, name));
  if (!up) co_return;
  auto c = std::make_shared<wsConn>(std::move(*up));
  co_await asio::co_spawn(c->executor(),
                          serveWorker(c, std::move(br), std::move(log), r.Context(), std::move(vhost),
                                      std::move(topic), std::move(name), create, std::move(start), std::move(filter)),
                          asio::use_awaitable);
}

}  // namespace ravo::wire
