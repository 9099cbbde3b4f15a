#include "http/server.hpp"

#include "base/async.hpp"
#include "base/format.hpp"
#include "http/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <array>
#include <cerrno>
#include <exception>
#include <span>

#include <unistd.h>

namespace ravo::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// The read buffer holds one header (or a slice of a body) at a time; pipelined requests wait
// in the socket rather than in our memory.
constexpr std::size_t kBufferMax = 64 * 1024;
// What a connection keeps between requests: enough for the usual request, so that keep-alive
// traffic does not free and allocate the buffer for each one.
constexpr std::size_t kBufferKeep = 4 * 1024;
// Room for a usual request header when the buffer is sized for a body.
constexpr std::size_t kHeaderRoom = 512;

// Room for one request's header fields, kept by the connection for each of its requests.
// Beast allocates the start line and every field on its own; from here that costs no malloc
// and no free for a usual header. What does not fit comes from the heap as before.
class FieldArena {
 public:
  void* allocate(std::size_t n, std::size_t align) {
    std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (align <= alignof(std::max_align_t) && at + n <= sizeof room_) {
      used_ = at + n;
      ++live_;
      return room_ + at;
    }
    return ::operator new(n);
  }
  void deallocate(void* p, std::size_t n) noexcept {
    auto* b = static_cast<unsigned char*>(p);
    if (b >= room_ && b < room_ + sizeof room_) {
      // Every field of a request goes with its parser: the room is whole again.
      if (--live_ == 0) used_ = 0;
      return;
    }
    ::operator delete(p, n);
  }

 private:
  alignas(std::max_align_t) unsigned char room_[1024];
  std::size_t used_ = 0;
  std::size_t live_ = 0;
};

template <typename T>
struct ArenaAllocator {
  using value_type = T;
  explicit ArenaAllocator(FieldArena* a) noexcept : arena(a) {}
  template <typename U>
  ArenaAllocator(const ArenaAllocator<U>& o) noexcept : arena(o.arena) {}
  T* allocate(std::size_t n) { return static_cast<T*>(arena->allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { arena->deallocate(p, n * sizeof(T)); }
  friend bool operator==(const ArenaAllocator& a, const ArenaAllocator& b) noexcept { return a.arena == b.arena; }
  FieldArena* arena;
};

using FieldAlloc = ArenaAllocator<char>;
using Parser = bhttp::request_parser<bhttp::string_body, FieldAlloc>;
using ParsedRequest = bhttp::request<bhttp::string_body, bhttp::basic_fields<FieldAlloc>>;

base::Result<std::string> Text(std::string s) {
  return base::Result<std::string>(boost::system::in_place_value, std::move(s));
}

bool IEquals(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()), beast::string_view(b.data(), b.size()));
}

void AppendUint(std::string& out, std::uint64_t v) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(digits[--n]);
}

// Writes the status line and header of a whole response into out, byte for byte as Beast's
// serializer does for the responses it covers: the handler's fields in order, the keep-alive
// field, then Content-Length. False for the responses it leaves to Beast: statuses without a
// body, and fields the server itself manages.
template <typename Fields>
bool FormatHead(std::string& out, unsigned version, int status, const Fields& headers, bool keepAlive,
                std::size_t bodySize) {
  if (status < 200 || status > 999 || status == 204 || status == 304) return false;
  if (version != 10 && version != 11) return false;
  for (const auto& [k, v] : headers) {
    if (IEquals(k, "Content-Length") || IEquals(k, "Connection") || IEquals(k, "Transfer-Encoding")) return false;
  }
  out.clear();
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  AppendUint(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [k, v] : headers) {
    out.append(k.data(), k.size());
    out += ": ";
    out.append(v.data(), v.size());
    out += "\r\n";
  }
  if (version == 11 && !keepAlive) out += "Connection: close\r\n";
  if (version == 10 && keepAlive) out += "Connection: keep-alive\r\n";
  out += "Content-Length: ";
  AppendUint(out, bodySize);
  out += "\r\n\r\n";
  return true;
}

