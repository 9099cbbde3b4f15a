#include "engine/pgwire/server.hpp"

#include "base/async.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "engine/pgwire/protocol.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <malloc.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace ravo::pgwire {
namespace {

using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto kTuple = asio::as_tuple(use_awaitable);

constexpr std::size_t kInitialInput = 16384;
constexpr std::size_t kShrinkAbove = 1u << 20;
// A reader stops taking requests while this much output waits for the client.
constexpr std::size_t kOutHighWater = 1u << 20;
// A client that lets this much output (notifications, mostly) pile up is dropped.
constexpr std::size_t kOutLimit = 64u << 20;
// A read answer is produced in chunks of about this size; the next is produced only once the
// writer has taken the one before, so a client that does not read holds two chunks and what
// the kernel's socket buffers take, however large its answer.
constexpr std::size_t kAnswerChunk = 256u << 10;

// Encodes a streamed answer into the protocol's messages.
class ChunkSink final : public engine::AnswerSink {
 public:
  void Columns(const std::vector<engine::Column>& columns) override { MessageWriter(buf).RowDescription(columns); }
  void RowCells(std::span<const engine::OutCell> cells) override {
    MessageWriter(buf).DataRowCells(cells);
  }
  void Complete(std::string_view tag) override { MessageWriter(buf).CommandComplete(tag); }
  void Result(const engine::StatementResult& r) override { MessageWriter(buf).Result(r); }
  bool Full() const override { return buf.size() >= kAnswerChunk; }

  std::string buf;
};

class Connection;

}  // namespace

struct Server::State {
  State(asio::io_context& i, asio::thread_pool& p, std::shared_ptr<engine::Engine> e, ServerConfig c,
        std::shared_ptr<base::Logger> l)
      : io(i), pool(p), eng(std::move(e)), cfg(std::move(c)), log(std::move(l)), acceptor(asio::make_strand(i)) {}

  asio::io_context& io;
  asio::thread_pool& pool;
  std::shared_ptr<engine::Engine> eng;
  ServerConfig cfg;
  std::shared_ptr<base::Logger> log;
  ScramDecoys decoys;
  tcp::acceptor acceptor;

