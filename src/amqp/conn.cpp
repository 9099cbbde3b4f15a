/*
 * Serves one AMQP client connection from protocol header to socket close. run() starts a writer
 * coroutine, performs the handshake, then reads one frame at a time and finishes handling it
 * before reading the next. Handlers answer by queueing bytes in out_, which the writer alone sends
 * once it is running, so replies leave in the order they were queued. A handler that returns an
 * error ends the connection; a fault confined to one channel is answered with Channel.Close and
 * returns Ok. wmu_ guards the outgoing queue and its flags, chMu_ the channel map, and each
 * channel's mu its consumers and unacked deliveries.
 */
#include "amqp/conn.hpp"

#include "base/format.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstring>

namespace ravo::amqp {

using namespace std::chrono_literals;

// Marks an orderly end: the client sent Close or Close-ok, or this side has just queued its own
// Close. run() also starts from it as the default result.
const base::Error errClosed = base::Error::Sentinel("amqp: connection closed");

namespace {

// Pause between two rounds of leaseLoop, which renews the deliveries still waiting for an ack.
constexpr auto leaseExtend = 10s;

const char* kBadUTF8 = "PRECONDITION_FAILED - invalid UTF-8 in name or routing key";

// Encodes a lone short string as method arguments; an empty one becomes a single zero length byte,
// which is what Open-ok carries.
std::string shortstrArgs(std::string_view s) {
  wr w;
  w.shortstr(s);
  return w.bytes();
}

}  // namespace

conn::conn(std::shared_ptr<Server> s, tcp::socket sock)
    : srv(std::move(s)),
      sock_(std::move(sock)),
      wwake_(sock_.get_executor()),
      writerExit_(sock_.get_executor()),
      hbTimer_(sock_.get_executor()),
      leaseTimer_(sock_.get_executor()) {
  // Sized rather than reserved, because rbeg_ and rend_ mark the unread bytes inside it. It must
  // not start empty: readMore grows it by doubling, and twice zero is still zero.
  rb_.resize(8192);
}

// ---------------------------------------------------------------------------------------
// Reading

asio::awaitable<base::Result<void>> conn::readMore() {
  if (rbeg_ > 0) {
    std::memmove(rb_.data(), rb_.data() + rbeg_, rend_ - rbeg_);
    rend_ -= rbeg_;
    rbeg_ = 0;
  }
  // One doubling is enough: with 5000 unread bytes in 8192 only 3192 are free, so the buffer
  // becomes 16384 and 11384 are free.
  if (rb_.size() - rend_ < 4096) rb_.resize(rb_.size() * 2);
  auto [ec, n] = co_await sock_.async_read_some(asio::buffer(rb_.data() + rend_, rb_.size() - rend_),
                                                asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::Error::FromCode(ec, "read");
  rend_ += n;
  co_return base::Ok();
}

// Decodes before reading, so several frames that arrived in one read are returned without touching
// the socket. The payload points into rb_ and stays valid until the next call; copy whatever must
// live longer.
asio::awaitable<base::Result<frame>> conn::readFrame(std::int64_t max) {
  for (;;) {
    auto d = decodeFrame(std::string_view(rb_.data() + rbeg_, rend_ - rbeg_), max);
    if (d.k == decoded::ok) {
      // Only the start index moves here; the bytes stay in place, which keeps the returned payload
      // readable.
      rbeg_ += d.used;
      co_return d.f;
    }
    if (d.k == decoded::bad) co_return base::Error(d.err);
    RAVO_CO_TRY(co_await readMore());
  }
}

// ---------------------------------------------------------------------------------------
// Writing

void conn::send(std::uint16_t ch, std::uint16_t cls, std::uint16_t meth, std::string_view args) {
  emit([&](std::string& out) { appendFrame(out, frameMethod, ch, method(cls, meth, args)); });
}

// Queues the Close and nothing more. The caller has to return an error such as errClosed to make
// run() stop reading and drain the queue.
void conn::sendConnClose(std::uint16_t code, std::string_view text, std::uint16_t cls, std::uint16_t meth) {
  wr w;
  w.shortInt(code);
  w.shortstr(text);
  w.shortInt(cls);
  w.shortInt(meth);
  send(0, clsConnection, mConnClose, w.bytes());
}

// Queues Channel.Close, then tears down the channel if it is in the map. The text travels as a
// short string, so a message quoting a long name is cut at 255 bytes.
void conn::sendChanClose(std::uint16_t id, std::uint16_t code, std::string_view text, std::uint16_t cls,
                         std::uint16_t meth) {
  wr w;
  w.shortInt(code);
  w.shortstr(text);
  w.shortInt(cls);
  w.shortInt(meth);
  send(id, clsChannel, mChanClose, w.bytes());
  std::shared_ptr<channel> ch;
  {
    // The lock covers only the lookup, since closeChannel takes chMu_ itself.
    std::lock_guard lk(chMu_);
    if (auto it = channels_.find(id); it != channels_.end()) ch = it->second;
  }
  if (ch) closeChannel(ch);
}

// Appends one whole message, method, header and body frames, to a single buffer, so no other frame
// can fall between them as long as that buffer is queued in one piece. An empty body produces no
// body frame, only a header with size 0.
void conn::appendContent(std::string& out, std::uint16_t ch, std::string_view methodPayload,
                         std::string_view propSection, std::string_view body) const {
  appendFrame(out, frameMethod, ch, methodPayload);
  // The content header is written in place: class, weight, size, properties.
  const char hdr[12] = {0, static_cast<char>(clsBasic), 0, 0,
                        static_cast<char>(body.size() >> 56), static_cast<char>(body.size() >> 48),
                        static_cast<char>(body.size() >> 40), static_cast<char>(body.size() >> 32),
                        static_cast<char>(body.size() >> 24), static_cast<char>(body.size() >> 16),
                        static_cast<char>(body.size() >> 8), static_cast<char>(body.size())};
  // 12 is the fixed part of the header payload: class 2, weight 2 and body size 8 bytes.
  const auto hsize = static_cast<std::uint32_t>(12 + propSection.size());
  out.push_back(static_cast<char>(frameHeader));
  out.push_back(static_cast<char>(ch >> 8));
  out.push_back(static_cast<char>(ch));
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(hsize >> s));
  out.append(hdr, sizeof hdr);
  out.append(propSection);
  out.push_back(static_cast<char>(frameEnd));
  // The 8 bytes are the 7-byte frame head plus the end octet. With frameMax_ at 4096 a chunk is
  // 4088 bytes, so a 10000-byte body leaves as 4088, 4088 and 1824. frameMax_ must stay above 8;
  // the handshake accepts nothing below 4096.
  const auto chunk = static_cast<std::size_t>(frameMax_ - 8);
  for (std::size_t off = 0; off < body.size(); off += chunk) {
    appendFrame(out, frameBody, ch, body.substr(off, chunk));
  }
}

void conn::wakeWriter() {
  // The captured shared pointer keeps the conn alive until the notification has run.
  onStrand([self = shared_from_this()] { self->wwake_.notifyOne(); });
}

// Waits until at most limit bytes are queued in out_; the batch the writer is currently sending is
// not counted. Returns false once the connection no longer accepts output.
asio::awaitable<bool> conn::waitRoom(std::size_t limit) {
  ++roomWaiters_;
  bool open = true;
  for (;;) {
    // Taken before the check, so a notification arriving between the check and the wait still ends
    // the wait. Reading it afterwards could miss that wake-up.
    auto seen = room_.Epoch();
    {
      std::lock_guard lk(wmu_);
      if (wclosed_ || out_.size() <= limit) {
        open = !wclosed_;
        break;
      }
    }
    (void)co_await room_.WaitSince(base::Ctx::Background(), seen);
  }
  --roomWaiters_;
  co_return open;
}

// Sends the queue in batches until it is both closed and empty. Taking self by value keeps the
// conn alive for as long as the coroutine runs.
asio::awaitable<void> conn::writer(std::shared_ptr<conn> self) {
  std::string buf;
  for (;;) {
    bool closing = false;
    {
      std::lock_guard lk(self->wmu_);
      // Takes everything queued in one step and leaves the emptied buffer behind, so two
      // allocations alternate and the lock is not held during the write.
      buf.swap(self->out_);
      closing = self->wclosed_;
      // Set under the same lock as the emptiness check, so whoever takes wmu_ next sees both in
      // agreement.
      if (buf.empty() && !closing) self->writerIdle_ = true;
    }
    if (buf.empty()) {
      // Tested only when no bytes are left, so output queued before the close is still written.
      if (closing) break;
      co_await self->wwake_.wait();
      continue;
    }
    auto [ec, n] = co_await asio::async_write(self->sock_, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    (void)n;
    buf.clear();
    // A burst may have grown the buffer; beyond 1 MiB its memory is released instead of being kept
    // for the life of the connection.
    if (buf.capacity() > (1u << 20)) std::string().swap(buf);
    if (ec) {
      std::lock_guard lk(self->wmu_);
      // After a failed write the rest of the stream is useless, so the queue is dropped. The next
      // pass finds it empty and closed and leaves the loop.
      self->wclosed_ = true;
      self->out_.clear();
      boost::system::error_code ignored;
      self->sock_.shutdown(tcp::socket::shutdown_receive, ignored);  // the frame loop notices
    }
    if (self->roomWaiters_.load() > 0) self->room_.NotifyAll();
  }
  // Waiters in waitRoom would otherwise sleep on; this lets them see wclosed_ and return false.
  self->room_.NotifyAll();
  // Set before the cancel: run() either finds the flag already set and skips the wait, or is
  // waiting on writerExit_ and is woken.
  self->writerDone_ = true;
  self->writerExit_.cancel();
}

// ---------------------------------------------------------------------------------------
// Lifecycle

asio::awaitable<base::Error> conn::run() {
  auto self = shared_from_this();
  base::Spawn(sock_.get_executor(), writer(self), "amqp writer");
  auto hs = co_await handshake();
  base::Error end = errClosed;
  if (hs) {
    base::Spawn(sock_.get_executor(), heartbeatLoop(self), "amqp heartbeat");
    base::Spawn(sock_.get_executor(), leaseLoop(self), "amqp lease");
    for (;;) {
      auto f = co_await readFrame(frameMax_);
      if (!f) {
        end = f.error();
        break;
      }
      auto r = co_await onFrame(*f);
      if (!r) {
        end = r.error();
        break;
      }
    }
    shutdown();
  } else {
    end = hs.error();
  }
  // Let what is queued (a Close, the last confirms) reach the client, for a short while.
  {
    // Closing the queue first lets the writer finish: it exits when wclosed_ is set and nothing is
    // left to send.
    std::lock_guard lk(wmu_);
    wclosed_ = true;
    writerIdle_ = false;
  }
  room_.NotifyAll();
  wwake_.notifyOne();
  if (!writerDone_) {
    // A client that has stopped reading could hold the last write forever, so the wait ends after
    // 5 seconds and the socket is closed regardless.
    writerExit_.expires_after(5s);
    (void)co_await writerExit_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  boost::system::error_code ignored;
  sock_.shutdown(tcp::socket::shutdown_both, ignored);
  sock_.close(ignored);
  co_return end;
}

// Runs the opening exchange in fixed order: protocol header, Start, Start-ok, Tune, Tune-ok, Open,
// Open-ok. Values needed later are copied out, because each readFrame may overwrite the previous
// payload.
asio::awaitable<base::Result<void>> conn::handshake() {
  while (rend_ - rbeg_ < 8) RAVO_CO_TRY(co_await readMore());
  // Only the four letters are compared; the version bytes after them are skipped unread. On a
  // mismatch the client is sent the header this server speaks. The explicit length 8 matters
  // because the text contains zero bytes.
  if (std::string_view(rb_.data() + rbeg_, 4) != "AMQP") {
    emit([](std::string& out) { out.append("AMQP\x00\x00\x09\x01", 8); });
    co_return base::Error("bad protocol header");
  }
  rbeg_ += 8;
  {
    wr w;
    w.octet(0);
    w.octet(9);
    w.table(fieldTable{{"product", "RAVO Murl"},
                       {"version", "0.3.4"},
                       {"capabilities", fieldTable{{"publisher_confirms", true},
                                                   {"consumer_cancel_notify", true},
                                                   {"basic.nack", true}}}});
    w.longstr("PLAIN");
    w.longstr("en_US");
    send(0, clsConnection, mConnStart, w.bytes());
  }
  std::string token;
  {
    RAVO_CO_TRY_ASSIGN(auto f, co_await readFrame(defFrameMax));
    auto m = parseMethod(f.payload);
    if (m.cls != clsConnection || m.meth != mConnStartOk)
      co_return base::Errorf("expected start-ok, got %d/%d", static_cast<int>(m.cls), static_cast<int>(m.meth));
    rd r(m.args);
    (void)r.table();
    (void)r.shortstr();
    auto resp = r.longstr();
    (void)r.shortstr();
    // A PLAIN response is identity, NUL, user, NUL, password, and the password carries the token:
    // "\0joe\0abc" gives "abc". The user name is ignored. With fewer than two NULs the token stays
    // empty and Authorize decides.
    auto first = resp.find('\0');
    if (first != std::string::npos) {
      auto second = resp.find('\0', first + 1);
      if (second != std::string::npos) token = resp.substr(second + 1);
    }
  }
  {
    wr w;
    w.shortInt(2047);
    w.longInt(static_cast<std::uint32_t>(defFrameMax));
    w.shortInt(60);
    send(0, clsConnection, mConnTune, w.bytes());
  }
  {
    RAVO_CO_TRY_ASSIGN(auto f, co_await readFrame(defFrameMax));
    auto m = parseMethod(f.payload);
    if (m.cls == clsConnection && m.meth == mConnTuneOk) {
      rd r(m.args);
      (void)r.shortInt();
      auto fm = static_cast<std::int64_t>(r.longInt());
      auto hb = r.shortInt();
      // The client may only lower the frame size, and not below 4096. A reply of 0, meaning no
      // limit, or of 131072 and above leaves frameMax_ as it was.
      if (fm >= 4096 && fm < defFrameMax) frameMax_ = fm;
      if (hb != 0) heartbeat_ = hb;
    }
  }
  RAVO_CO_TRY_ASSIGN(auto f, co_await readFrame(defFrameMax));
  auto m = parseMethod(f.payload);
  if (m.cls != clsConnection || m.meth != mConnOpen)
    co_return base::Errorf("expected open, got %d/%d", static_cast<int>(m.cls), static_cast<int>(m.meth));
  rd r(m.args);
  auto vh = r.shortstr();
  // One leading slash is dropped: "/shop" becomes "shop", while "/" and the empty name both become
  // "main".
  if (!vh.empty() && vh[0] == '/') vh.erase(0, 1);
  vhost = vh.empty() ? "main" : vh;
  auto [tok, ok] = co_await srv->broker()->Authorize(token, vhost);
  (void)tok;
  if (!ok) {
    // Only queued here; it reaches the client because run() drains the writer after a failed
    // handshake too.
    sendConnClose(accessRefused, "ACCESS_REFUSED - invalid bearer token or vhost", 0, 0);
    co_return errClosed;
  }
  send(0, clsConnection, mConnOpenOk, shortstrArgs(""));
  co_return base::Ok();
}

// Sends a heartbeat twice per negotiated interval, whether or not other frames went out: 60
// seconds gives one every 30000 ms. Ends when shutdown() sets done_ or emit reports failure.
asio::awaitable<void> conn::heartbeatLoop(std::shared_ptr<conn> self) {
  if (self->heartbeat_ <= 0) co_return;
  const auto every = std::chrono::milliseconds(self->heartbeat_ * 500);
  while (!self->done_) {
    self->hbTimer_.expires_after(every);
    auto [ec] = co_await self->hbTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (self->done_) break;
    (void)ec;
    if (!self->emit([](std::string& out) { appendFrame(out, frameHeartbeat, 0, {}); })) break;
  }
}

// Keeps unacked deliveries leased while the client works on them. Channels and then deliveries are
// copied under their own locks, and Extend runs with neither held, so a copied delivery may have
// been settled in the meantime.
asio::awaitable<void> conn::leaseLoop(std::shared_ptr<conn> self) {
  while (!self->done_) {
    self->leaseTimer_.expires_after(leaseExtend);
    (void)co_await self->leaseTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (self->done_) break;
    std::vector<std::shared_ptr<channel>> chans;
    {
      std::lock_guard lk(self->chMu_);
      for (auto& [id, ch] : self->channels_) chans.push_back(ch);
    }
    for (auto& ch : chans) {
      std::vector<delivery> out;
      {
        std::lock_guard lk(ch->mu);
        for (auto& [tag, d] : ch->unacked) out.push_back(d);
      }
      for (auto& d : out) {
        if (d.cons && d.cons->sess) d.cons->sess->Extend(d.cons->wid, d.seq, d.attempt);
      }
    }
  }
}

// Returns the channel for this id, creating it on first use, so any method on a nonzero channel
// makes an entry, not just Channel.Open. The channel gets a weak pointer back, as an owning one
// would form a cycle with channels_.
std::shared_ptr<channel> conn::chan(std::uint16_t id) {
  std::lock_guard lk(chMu_);
  auto& ch = channels_[id];
  if (!ch) ch = std::make_shared<channel>(id, weak_from_this(), sock_.get_executor());
  return ch;
}

// Detaches a channel from everything that feeds it. Call it without chMu_ or ch->mu held, since it
// takes both in turn.
void conn::closeChannel(const std::shared_ptr<channel>& ch) {
  // Set before the wake-ups so that coroutines resuming on them find the channel closed.
  ch->closed = true;
  ch->pub.reset();
  ch->pubWake.notifyAll();
  ch->landWake.notifyAll();
  ch->answered.notifyAll();
  std::map<std::string, std::shared_ptr<consumer>> taken;
  std::vector<delivery> gets;
  {
    std::lock_guard lk(ch->mu);
    // Swapping empties the map under the lock, so each consumer is handed to one teardown only,
    // and RemoveWorker can then run without the lock.
    taken.swap(ch->consumers);
    for (auto& [tag, d] : ch->unacked) {
      if (d.cons && d.cons->isGet) gets.push_back(d);
    }
  }
  for (auto& [tag, cons] : taken) {
    if (cons->sess) cons->sess->RemoveWorker(cons->wid);
    if (cons->eph && cons->eph->detachConsumer()) srv->dropEphemeral(cons->eph->key);
  }
  for (auto& d : gets) d.cons->sess->RemoveWorker(d.cons->wid);
  auto keepers = std::move(ch->gets);
  // A moved-from container has no guaranteed content, so it is cleared explicitly.
  ch->gets.clear();
  for (auto& [topic, k] : keepers) k.sess->RemoveWorker(k.wid);
  std::lock_guard lk(chMu_);
  // The id may already belong to a newer channel; comparing pointers keeps a late close from
  // removing that one.
  if (auto it = channels_.find(ch->id); it != channels_.end() && it->second == ch) channels_.erase(it);
}

// Stops the timers and closes each channel, once; later calls return at the done_ check.
void conn::shutdown() {
  if (done_) return;
  // Must precede the cancels: the loops ignore why their timer ended and look only at done_.
  done_ = true;
  hbTimer_.cancel();
  leaseTimer_.cancel();
  std::vector<std::shared_ptr<channel>> chans;
  {
    std::lock_guard lk(chMu_);
    // Copied because closeChannel erases from channels_, which would break an iteration over the
    // map itself.
    for (auto& [id, ch] : channels_) chans.push_back(ch);
  }
  for (auto& ch : chans) closeChannel(ch);
  // Comes last, when the channels have already detached their consumers from the ephemeral queues.
  srv->gcEphemeral(*this);
}

// ---------------------------------------------------------------------------------------
// Dispatch

asio::awaitable<base::Result<void>> conn::onFrame(const frame& f) {
  switch (f.typ) {
    case frameMethod: co_return co_await onMethod(f);
    case frameHeader: co_return co_await onHeader(f);
    case frameBody: co_return co_await onBody(f);
    case frameHeartbeat: co_return base::Ok();
    default:
      sendConnClose(unexpectedFrame, "UNEXPECTED_FRAME", 0, 0);
      co_return errClosed;
  }
}

// Channel 0 carries connection methods, of which only Close and Close-ok act here; others are
// passed over. Any other channel is dispatched by class. m.args points into the read buffer, which
// stays untouched until the handler has finished, so handlers may use it across co_await.
asio::awaitable<base::Result<void>> conn::onMethod(const frame& f) {
  auto m = parseMethod(f.payload);
  if (f.channel == 0) {
    if (m.cls == clsConnection && m.meth == mConnClose) {
      send(0, clsConnection, mConnCloseOk, {});
      co_return errClosed;
    }
    if (m.cls == clsConnection && m.meth == mConnCloseOk) co_return errClosed;
    co_return base::Ok();
  }
  auto ch = chan(f.channel);
  switch (m.cls) {
    case clsChannel: co_return co_await onChannel(ch, m);
    case clsExchange: co_return co_await onExchange(ch, m);
    case clsQueue: co_return co_await onQueue(ch, m);
    case clsBasic: co_return co_await onBasic(ch, m);
    case clsConfirm:
      if (m.meth == mConfirmSelect) {
        ch->confirm = true;
        send(ch->id, clsConfirm, mConfirmSelectOk, {});
      } else {
        sendChanClose(ch->id, commandInvalid, "COMMAND_INVALID", m.cls, m.meth);
      }
      co_return base::Ok();
    case clsTx:
      sendChanClose(ch->id, notImplemented, "NOT_IMPLEMENTED - transactions", m.cls, m.meth);
      co_return base::Ok();
    default:
      sendChanClose(ch->id, commandInvalid, "COMMAND_INVALID", m.cls, m.meth);
      co_return base::Ok();
  }
}

asio::awaitable<base::Result<void>> conn::onChannel(std::shared_ptr<channel> ch, methodView m) {
  switch (m.meth) {
    case mChanOpen: {
      wr w;
      w.longstr("");
      send(ch->id, clsChannel, mChanOpenOk, w.bytes());
      break;
    }
    case mChanFlow: {
      wr w;
      w.bit(true);
      send(ch->id, clsChannel, mChanFlowOk, w.bytes());
      break;
    }
    case mChanClose:
      // Teardown comes before Close-ok, so the workers are gone by the time the client may reuse
      // the id. ch is still usable below because this coroutine holds its own reference.
      closeChannel(ch);
      send(ch->id, clsChannel, mChanCloseOk, {});
      break;
    default: break;
  }
  co_return base::Ok();
}

asio::awaitable<base::Result<void>> conn::onExchange(std::shared_ptr<channel> ch, methodView m) {
  rd r(m.args);
  if (m.meth == mExchDeclare) {
    (void)r.shortInt();
    auto name = r.shortstr();
    auto typ = r.shortstr();
    bool passive = r.bit();
    // Flags are packed bits read in wire order, so the two unused ones after this must still be
    // consumed to reach noWait.
    bool durable = r.bit();
    (void)r.bit();
    (void)r.bit();
    bool noWait = r.bit();
    if (!validUTF8(name) || !validUTF8(typ)) {
      sendChanClose(ch->id, preconditionFailed, kBadUTF8, m.cls, m.meth);
      co_return base::Ok();
    }
    if (typ.empty()) typ = "direct";
    if (passive) {
      // A passive declare only asks whether the exchange exists; the type sent along is not
      // compared and nothing is created.
      if (!srv->exchangeType(vhost, name)) {
        sendChanClose(ch->id, notFound, "NOT_FOUND - no exchange '" + name + "'", m.cls, m.meth);
        co_return base::Ok();
      }
    } else {
      if (typ != "direct" && typ != "fanout" && typ != "topic") {
        sendChanClose(ch->id, commandInvalid, "COMMAND_INVALID - exchange type " + typ + " not supported", m.cls,
                      m.meth);
        co_return base::Ok();
      }
      // Declaring again with the same type is allowed and goes on to declareExchange; only a
      // different type is refused.
      if (auto have = srv->exchangeType(vhost, name); have && *have != typ) {
        sendChanClose(ch->id, preconditionFailed,
                      "PRECONDITION_FAILED - inequivalent arg 'type' for exchange '" + name + "'", m.cls, m.meth);
        co_return base::Ok();
      }
      co_await srv->declareExchange(vhost, name, typ, durable);
    }
    if (!noWait) send(ch->id, clsExchange, mExchDeclareOk, {});
    co_return base::Ok();
  }
  if (m.meth == mExchDelete) {
    (void)r.shortInt();
    auto name = r.shortstr();
    if (!validUTF8(name)) {
      sendChanClose(ch->id, preconditionFailed, kBadUTF8, m.cls, m.meth);
      co_return base::Ok();
    }
    co_await srv->deleteExchange(vhost, name);
    send(ch->id, clsExchange, mExchDeleteOk, {});
    co_return base::Ok();
  }
  // Exchange-to-exchange bindings are not offered; a client waiting for an answer gets one.
  sendChanClose(ch->id, notImplemented, "NOT_IMPLEMENTED", m.cls, m.meth);
  co_return base::Ok();
}

asio::awaitable<base::Result<void>> conn::onQueue(std::shared_ptr<channel> ch, methodView m) {
  rd r(m.args);
  switch (m.meth) {
    case mQueueDeclare: {
      (void)r.shortInt();
      auto name = r.shortstr();
      (void)r.bit();
      (void)r.bit();
      bool exclusive = r.bit();
      bool autoDelete = r.bit();
      bool noWait = r.bit();
      if (!validUTF8(name)) {
        sendChanClose(ch->id, preconditionFailed, kBadUTF8, m.cls, m.meth);
        break;
      }
      // Chosen before registration, so the name that is registered is also the one returned in
      // Declare-ok.
      if (name.empty()) name = "amq.gen_" + randHex(8);
      // Exclusive and auto-delete queues are registered against this connection and skip the topic
      // creation below; all others need a name that sanitizeName accepts.
      if (exclusive || autoDelete) {
        if (!srv->registerEphemeral(shared_from_this(), vhost, name, exclusive, autoDelete)) {
          sendChanClose(ch->id, resourceLocked, "RESOURCE_LOCKED - exclusive queue owned by another connection",
                        m.cls, m.meth);
          break;
        }
      } else {
        auto topic = sanitizeName(name);
        if (!topic) {
          sendChanClose(ch->id, preconditionFailed, "PRECONDITION_FAILED - bad queue name", m.cls, m.meth);
          break;
        }
        // The handler blocks further reading on this connection, so topic creation gets a limit of
        // 8 seconds; failure closes just the channel.
        auto tctx = base::Ctx::Background().WithTimeout(8s);
        auto made = co_await srv->ensureQueueTopic(tctx, vhost, *topic);
        if (!made) {
          sendChanClose(ch->id, resourceError, "RESOURCE_ERROR - " + made.error().message(), m.cls, m.meth);
          break;
        }
      }
      // noWait suppresses only the success reply; the refusals above are sent regardless. The
      // reply carries the client's queue name, not the sanitized topic.
      if (!noWait) {
        wr w;
        w.shortstr(name);
        w.longInt(0);
        w.longInt(0);
        send(ch->id, clsQueue, mQueueDeclareOk, w.bytes());
      }
      break;
    }
    case mQueueBind: {
      (void)r.shortInt();
      auto queue = r.shortstr();
      auto exchange = r.shortstr();
      auto key = r.shortstr();
      bool noWait = r.bit();
      if (!validUTF8(queue) || !validUTF8(exchange) || !validUTF8(key)) {
        sendChanClose(ch->id, preconditionFailed, kBadUTF8, m.cls, m.meth);
        break;
      }
      if (auto topic = sanitizeName(queue)) co_await srv->bindQueue(vhost, exchange, queue, *topic, key);
      if (!noWait) send(ch->id, clsQueue, mQueueBindOk, {});
      break;
    }
    case mQueueUnbind: {
      (void)r.shortInt();
      auto queue = r.shortstr();
      auto exchange = r.shortstr();
      auto key = r.shortstr();
      co_await srv->unbindQueue(vhost, exchange, queue, key);
      // Unbind has no no-wait flag in this protocol version, so it is answered unconditionally.
      send(ch->id, clsQueue, mQueueUnbindOk, {});
      break;
    }
    case mQueuePurge: {
      wr w;
      w.longInt(0);
      send(ch->id, clsQueue, mQueuePurgeOk, w.bytes());
      break;
    }
    case mQueueDelete: {
      wr w;
      w.longInt(0);
      send(ch->id, clsQueue, mQueueDeleteOk, w.bytes());
      break;
    }
    default: sendChanClose(ch->id, commandInvalid, "COMMAND_INVALID", m.cls, m.meth); break;
  }
  co_return base::Ok();
}

}  // namespace ravo::amqp