// The same connection as a socket on a strand of to's io_context, when that is another than
// s's own (s is then left closed); nullopt when to is empty or of s's own io_context. Nothing
// may be under way on s: its descriptor leaves one reactor and joins the other.
std::optional<base::Result<tcp::socket>> MoveElsewhere(tcp::socket& s, const asio::any_io_executor& to) {
  auto* there = to ? base::IoContextOf(to) : nullptr;
  if (there == nullptr || there == base::IoContextOf(s.get_executor())) return std::nullopt;
  error_code ec;
  auto proto = s.local_endpoint(ec).protocol();
  if (ec) return base::Error::FromCode(ec, "moving the connection");
  int fd = s.release(ec);
  if (ec) return base::Error::FromCode(ec, "moving the connection");
  tcp::socket out(base::MakeStrand(to));
  out.assign(proto, fd, ec);
  if (ec) {
    ::close(fd);
    return base::Error::FromCode(ec, "moving the connection");
  }
  return out;
}

// Where a connection is to be served from its next request on (Request::MoveTo).
struct Placement {
  bool placed = false;
  asio::any_io_executor to;
};

// The connection's side of one request.
class Exchange final : public Request::Conn {
 public:
  Exchange(beast::tcp_stream& stream, beast::flat_buffer& buf, Parser& parser, std::string& head, Placement& place)
      : stream_(stream), buf_(buf), parser_(parser), req_(parser.get()), head_(head), place_(place) {
    auto t = req_.target();
    target_ = std::string_view(t.data(), t.size());
    auto m = req_.method_string();
    method_ = std::string_view(m.data(), m.size());
  }

  std::string_view Method() const override { return method_; }
  std::string_view Target() const override { return target_; }
  std::string_view Header(std::string_view name) const override {
    auto it = req_.find(beast::string_view(name.data(), name.size()));
    if (it == req_.end()) return {};
    auto v = it->value();
    return std::string_view(v.data(), v.size());
  }
  bool HasHeader(std::string_view name) const override {
    return req_.find(beast::string_view(name.data(), name.size())) != req_.end();
  }
  std::optional<std::uint64_t> ContentLength() const override {
    auto cl = parser_.content_length();
    if (!cl) return std::nullopt;
    return *cl;
  }
  std::string RemoteAddr() const override {
    error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (ec) return {};
    auto a = ep.address();
    std::string host = a.to_string();
    if (a.is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
  }

  std::optional<base::Result<std::string>> TakeBufferedBody(std::size_t limit) override {
    using Got = std::optional<base::Result<std::string>>;
    if (bodyTaken_) return Got(base::Error("request body already read"));
    if (parser_.is_done()) {
      bodyTaken_ = true;
      return Got(Text({}));
    }
    if (auto cl = parser_.content_length(); cl && *cl > limit) {
      // Not a byte of it is read: the connection closes after the answer.
      bodyTaken_ = true;
      return Got(ErrBodyTooLarge);
    }
    if (Expects100()) return std::nullopt;  // the client waits for a 100 Continue first
    parser_.body_limit(limit);
    // What the buffer holds of the body is parsed here, with no read operation to start and
    // complete; ReadBody goes on from there.
    while (!parser_.is_done() && buf_.size() > 0) {
      error_code ec;
      auto used = parser_.put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec == bhttp::error::body_limit) {
        bodyTaken_ = true;
        return Got(ErrBodyTooLarge);
      }
      if (ec) {
        bodyTaken_ = true;
        broken_ = true;
        return Got(base::Error::FromCode(ec, "read body"));
      }
      if (used == 0) break;
    }
    if (!parser_.is_done()) return std::nullopt;
    bodyTaken_ = true;
    return Got(Text(std::move(req_.body())));
  }