  mutable std::mutex mu;  // guards conns and stopped
  std::unordered_map<std::uint32_t, std::weak_ptr<Connection>> conns;
  bool stopped = false;
  bool retiring = false;  // Shutdown ran and Stop has not: Stop still closes what is left
  std::size_t pendingLogins = 0;  // connections accepted and not yet serving
  std::size_t largeHeld = 0;      // bytes of large messages held (ServerConfig::maxLargeMessages)
  std::uint32_t nextId = 1;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::State> st, tcp::socket sock, std::uint32_t id, std::uint32_t secret)
      : st_(std::move(st)),
        strand_(sock.get_executor()),
        sock_(std::move(sock)),
        writeCv_(strand_),
        drainCv_(strand_),
        startupTimer_(strand_),
        largeTimer_(strand_),
        id_(id),
        secret_(secret) {
    boost::system::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) peer_ = ep.address().to_string() + ":" + std::to_string(ep.port());
    sock_.set_option(tcp::no_delay(true), ec);
  }

  ~Connection() {
    loginSettled();
    releaseLarge();
    // Closing a session may block on the storage side: do it on the blocking pool. The engine
    // pointer rides along so that the engine outlives the session.
    if (session_) {
      asio::post(st_->pool, [s = std::move(session_), e = st_->eng]() mutable { s.reset(); });
    }
  }

  // refused: one connection too many is logging in; it is told so and closed.
  void Start(bool refused) {
    refused_ = refused;
    base::Spawn(strand_, run(shared_from_this()), "pgwire connection");
  }

  // Thread-safe.
  void Shutdown() {
    asio::post(strand_, [self = shared_from_this()] { self->close(); });
  }

  // Thread-safe. A request running now is answered first; nothing further is read.
  void Retire() {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->closed_ || self->retiring_) return;
      self->retiring_ = true;
      if (!self->serving_) {
        self->close();
        return;
      }
      if (!self->executing_) self->endRetired();
    });
  }

 private:
  // ---- plumbing ----------------------------------------------------------------------------

  std::string_view input() const { return {in_.data() + inBegin_, inEnd_ - inBegin_}; }

  // need: bytes of the frame being read, when its header told (0: not known).
  awaitable<bool> fill(std::size_t maxFrame, std::size_t need = 0) {
    if (inBegin_ == inEnd_) {
      inBegin_ = inEnd_ = 0;
      if (in_.size() > kShrinkAbove) std::vector<char>(kInitialInput).swap(in_);
    } else if (inBegin_ > 0) {
      std::memmove(in_.data(), in_.data() + inBegin_, inEnd_ - inBegin_);
      inEnd_ -= inBegin_;
      inBegin_ = 0;
    }
    if (in_.size() < kInitialInput) in_.resize(kInitialInput);
    // A frame of known length gets exactly its room, not a doubling past it.
    if (need > in_.size()) {
      in_.resize(need);
    } else if (inEnd_ == in_.size()) {
      in_.resize(std::max(in_.size() + kInitialInput, std::min(in_.size() * 2, maxFrame + 5)));
    }
    auto buf = asio::buffer(in_.data() + inEnd_, in_.size() - inEnd_);
    boost::system::error_code ec;
    std::size_t n = 0;
    if (tls_) {
      std::tie(ec, n) = co_await tls_->async_read_some(buf, kTuple);
    } else {
      std::tie(ec, n) = co_await sock_.async_read_some(buf, kTuple);
    }
    if (ec || closed_) co_return false;
    inEnd_ += n;
    co_return true;
  }

  awaitable<bool> writeAll(std::string_view data) {
    boost::system::error_code ec;
    if (tls_) {
      std::tie(ec, std::ignore) = co_await asio::async_write(*tls_, asio::buffer(data), kTuple);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(sock_, asio::buffer(data), kTuple);
    }
    co_return !ec;
  }

  // The next startup-phase packet; nullopt when the connection is over (an error has been
  // sent where one helps).
  awaitable<std::optional<Frame>> readStartupPacket() {
    for (;;) {
      Frame f = SplitStartupPacket(input());
      if (f.status == Frame::Status::Ok) {
        inBegin_ += f.consumed;
        co_return f;
      }
      if (f.status == Frame::Status::Bad) {
        co_await fatal("08P01", f.error);
        co_return std::nullopt;
      }
      if (!co_await fill(kMaxStartupPacket)) co_return std::nullopt;
    }
  }

  awaitable<std::optional<Frame>> readMessage(std::size_t maxBody) {
    for (;;) {
      Frame f = SplitMessage(input(), maxBody);
      if (f.status == Frame::Status::Ok) {
        inBegin_ += f.consumed;
        co_return f;
      }
      if (f.status == Frame::Status::Bad) {
        co_await fatal("08P01", f.error);
        co_return std::nullopt;
      }
      std::size_t need = 0;
      if (auto in = input(); in.size() >= 5) {
        need = 1 + ((std::size_t{static_cast<unsigned char>(in[1])} << 24) |
                    (std::size_t{static_cast<unsigned char>(in[2])} << 16) |
                    (std::size_t{static_cast<unsigned char>(in[3])} << 8) | static_cast<unsigned char>(in[4]));
        if (need > kShrinkAbove && !co_await holdLarge(need)) co_return std::nullopt;
      }
      if (!co_await fill(maxBody, need)) co_return std::nullopt;
    }
  }

  // Takes room for a large message from the server-wide bound, waiting while it is taken.
  awaitable<bool> holdLarge(std::size_t bytes) {
    if (largeHeld_ >= bytes) co_return true;
    for (;;) {
      {
        std::lock_guard lk(st_->mu);
        std::size_t others = st_->largeHeld - largeHeld_;
        if (others == 0 || others + bytes <= st_->cfg.maxLargeMessages) {
          st_->largeHeld = others + bytes;
          largeHeld_ = bytes;
          co_return true;
        }
      }
      // Rare and brief (others' requests are being answered): a short poll is enough.
      largeTimer_.expires_after(std::chrono::milliseconds(10));
      co_await largeTimer_.async_wait(kTuple);
      if (closed_) co_return false;
    }
  }

  // Gives back the room of a large message once it has been answered.
  void releaseLarge() {
    if (largeHeld_ == 0) return;
    std::lock_guard lk(st_->mu);
    st_->largeHeld -= largeHeld_;
    largeHeld_ = 0;
  }

  // Sends a FATAL error and closes. Before the writer runs the error goes out directly.
  awaitable<void> fatal(std::string_view sqlstate, std::string_view message) {
    if (closed_) co_return;
    if (serving_) {
      MessageWriter(out_).ErrorResponse("FATAL", sqlstate, message);
      kick();
      co_await drain();
    } else {
      std::string buf;
      MessageWriter(buf).ErrorResponse("FATAL", sqlstate, message);
      co_await writeAll(buf);
    }
    st_->log->Debug("pgwire connection refused", {{"peer", peer_}, {"code", sqlstate}, {"err", message}});
    close();
  }

  // Leaves the count of connections logging in (once: on login or on close).
  void loginSettled() {
    if (!pending_) return;
    pending_ = false;
    std::lock_guard lk(st_->mu);
    --st_->pendingLogins;
  }

  void close() {
    if (closed_) return;
    loginSettled();
    releaseLarge();
    largeTimer_.cancel();
    closed_ = true;
    writeCv_.cancel();
    drainCv_.cancel();
    startupTimer_.cancel();
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    std::lock_guard lk(st_->mu);
    st_->conns.erase(id_);
  }

  void kick() { writeCv_.cancel(); }

  // Says goodbye and stops reading; run() then drains the output and closes.
  void endRetired() {
    MessageWriter(out_).ErrorResponse("FATAL", "57P01", "terminating connection due to administrator command");
    kick();
    // Wakes a read waiting for the next request; the writer carries on.
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_receive, ec);
  }

  // Waits until everything appended so far has been written (or the connection closed).
  awaitable<void> drain() {
    while (!closed_ && (!out_.empty() || writing_)) {
      drainCv_.expires_at(asio::steady_timer::time_point::max());
      co_await drainCv_.async_wait(kTuple);
    }
  }

  // self keeps the connection alive while the writer runs.
  awaitable<void> writer(std::shared_ptr<Connection> self) {
    (void)self;
    std::string buf;
    while (!closed_) {
      if (out_.empty()) {
        writeCv_.expires_at(asio::steady_timer::time_point::max());
        co_await writeCv_.async_wait(kTuple);
        continue;
      }
      buf.swap(out_);
      // A streamed answer waits for out_ to be taken, not written.
      drainCv_.cancel();
      writing_ = true;
      bool ok = co_await writeAll(buf);
      writing_ = false;
      buf.clear();
      if (buf.capacity() > kShrinkAbove) std::string().swap(buf);
      if (!ok) {
        close();
        break;
      }
      if (out_.empty()) drainCv_.cancel();
    }
    drainCv_.cancel();
  }

  // Runs f on the blocking pool and resumes the caller on its strand with the result.
  // (Written as a plain initiation: coroutine lambdas with captures trip g++ 12.)
  template <typename F>
  awaitable<std::invoke_result_t<F&>> runBlocking(F f) {
    using R = std::invoke_result_t<F&>;
    auto& pool = st_->pool;
    return asio::async_initiate<decltype(use_awaitable), void(R)>(
        [&pool](auto handler, F fn) {
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          asio::post(pool, [handler = std::move(handler), fn = std::move(fn), work = std::move(work)]() mutable {
            R r = fn();
            auto ex = work.get_executor();
            asio::dispatch(ex, [handler = std::move(handler), r = std::move(r), work = std::move(work)]() mutable {
              std::move(handler)(std::move(r));
            });
          });
        },
        use_awaitable, std::move(f));
  }

  // Hands a request to the session from the blocking pool and resumes on the strand with its
  // answer; a read answer streams into sink_. A write that queues behind its database's
  // writer gives the pool thread back at once; the thread that commits it answers.
  // A write that can join a commit under way is queued from here, without the hand-over to
  // the blocking pool (two thread wake-ups per request when commits are back to back).
  awaitable<engine::StreamStep> stream(engine::Session* s, std::string_view text) {
    engine::AnswerSink* sink = &sink_;
    return onPool<engine::StreamStep>(
        [s, text, sink](auto answer) { s->Stream(text, *sink, std::move(answer)); },
        [](engine::StreamStep& step, engine::SqlError e) { step.out.error = std::move(e); },
        [s, text](const auto& answer) {
          return s->TryJoin(text, [answer](engine::ExecOutcome o) { answer(engine::StreamStep{std::move(o), nullptr}); });
        });
  }

  // Runs start(answer) on the blocking pool and resumes the caller on its own executor with
  // the first answer given (later ones are ignored); an exception becomes an internal error.
  // join(answer) goes first, on this thread: when it returns true it has taken the request,
  // and answer comes from whichever thread finishes it.
  template <class R, class Start, class SetError, class Join>
  awaitable<R> onPool(Start start, SetError setError, Join join) {
    auto& pool = st_->pool;
    return asio::async_initiate<decltype(use_awaitable), void(R)>(
        [&pool, start = std::move(start), setError = std::move(setError), join = std::move(join)](auto handler) mutable {
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          using Handler = decltype(handler);
          struct Pending {
            Handler handler;
            decltype(work) guard;
          };
          auto pending = std::make_shared<Pending>(Pending{std::move(handler), std::move(work)});
          auto answered = std::make_shared<std::atomic<bool>>(false);
          auto answer = [pending, answered](R r) {
            if (answered->exchange(true)) return;
            auto ex = pending->guard.get_executor();
            asio::dispatch(ex, [pending, r = std::move(r)]() mutable { std::move(pending->handler)(std::move(r)); });
          };
          bool joined = false;
          try {
            joined = join(answer);
          } catch (const std::exception&) {
            joined = false;  // nothing was taken: the pool runs it
          }
          if (joined) return;
          asio::post(pool, [answer = std::move(answer), start = std::move(start), setError = std::move(setError)]() mutable {
            try {
              start(answer);
            } catch (const std::exception& e) {
              R r;
              setError(r, engine::SqlError{"XX000", base::Sprintf("internal error: %s", e.what())});
              answer(std::move(r));
            }
          });
        },
        use_awaitable);
  }

  // Gives up a paused answer on the blocking pool (ending its transaction may block).
  void dropAnswer(std::unique_ptr<engine::Continuation> more) {
    if (more) asio::post(st_->pool, [m = std::move(more), e = st_->eng]() mutable { m.reset(); });
  }

  // Waits until the writer has taken everything appended so far (or the connection closed).
  awaitable<void> handedOver() {
    while (!closed_ && !out_.empty()) {
      drainCv_.expires_at(asio::steady_timer::time_point::max());
      co_await drainCv_.async_wait(kTuple);
    }
  }

  // ---- lifecycle ---------------------------------------------------------------------------

  awaitable<void> run(std::shared_ptr<Connection> self) {
    if (refused_) {
      co_await fatal("53300", "too many connections waiting to log in");
      co_return;
    }
    startupTimer_.expires_after(st_->cfg.startupTimeout);
    startupTimer_.async_wait([weak = std::weak_ptr<Connection>(self)](boost::system::error_code ec) {
      if (ec) return;
      if (auto c = weak.lock(); c && !c->serving_) {
        c->st_->log->Debug("pgwire startup timeout", {{"peer", c->peer_}});
        c->close();
      }
    });
    bool ok = co_await startup();
    startupTimer_.cancel();
    if (!ok || closed_) {
      close();
      co_return;
    }
    serving_ = true;
    loginSettled();
    base::Spawn(strand_, writer(self), "pgwire writer");
    // The greeting (parameters, key data, ReadyForQuery) is already in out_.
    kick();
    co_await serve();
    co_await drain();
    close();
  }

  awaitable<bool> startup() {
    std::optional<StartupMessage> msg;
    bool tlsTried = false;
    while (!msg) {
      auto f = co_await readStartupPacket();
      if (!f) co_return false;
      auto pkt = ParseStartupPacket(f->body);
      if (!pkt) {
        co_await fatal("08P01", pkt.error().message());
        co_return false;
      }
      if (std::holds_alternative<CancelRequest>(*pkt)) co_return false;  // nothing to cancel: queries run to the end
      if (std::holds_alternative<GssEncRequest>(*pkt)) {
        if (!co_await writeAll("N")) co_return false;
        continue;
      }
      if (std::holds_alternative<SslRequest>(*pkt)) {
        if (tlsTried || tls_) {
          co_await fatal("08P01", "SSL negotiation requested twice");
          co_return false;
        }
        tlsTried = true;
        if (!st_->cfg.tls) {
          if (!co_await writeAll("N")) co_return false;
          continue;
        }
        // Bytes sent after the SSLRequest but before the handshake were not protected; a
        // man in the middle could have put them there.
        if (inBegin_ != inEnd_) {
          co_await fatal("08P01", "received unencrypted data after SSL request");
          co_return false;
        }
        if (!co_await writeAll("S")) co_return false;
        tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(sock_, *st_->cfg.tls);
        auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::server, kTuple);
        if (ec) {
          st_->log->Debug("pgwire TLS handshake failed", {{"peer", peer_}, {"err", ec.message()}});
          co_return false;
        }
        continue;
      }
      msg = std::get<StartupMessage>(std::move(*pkt));
    }

    std::string out;
    MessageWriter w(out);
    if (msg->major != kProtocolMajor) {
      co_await fatal("0A000", base::Sprintf("unsupported frontend protocol %d.%d: server supports 3.0 to 3.0",
                                            msg->major, msg->minor));
      co_return false;
    }
    std::vector<std::string> unknownOptions;
    for (const auto& [k, v] : msg->params) {
      if (k.rfind("_pq_.", 0) == 0) unknownOptions.push_back(k);
    }
    if (msg->minor > 0 || !unknownOptions.empty()) w.NegotiateProtocolVersion(0, unknownOptions);

    user_ = msg->Param("user");
    if (user_.empty()) {
      co_await fatal("28000", "no user name specified in startup packet");
      co_return false;
    }
    db_ = msg->Param("database");
    if (db_.empty()) db_ = user_;

    if (!co_await authenticate(out)) co_return false;

    // The database is opened only after the password checked out, so that nobody learns
    // which databases exist without it.
    std::weak_ptr<Connection> weak = weak_from_this();
    engine::NotifyFn notify = [weak](const std::string& channel, const std::string& payload) {
      // Locking first: a connection that is gone gets nothing posted, and a live one keeps
      // its strand (and so the io_context) alive.
      if (auto c = weak.lock()) {
        // Every notification the engine sends is the same one (its data channel, no
        // payload): one still waiting for the strand stands for any that follow it.
        if (c->notifyQueued_.exchange(true)) return;
        asio::post(c->strand_, [c, channel, payload] {
          c->notifyQueued_.store(false);
          c->onNotify(channel, payload);
        });
      }
    };
    auto eng = st_->eng;
    // Lambdas are named before co_await: g++ 12 destroys lambda temporaries inside a
    // co_await expression twice.
    auto connect = [eng, db = db_, notify]() -> std::variant<std::unique_ptr<engine::Session>, engine::SqlError> {
      try {
        return eng->Connect(db, notify);
      } catch (const std::exception& e) {
        return engine::SqlError{"XX000", base::Sprintf("internal error: %s", e.what())};
      }
    };
    auto connected = co_await runBlocking(std::move(connect));
    if (auto* err = std::get_if<engine::SqlError>(&connected)) {
      MessageWriter(out).ErrorResponse("FATAL", err->sqlstate, err->message);
      co_await writeAll(out);
      st_->log->Debug("pgwire connection refused", {{"peer", peer_}, {"db", db_}, {"err", err->message}});
      co_return false;
    }
    session_ = std::move(std::get<std::unique_ptr<engine::Session>>(connected));
    if (!session_) {
      MessageWriter(out).ErrorResponse("FATAL", "XX000", "internal error: no session");
      co_await writeAll(out);
      co_return false;
    }

    const auto& cfg = st_->cfg;
    w.ParameterStatus("application_name", msg->Param("application_name"));
    w.ParameterStatus("client_encoding", "UTF8");
    w.ParameterStatus("DateStyle", "ISO, MDY");
    w.ParameterStatus("integer_datetimes", "on");
    w.ParameterStatus("ravo_db_version", cfg.version);
    w.ParameterStatus("server_encoding", "UTF8");
    w.ParameterStatus("server_version", "15.0 (ravo-db " + cfg.version + ")");
    w.ParameterStatus("session_authorization", user_);
    w.ParameterStatus("standard_conforming_strings", "on");
    w.ParameterStatus("TimeZone", "UTC");
    w.BackendKeyData(id_, secret_);
    w.ReadyForQuery('I');
    out_ = std::move(out);
    co_return true;
  }

  // SCRAM-SHA-256. Appends AuthenticationOk (and what preceded it) to out on success.
  awaitable<bool> authenticate(std::string& out) {
    const auto& cfg = st_->cfg;
    // Unknown users go through the same exchange against a verifier nothing matches.
    bool knownUser = user_ == cfg.user;
    auto nonceBytes = base::RandomBytes(18);
    if (!nonceBytes) {
      co_await fatal("XX000", "internal error: no random source");
      co_return false;
    }
    ScramServer scram(knownUser ? cfg.verifier : st_->decoys.For(user_), base::Base64Encode(*nonceBytes));

    MessageWriter(out).AuthenticationSasl({"SCRAM-SHA-256"});
    if (!co_await writeAll(out)) co_return false;
    out.clear();

    auto f = co_await readMessage(kMaxAuthMessage);
    if (!f) co_return false;
    if (f->type != 'p') {
      co_await fatal("08P01", base::Sprintf("expected SASL response, got message type %d", static_cast<unsigned char>(f->type)));
      co_return false;
    }
    auto init = ParseSaslInitialResponse(f->body);
    if (!init) {
      co_await fatal("08P01", init.error().message());
      co_return false;
    }
    if (init->mechanism != "SCRAM-SHA-256") {
      co_await fatal("08P01", "client selected an invalid SASL authentication mechanism");
      co_return false;
    }
    auto first = scram.HandleClientFirst(init->data);
    if (!first) {
      co_await fatal("08P01", first.error().message());
      co_return false;
    }
    MessageWriter(out).AuthenticationSaslContinue(*first);
    if (!co_await writeAll(out)) co_return false;
    out.clear();

    f = co_await readMessage(kMaxAuthMessage);
    if (!f) co_return false;
    if (f->type != 'p') {
      co_await fatal("08P01", base::Sprintf("expected SASL response, got message type %d", static_cast<unsigned char>(f->type)));
      co_return false;
    }
    auto last = scram.HandleClientFinal(f->body);
    if (!last || !knownUser) {
      if (last || last.error().Is(ErrScramBadProof)) {
        st_->log->Warn("pgwire authentication failed", {{"peer", peer_}, {"user", user_}});
        co_await fatal("28P01", base::Sprintf("password authentication failed for user %q", user_));
      } else {
        co_await fatal("08P01", last.error().message());
      }
      co_return false;
    }
    MessageWriter(out).AuthenticationSaslFinal(*last);
    MessageWriter(out).AuthenticationOk();
    co_return true;
  }

  // ---- serving -----------------------------------------------------------------------------

  awaitable<void> serve() {
    while (!closed_ && !retiring_) {
      auto f = co_await readMessage(st_->cfg.maxMessage);
      if (!f) co_return;
      char t = f->type;
      if (t == 'X') co_return;
      // After an error in an extended-protocol sequence everything up to Sync is skipped.
      if (skipUntilSync_ && t != 'S') continue;
      MessageWriter w(out_);
      switch (t) {
        case 'Q':
          co_await handleQuery(f->body);
          break;
        case 'S':
          skipUntilSync_ = false;
          w.ReadyForQuery('I');
          kick();
          break;
        case 'P':
        case 'B':
        case 'D':
        case 'E':
        case 'C':
          w.ErrorResponse("ERROR", "0A000", "extended query protocol is not supported");
          skipUntilSync_ = true;
          kick();
          break;
        case 'F':
          w.ErrorResponse("ERROR", "0A000", "function call protocol is not supported");
          w.ReadyForQuery('I');
          kick();
          break;
        case 'H':  // Flush: every answer is flushed anyway
        case 'd':  // copy messages outside a copy are ignored, as PostgreSQL does
        case 'c':
        case 'f':
          break;
        default:
          co_await fatal("08P01",
                         base::Sprintf("invalid frontend message type %d", static_cast<unsigned>(static_cast<unsigned char>(t))));
          co_return;
      }
      // The input buffer is given back once empty: so is its room.
      if (largeHeld_ != 0 && inBegin_ == inEnd_) {
        releaseLarge();
        std::vector<char>(kInitialInput).swap(in_);
        inBegin_ = inEnd_ = 0;
        // What the request's parse and run took lies free in the arena of whichever pool
        // thread ran it; without a trim the next large request, on another thread, grows
        // another arena and the engine's size climbs to the sum of them.
        asio::post(st_->pool, [] { ::malloc_trim(0); });
      }
      if (out_.size() > kOutHighWater) co_await drain();
    }
  }

  awaitable<void> handleQuery(std::string_view body) {
    auto q = ParseQuery(body);
    if (!q) {
      co_await fatal("08P01", q.error().message());
      co_return;
    }
    MessageWriter w(out_);
    if (auto bad = InvalidUtf8At(*q); bad != std::string_view::npos) {
      w.ErrorResponse("ERROR", "22021",
                      base::Sprintf("invalid byte sequence for encoding \"UTF8\": 0x%x", q->substr(bad, 1)));
      w.ReadyForQuery('I');
      kick();
      co_return;
    }
    executing_ = true;
    // The text stays in the input buffer, untouched while this connection waits here.
    engine::Session* s = session_.get();
    std::string_view text = *q;
    auto step = co_await stream(s, text);
    // A read answer comes in chunks: each goes to the writer, and the next is made only once
    // the writer has taken this one, so rows are not produced faster than the client reads.
    for (;;) {
      if (closed_) {
        dropAnswer(std::move(step.more));
        executing_ = false;
        co_return;
      }
      if (out_.empty()) {
        out_.swap(sink_.buf);
      } else {
        out_ += sink_.buf;
      }
      sink_.buf.clear();
      if (sink_.buf.capacity() > 2 * kAnswerChunk) std::string().swap(sink_.buf);
      kick();
      if (!step.more) break;
      co_await handedOver();
      if (closed_) continue;
      auto more = std::move(step.more);
      engine::AnswerSink* sink = &sink_;
      auto resume = [m = std::move(more), sink]() mutable {
        engine::StreamStep next;
        try {
          next = engine::ResumeAnswer(std::move(m), *sink);
        } catch (const std::exception& e) {
          next.out.error = engine::SqlError{"XX000", base::Sprintf("internal error: %s", e.what())};
        }
        return next;
      };
      step = co_await runBlocking(std::move(resume));
    }
    executing_ = false;
    auto& outcome = step.out;
    for (const auto& r : outcome.results) w.Result(r);
    if (outcome.error) {
      w.ErrorResponse("ERROR", outcome.error->sqlstate, outcome.error->message);
    } else if (outcome.emptyQuery && outcome.results.empty()) {
      w.EmptyQueryResponse();
    }
    out_ += pendingNotify_;
    pendingNotify_.clear();
    w.ReadyForQuery('I');
    kick();
    if (retiring_) endRetired();
  }

  void onNotify(const std::string& channel, const std::string& payload) {
    if (closed_ || !serving_) return;
    // During a query the notification waits for the query's answer, as PostgreSQL sends
    // them between transactions.
    std::string& dst = executing_ ? pendingNotify_ : out_;
    MessageWriter(dst).NotificationResponse(id_, channel, payload);
    if (out_.size() + pendingNotify_.size() > kOutLimit) {
      st_->log->Warn("pgwire client not reading, closing", {{"peer", peer_}});
      close();
      return;
    }
    if (!executing_) kick();
  }

  std::shared_ptr<Server::State> st_;
  asio::any_io_executor strand_;  // the socket's strand
  tcp::socket sock_;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;
  std::vector<char> in_;
  std::size_t inBegin_ = 0, inEnd_ = 0;
  std::string out_;            // answers not yet handed to the writer
  std::string pendingNotify_;  // notifications held back during a query
  ChunkSink sink_;             // a read answer's next chunk; the blocking pool fills it
  asio::steady_timer writeCv_;      // cancelled when out_ gains bytes
  asio::steady_timer drainCv_;      // cancelled when out_ has been written
  asio::steady_timer startupTimer_;
  asio::steady_timer largeTimer_;
  std::size_t largeHeld_ = 0;  // this connection's part of State::largeHeld
  std::atomic<bool> notifyQueued_{false};  // a notification is posted to the strand, not yet taken
  bool closed_ = false;
  bool serving_ = false;
  bool writing_ = false;
  bool executing_ = false;
  bool skipUntilSync_ = false;
  bool retiring_ = false;  // the server is shutting down: answer what runs, read nothing more
  bool pending_ = true;    // counted in pendingLogins
  bool refused_ = false;
  std::unique_ptr<engine::Session> session_;
  std::uint32_t id_;
  std::uint32_t secret_;
  std::string peer_, user_, db_;
};

awaitable<void> acceptLoop(std::shared_ptr<Server::State> st) {
  for (;;) {
    auto [ec, sock] = co_await st->acceptor.async_accept(base::MakeStrand(base::NextShard(st->io.get_executor())), kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !st->acceptor.is_open()) co_return;
      // Out of descriptors and the like: say so and retry shortly instead of spinning.
      st->log->Warn("pgwire accept", {{"err", ec.message()}});
      asio::steady_timer t(st->acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await t.async_wait(kTuple);
      continue;
    }
    std::uint32_t id = 0, secret = 0;
    if (auto r = base::RandomBytes(4)) std::memcpy(&secret, r->data(), 4);
    std::shared_ptr<Connection> c;
    bool refused = false;
    {
      std::lock_guard lk(st->mu);
      if (st->stopped) co_return;
      id = st->nextId++;
      if (st->nextId == 0) st->nextId = 1;
      c = std::make_shared<Connection>(st, std::move(sock), id, secret);
      st->conns[id] = c;
      refused = st->pendingLogins >= st->cfg.maxPendingLogins;
      ++st->pendingLogins;
    }
    c->Start(refused);
  }
}

}  // namespace

Server::Server(asio::io_context& io, asio::thread_pool& blocking, std::shared_ptr<engine::Engine> eng, ServerConfig cfg,
               std::shared_ptr<base::Logger> log)
    : st_(std::make_shared<State>(io, blocking, std::move(eng), std::move(cfg), std::move(log))) {
  // Without a random source the decoys stay empty: their salts are guessable, but an empty
  // stored key still matches no proof.
  if (auto d = ScramDecoys::New(st_->cfg.verifier.iterations)) st_->decoys = std::move(*d);
}