  asio::awaitable<base::Result<std::string>> ReadBody(std::size_t limit) override {
    if (auto got = TakeBufferedBody(limit)) co_return std::move(*got);
    bodyTaken_ = true;
    if (Expects100()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
      if (ec) {
        broken_ = true;
        co_return base::Error::FromCode(ec, "write 100-continue");
      }
    }
    parser_.body_limit(limit);
    if (auto cl = parser_.content_length()) {
      // Beast reads as much as the buffer has room for, and at least 512 bytes: room for the
      // body (and a usual header) lets a usual request arrive in one read instead of one per
      // 512 bytes, and the room is kept for the connection's next request. No more than a
      // connection keeps anyway: a declared length alone must not make an idle connection
      // hold memory, so larger bodies are read kBufferKeep at a time.
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(*cl + kHeaderRoom, kBufferKeep));
      if (want > buf_.capacity()) buf_.reserve(want);
    }
    auto [ec, n] = co_await bhttp::async_read(stream_, buf_, parser_, kTuple);
    if (ec) {
      if (ec == bhttp::error::body_limit) co_return ErrBodyTooLarge;
      broken_ = true;
      co_return base::Error::FromCode(ec, "read body");
    }
    co_return Text(std::move(req_.body()));
  }

  // head_ and the body in one write (the operation itself, no coroutine of its own).
  auto writeHeadAndBody(std::string_view body) {
    return asio::async_write(
        stream_, std::array<asio::const_buffer, 2>{asio::buffer(head_), asio::buffer(body.data(), body.size())},
        kTuple);
  }
  base::Result<void> wrote(const boost::system::error_code& ec) {
    if (!ec) return base::Ok();
    broken_ = true;
    return base::Error::FromCode(ec, "write response");
  }

  asio::awaitable<base::Result<void>> Respond(Response r) override {
    if (answered_) co_return base::Error("response already sent");
    answered_ = true;
    const bool head = req_.method() == bhttp::verb::head;
    if (!FormatHead(head_, req_.version(), r.status, r.headers, KeepAlive(), r.body.size())) {
      co_return co_await respondWithBeast(std::move(r), head);
    }
    // One write for the header and the body, and no field container to fill. The buffer
    // array is handed over by value: the write keeps its own copy.
    std::string_view body = head ? std::string_view{} : std::string_view(r.body);
    auto [ec, n] = co_await writeHeadAndBody(body);
    co_return wrote(ec);
  }

  asio::awaitable<base::Result<void>> Reply(int status, std::string_view contentType,
                                            std::string_view body) override {
    if (answered_) co_return base::Error("response already sent");
    const std::pair<std::string_view, std::string_view> fields[] = {{"Content-Type", contentType}};
    const std::span<const std::pair<std::string_view, std::string_view>> headers(fields, contentType.empty() ? 0 : 1);
    if (!FormatHead(head_, req_.version(), status, headers, KeepAlive(), body.size())) {
      Response r;
      r.status = status;
      if (!contentType.empty()) r.headers.emplace_back("Content-Type", contentType);
      r.body = body;
      co_return co_await Respond(std::move(r));
    }
    answered_ = true;
    if (req_.method() == bhttp::verb::head) body = {};
    auto [ec, n] = co_await writeHeadAndBody(body);
    co_return wrote(ec);
  }

  asio::awaitable<base::Result<void>> respondWithBeast(Response r, bool head) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), req_.version()};
    for (auto& [k, v] : r.headers) res.insert(k, v);
    res.keep_alive(KeepAlive());
    res.body() = std::move(r.body);
    res.prepare_payload();
    error_code ec;
    if (head) {
      bhttp::response_serializer<bhttp::string_body> sr(res);
      std::tie(ec, std::ignore) = co_await bhttp::async_write_header(stream_, sr, kTuple);
    } else {
      std::tie(ec, std::ignore) = co_await bhttp::async_write(stream_, res, kTuple);
    }
    if (ec) {
      broken_ = true;
      co_return base::Error::FromCode(ec, "write response");
    }
    co_return base::Ok();
  }

  asio::awaitable<base::Result<void>> StartStream(int status, Headers headers) override {
    if (answered_) co_return base::Error("response already sent");
    answered_ = true;
    streaming_ = true;
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), req_.version()};
    for (auto& [k, v] : headers) res.insert(k, v);
    // HTTP/1.0 has no chunks: the stream's end is the connection's end.
    chunked_ = req_.version() >= 11;
    if (chunked_) {
      res.chunked(true);
      res.keep_alive(KeepAlive());
    } else {
      res.keep_alive(false);
      close_ = true;
    }
    bhttp::response_serializer<bhttp::empty_body> sr(res);
    auto [ec, n] = co_await bhttp::async_write_header(stream_, sr, kTuple);
    if (ec) {
      broken_ = true;
      co_return base::Error::FromCode(ec, "write response");
    }
    co_return base::Ok();
  }

  asio::awaitable<base::Result<void>> WriteChunk(std::string_view data) override {
    if (!streaming_) co_return base::Error("no stream started");
    if (broken_) co_return base::Error("connection closed");
    if (data.empty()) co_return base::Ok();  // an empty chunk would end the stream
    error_code ec;
    if (chunked_) {
      std::tie(ec, std::ignore) =
          co_await asio::async_write(stream_, bhttp::make_chunk(asio::buffer(data.data(), data.size())), kTuple);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()), kTuple);
    }
    if (ec) {
      broken_ = true;
      co_return base::Error::FromCode(ec, "write stream");
    }
    co_return base::Ok();
  }

  asio::awaitable<base::Result<void>> FinishStream() {
    if (!streaming_ || !chunked_ || broken_) co_return base::Ok();
    auto [ec, n] = co_await asio::async_write(stream_, bhttp::make_chunk_last(), kTuple);
    if (ec) {
      broken_ = true;
      co_return base::Error::FromCode(ec, "write stream");
    }
    co_return base::Ok();
  }

  asio::awaitable<base::Result<std::unique_ptr<WebSocket>>> Upgrade(asio::any_io_executor onto) override {
    if (answered_) co_return base::Error("response already sent");
    answered_ = true;
    upgraded_ = true;
    // Nothing is under way on the socket: the request has been read whole.
    std::unique_ptr<WebSocket> ws;
    if (auto moved = MoveElsewhere(stream_.socket(), onto)) {
      if (!*moved) co_return moved->error();
      ws = std::make_unique<WebSocket>(beast::tcp_stream(std::move(**moved)));
    } else {
      ws = std::make_unique<WebSocket>(std::move(stream_));
    }
    ws->ws.set_option(beast::websocket::stream_base::timeout{
        beast::websocket::stream_base::none(), beast::websocket::stream_base::none(), false});
    auto [ec] = co_await ws->ws.async_accept(req_, kTuple);
    if (ec) co_return base::Error::FromCode(ec, "websocket upgrade");
    co_return std::move(ws);
  }

  bool Answered() const override { return answered_; }
  bool Placed() const override { return place_.placed; }
  void MoveTo(asio::any_io_executor ex) override {
    if (place_.placed) return;
    place_.placed = true;
    place_.to = std::move(ex);
  }
  void CloseAfter() { close_ = true; }
  bool Upgraded() const { return upgraded_; }
  bool Streaming() const { return streaming_; }
  bool Broken() const { return broken_; }

  // Whether the connection can carry another request after this one: the client wants it,
  // the body was consumed whole (else the next request's start is unknown) and nothing failed.
  bool KeepAlive() const {
    return !close_ && !broken_ && req_.keep_alive() && parser_.is_done();
  }

 private:
  bool Expects100() const {
    auto it = req_.find(bhttp::field::expect);
    if (it == req_.end()) return false;
    return beast::iequals(it->value(), "100-continue");
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buf_;
  Parser& parser_;
  ParsedRequest& req_;
  std::string& head_;  // the connection's buffer for response headers
  Placement& place_;
  std::string_view method_;
  std::string_view target_;
  bool bodyTaken_ = false;
  bool answered_ = false;
  bool streaming_ = false;
  bool chunked_ = false;
  bool upgraded_ = false;
  bool broken_ = false;
  bool close_ = false;
};