Server::~Server() { Stop(); }

base::Result<asio::ip::tcp::endpoint> Server::Listen(const asio::ip::tcp::endpoint& ep) {
  boost::system::error_code ec;
  auto& a = st_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    a.close(ignored);
    return base::Error::FromCode(ec, base::Sprintf("listen %s:%d", ep.address().to_string(), ep.port()));
  }
  auto bound = a.local_endpoint(ec);
  if (ec) return base::Error::FromCode(ec, "listen");
  return bound;
}

void Server::Start() { base::Spawn(st_->acceptor.get_executor(), acceptLoop(st_), "pgwire accept"); }

void Server::Shutdown() {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lk(st_->mu);
    if (st_->stopped) return;
    st_->stopped = true;
    st_->retiring = true;
    for (auto& [id, w] : st_->conns) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  asio::post(st_->acceptor.get_executor(), [st = st_] {
    boost::system::error_code ec;
    st->acceptor.close(ec);
  });
  for (auto& c : live) c->Retire();
}

void Server::Stop() {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lk(st_->mu);
    if (st_->stopped && !st_->retiring) return;
    st_->stopped = true;
    st_->retiring = false;
    for (auto& [id, w] : st_->conns) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  asio::post(st_->acceptor.get_executor(), [st = st_] {
    boost::system::error_code ec;
    st->acceptor.close(ec);
  });
  for (auto& c : live) c->Shutdown();
}

std::size_t Server::ConnectionCount() const {
  std::lock_guard lk(st_->mu);
  return st_->conns.size();
}

}  // namespace ravo::pgwire