constexpr std::string_view kTooLarge = "431 Request Header Fields Too Large";
constexpr std::string_view kBadRequest = "400 Bad Request";
constexpr std::string_view kBadEscape = "400 Bad Request: invalid URL escape";
constexpr std::string_view kInternal = "500 Internal Server Error\n";

// A short answer for a request that never reached a handler; the connection then closes.
asio::awaitable<void> Refuse(beast::tcp_stream& stream, bhttp::status status, std::string_view body) {
  bhttp::response<bhttp::string_body> res{status, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::string(body);
  res.prepare_payload();
  co_await bhttp::async_write(stream, res, kTuple);
}

bool TemporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return ec == asio::error::connection_aborted;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct Server::Impl {
  asio::any_io_executor ex;
  Handler handler;
  std::shared_ptr<base::Logger> log;
  ServerOptions opts;
  std::optional<tcp::acceptor> acceptor;
};

Server::Server(asio::any_io_executor ex, Handler handler, std::shared_ptr<base::Logger> log, ServerOptions opts)
    : impl_(new Impl{ex, std::move(handler), std::move(log), opts, std::nullopt}) {}

Server::~Server() = default;

std::shared_ptr<Server> Server::New(asio::any_io_executor ex, Handler handler, std::shared_ptr<base::Logger> log,
                                    ServerOptions opts) {
  return std::shared_ptr<Server>(new Server(std::move(ex), std::move(handler), std::move(log), opts));
}

base::Result<std::string> Server::Listen(std::string_view addr) {
  std::string host, port;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return base::Errorf("listen %s: bad address", addr);
    }
    host = std::string(addr.substr(1, close - 1));
    port = std::string(addr.substr(close + 2));
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return base::Errorf("listen %s: missing port in address", addr);
    host = std::string(addr.substr(0, colon));
    port = std::string(addr.substr(colon + 1));
  }
  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    unsigned long p = 0;
    try {
      p = std::stoul(port);
    } catch (const std::exception&) {
      return base::Errorf("listen %s: bad port", addr);
    }
    if (p > 65535) return base::Errorf("listen %s: bad port", addr);
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(p));
  } else {
    tcp::resolver resolver(impl_->ex);
    auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      return base::Errorf("listen %s: %s", addr, ec ? ec.message() : std::string("no address"));
    }
    ep = results.begin()->endpoint();
  }
  auto open = [&](const tcp::endpoint& e) -> error_code {
    error_code err;
    tcp::acceptor acc(impl_->ex);
    acc.open(e.protocol(), err);
    if (err) return err;
    if (e.protocol() == tcp::v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), err);
    acc.set_option(asio::socket_base::reuse_address(true), err);
    acc.bind(e, err);
    if (err) return err;
    acc.listen(asio::socket_base::max_listen_connections, err);
    if (err) return err;
    impl_->acceptor.emplace(std::move(acc));
    return {};
  };
  ec = open(ep);
  if (ec && host.empty()) {
    // No IPv6 on this machine: every IPv4 interface then.
    ep = tcp::endpoint(tcp::v4(), ep.port());
    ec = open(ep);
  }
  if (ec) return base::Errorf("listen tcp %s: %s", addr, ec.message());
  auto local = impl_->acceptor->local_endpoint(ec);
  if (ec) return base::Errorf("listen tcp %s: %s", addr, ec.message());
  std::string h = local.address().to_string();
  if (local.address().is_v6()) h = "[" + h + "]";
  return base::Result<std::string>(boost::system::in_place_value, h + ":" + std::to_string(local.port()));
}

namespace {

// What a connection keeps outside its coroutine frame: the header deadline's timer handler
// may run after the coroutine has ended.
struct ConnState {
  explicit ConnState(tcp::socket sock) : stream(std::move(sock)), timer(stream.get_executor()) {}
  beast::tcp_stream stream;
  asio::steady_timer timer;
  FieldArena fields;
  base::Clock::time_point headerDeadline;
  bool waitingHeader = false;
  bool armed = false;
  bool done = false;
  Placement place;
};

// The header deadline is watched lazily by one timer per connection: a request only moves the
// deadline, and the timer, once it fires, either closes a connection still waiting for its
// header past the deadline, or sleeps on to the moved deadline, or stops until the next wait.
void WatchHeader(const std::shared_ptr<ConnState>& st) {
  st->timer.expires_at(st->headerDeadline);
  st->timer.async_wait([st](error_code ec) {
    if (ec || st->done) return;
    if (!st->waitingHeader) {
      st->armed = false;
      return;
    }
    if (base::Clock::now() >= st->headerDeadline) {
      // The pending read ends with an error; nothing is said to this client.
      error_code ignored;
      st->stream.socket().close(ignored);
      return;
    }
    WatchHeader(st);
  });
}

// Serves one connection. A connection that moved to another thread goes on in a new call
// there: carried holds the bytes it had read past its last request, and it is placed.
asio::awaitable<void> RunConnection(std::shared_ptr<Server> srv, Server::Impl* impl, std::atomic<std::size_t>* open,
                                    tcp::socket sock, std::string carried = {}, bool placed = false) {
  struct Count {
    std::atomic<std::size_t>* n;
    ~Count() {
      if (n != nullptr) n->fetch_sub(1);
    }
  } count{open};
  auto st = std::make_shared<ConnState>(std::move(sock));
  st->place.placed = placed;
  // Stops the watch on every way out of this coroutine.
  struct Stop {
    ConnState& st;
    ~Stop() {
      st.done = true;
      st.timer.cancel();
    }
  } stop{*st};
  auto& stream = st->stream;
  beast::flat_buffer buf(kBufferMax);
  if (!carried.empty()) buf.commit(asio::buffer_copy(buf.prepare(carried.size()), asio::buffer(carried)));
  std::string head;
  // The connection's one Request, reset for each request it carries.
  std::optional<Request> req;
  const auto& opts = impl->opts;
  for (;;) {
    Parser parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldAlloc(&st->fields)));
    parser.header_limit(static_cast<std::uint32_t>(opts.HeaderLimit));
    // The handler chooses the body limit once it has seen the header.
    parser.body_limit(boost::none);
    st->headerDeadline = base::Clock::now() + opts.HeaderTimeout;
    st->waitingHeader = true;
    if (!st->armed) {
      st->armed = true;
      WatchHeader(st);
    }
    auto [ec, n] = co_await bhttp::async_read_header(stream, buf, parser, kTuple);
    st->waitingHeader = false;
    if (ec) {
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        co_await Refuse(stream, bhttp::status::request_header_fields_too_large, kTooLarge);
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::header_limit).category() &&
                 ec != bhttp::error::end_of_stream &&
                 ec != bhttp::error::partial_message) {
        co_await Refuse(stream, bhttp::status::bad_request, kBadRequest);
      }
      // Timed out, closed or reset: nothing to say.
      break;
    }
    auto& msg = parser.get();
    if (static_cast<std::size_t>(std::distance(msg.begin(), msg.end())) > opts.MaxHeaderFields) {
      co_await Refuse(stream, bhttp::status::request_header_fields_too_large, kTooLarge);
      break;
    }
    auto target = msg.target();
    std::string_view t(target.data(), target.size());
    if (t.empty() || t.front() != '/') {
      co_await Refuse(stream, bhttp::status::bad_request, kBadRequest);
      break;
    }
    auto q = t.find('?');
    std::string_view rawPath = t.substr(0, q);
    std::string_view rawQuery = q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
    if (auto f = rawQuery.find('#'); f != std::string_view::npos) rawQuery = rawQuery.substr(0, f);
    if (!ValidEscapes(rawPath)) {
      co_await Refuse(stream, bhttp::status::bad_request, kBadEscape);
      break;
    }

    Exchange ex(stream, buf, parser, head, st->place);
    if (req) {
      req->Reset(ex, rawPath, rawQuery);
    } else {
      req.emplace(ex, rawPath, rawQuery);
    }
    Request& r = *req;
    bool failed = false;
    try {
      co_await impl->handler(r);
    } catch (const std::exception& e) {
      failed = true;
      impl->log->Error("http handler", {{"path", r.Path()}, {"err", std::string(e.what())}});
    }
    if (ex.Upgraded()) co_return;  // the WebSocket went to the handler (and the watch stopped)
    if (ex.Broken()) break;
    if (failed) {
      ex.CloseAfter();
      if (!ex.Answered()) {
        Response res;
        res.status = 500;
        res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        res.body = kInternal;
        co_await ex.Respond(std::move(res));
      }
      break;
    }
    if (!ex.Answered()) {
      auto res = co_await ex.Respond(Response{});
      if (!res) break;
    }
    if (ex.Streaming()) {
      if (auto fin = co_await ex.FinishStream(); !fin) break;
    }
    if (!ex.KeepAlive()) break;
    // Between requests nothing is under way on the socket; what was read past the last
    // request (a pipelined one) travels with it.
    if (auto moved = MoveElsewhere(stream.socket(), std::exchange(st->place.to, {}))) {
      if (!*moved) break;
      std::string rest(static_cast<const char*>(buf.data().data()), buf.size());
      count.n = nullptr;  // still open: the call there counts it from now on
      auto there = (*moved)->get_executor();
      base::Spawn(there, RunConnection(std::move(srv), impl, open, std::move(**moved), std::move(rest), true),
                  "http connection");
      co_return;
    }
    // A large request may have grown the buffer; an idle connection keeps only what it needs.
    if (buf.size() == 0 && buf.capacity() > kBufferKeep) buf.shrink_to_fit();
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

}  // namespace

asio::awaitable<base::Error> Server::Serve() {
  if (!impl_->acceptor) co_return base::Error("serve: not listening");
  auto self = shared_from_this();
  auto& acc = *impl_->acceptor;
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    tcp::socket sock(base::MakeStrand(base::NextShard(impl_->ex)));
    auto [ec] = co_await acc.async_accept(sock, kTuple);
    if (ec) {
      if (!TemporaryAcceptError(ec)) co_return base::Error::FromCode(ec, "accept");
      // Out of descriptors or memory: wait for connections to close rather than spin.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      impl_->log->Warn("http: accept failed; retrying", {{"err", ec.message()}, {"delay_ms", static_cast<long long>(backoff.count())}});
      asio::steady_timer t(co_await asio::this_coro::executor, backoff);
      co_await t.async_wait(kTuple);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    open_.fetch_add(1);
    auto ex = sock.get_executor();
    base::Spawn(ex, RunConnection(self, impl_.get(), &open_, std::move(sock)), "http connection");
  }
}

}  // namespace ravo::http
