// One HTTP request as a handler sees it, and the ways to answer it.
//
// A handler is a coroutine that receives the Request of its connection. It may read the body
// (with a limit of its own choosing, decided before a byte of it is read), then answer in
// exactly one of three ways: one whole response (Respond), a stream of flushed chunks
// (StartStream + WriteChunk, for server-sent events), or a WebSocket (Upgrade, which hands the
// connection over to the handler for good). A handler that answers nothing gets an empty 200.
//
// The Request lives in its connection's coroutine frame and is reused for the connection's
// next request (its strings keep their room); handlers use it only until they return and
// never from another strand.
#pragma once

#include "base/ctx.hpp"
#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravo::http {

namespace asio = boost::asio;

// A WebSocket taken over from an HTTP connection (defined in http/websocket.hpp, which is the
// only header that brings in Beast).
struct WebSocket;

// Reported by ReadBody when the body is larger than the limit; a declared Content-Length over
// the limit reports it without reading any of the body.
extern const base::Error ErrBodyTooLarge;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  int status = 200;
  Headers headers;  // "Content-Length" is set by the server
  std::string body;
};

class Request {
 public:
  // The connection's side of a request; implemented by the server.
  class Conn {
   public:
    virtual ~Conn() = default;
    virtual std::string_view Method() const = 0;
    virtual std::string_view Target() const = 0;
    // First value of a header (names are case-insensitive); empty when absent.
    virtual std::string_view Header(std::string_view name) const = 0;
    virtual bool HasHeader(std::string_view name) const = 0;
    virtual std::optional<std::uint64_t> ContentLength() const = 0;
    virtual std::string RemoteAddr() const = 0;
    virtual asio::awaitable<base::Result<std::string>> ReadBody(std::size_t limit) = 0;
    // ReadBody when the whole body is at hand (it came with the header): nullopt when it is
    // not, and then ReadBody goes on from what this took.
    virtual std::optional<base::Result<std::string>> TakeBufferedBody(std::size_t) { return std::nullopt; }
    virtual asio::awaitable<base::Result<void>> Respond(Response r) = 0;
    // Respond with one Content-Type field (none when empty); the strings are the caller's.
    virtual asio::awaitable<base::Result<void>> Reply(int status, std::string_view contentType, std::string_view body);
    virtual asio::awaitable<base::Result<void>> StartStream(int status, Headers headers) = 0;
    virtual asio::awaitable<base::Result<void>> WriteChunk(std::string_view data) = 0;
    virtual asio::awaitable<base::Result<std::unique_ptr<WebSocket>>> Upgrade(asio::any_io_executor onto) = 0;
    virtual bool Answered() const = 0;
    virtual bool Placed() const { return true; }
    virtual void MoveTo(asio::any_io_executor) {}
  };

  // rawPath and rawQuery are the target's parts before and after "?", still escaped. A path
  // with a bad escape is the server's to refuse before it builds a Request.
  Request(Conn& conn, std::string_view rawPath, std::string_view rawQuery);
  // Makes this the connection's next request, as a new Request(conn, rawPath, rawQuery).
  void Reset(Conn& conn, std::string_view rawPath, std::string_view rawQuery);

  std::string_view Method() const { return conn_->Method(); }
  // The request target as sent ("/v1/pub/a/b?token=x").
  std::string_view Target() const { return conn_->Target(); }
  // The decoded path ("/v1/pub/a/b") and the path as sent.
  const std::string& Path() const { return path_; }
  const std::string& RawPath() const { return rawPath_; }
  std::string_view Header(std::string_view name) const { return conn_->Header(name); }
  bool HasHeader(std::string_view name) const { return conn_->HasHeader(name); }
  std::optional<std::uint64_t> ContentLength() const { return conn_->ContentLength(); }
  std::string RemoteAddr() const { return conn_->RemoteAddr(); }

  // First value of a query parameter; empty when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& QueryParams() const { return query_; }

  // A "{name}" segment of the matched route pattern; empty when the pattern has none.
  std::string_view PathValue(std::string_view name) const;
  void SetPathValues(std::vector<std::pair<std::string, std::string>> v) {
    pathValues_ = std::move(v);
    nPathValues_ = pathValues_.size();
  }
  void ClearPathValues() { nPathValues_ = 0; }
  // Adds a value still escaped as sent (its escapes valid); PathValue(name) gives it decoded.
  void AddPathValue(std::string_view name, std::string_view rawValue);

  // The request's context. It carries no deadline; handlers that call out with it bound
  // their own waits.
  const base::Ctx& Context() const { return ctx_; }

  // Reads the whole body, at most limit bytes (ErrBodyTooLarge beyond). Only once.
  asio::awaitable<base::Result<std::string>> ReadBody(std::size_t limit) { return conn_->ReadBody(limit); }
  // ReadBody without a wait, for a body that came with its header (the usual small one):
  // nullopt when the body is not all there yet; then co_await ReadBody(limit).
  std::optional<base::Result<std::string>> ReadBufferedBody(std::size_t limit) {
    return conn_->TakeBufferedBody(limit);
  }
  asio::awaitable<base::Result<void>> Respond(Response r) { return conn_->Respond(std::move(r)); }
  asio::awaitable<base::Result<void>> Respond(int status, std::string contentType, std::string body);
  // Respond(status, contentType, body) without copying them: the caller keeps both alive until
  // the answer is written (co_await it at once). A content type of "" sends none.
  asio::awaitable<base::Result<void>> Reply(int status, std::string_view contentType, std::string_view body) {
    return conn_->Reply(status, contentType, body);
  }
  // Sends the status line and headers at once; the body follows in WriteChunk calls, each
  // written to the socket before it returns. The stream ends when the handler returns.
  asio::awaitable<base::Result<void>> StartStream(int status, Headers headers) {
    return conn_->StartStream(status, std::move(headers));
  }
  asio::awaitable<base::Result<void>> WriteChunk(std::string_view data) { return conn_->WriteChunk(data); }
  // Completes a WebSocket handshake (any Origin, no subprotocol, no compression). On failure
  // the client has already been answered or is gone.
  //
  // onto, when given, is an executor whose thread should serve the WebSocket from now on (that
  // of the session it feeds): the connection moves there before the handshake, on a strand of
  // its own, and the WebSocket's executor is that strand. Its hand-offs with the session then
  // stay on one thread instead of waking another for every delivery and settlement.
  asio::awaitable<base::Result<std::unique_ptr<WebSocket>>> Upgrade(asio::any_io_executor onto = {}) {
    return conn_->Upgrade(std::move(onto));
  }
  bool IsWebSocketUpgrade() const;
  bool Answered() const { return conn_->Answered(); }

  // Where the connection is served. A handler may ask, once per connection, that its later
  // requests be served on ex's thread, that of the task its requests go to (a publisher's
  // topic writer): the connection moves there once this answer is out, and their hand-offs
  // then wake no other thread. An empty ex, or one of the connection's own thread, leaves it
  // where it is. Placed() tells whether the connection was placed already.
  bool Placed() const { return conn_->Placed(); }
  void MoveTo(asio::any_io_executor ex) { conn_->MoveTo(std::move(ex)); }

  // State a handler keeps for the connection's later requests (a keep-alive client sends the
  // same credentials with each one): made on first use, it lives as long as the connection.
  // One kind at a time; asking for another kind starts that one afresh.
  template <typename T>
  T& Kept() {
    if (auto* h = dynamic_cast<KeptHolder<T>*>(kept_.get())) return h->value;
    auto h = std::make_unique<KeptHolder<T>>();
    T& v = h->value;
    kept_ = std::move(h);
    return v;
  }

 private:
  struct KeptBase {
    virtual ~KeptBase() = default;
  };
  template <typename T>
  struct KeptHolder final : KeptBase {
    T value;
  };

  Conn* conn_ = nullptr;
  std::string rawPath_;
  std::string path_;
  std::vector<std::pair<std::string, std::string>> query_;
  std::vector<std::pair<std::string, std::string>> pathValues_;  // the first nPathValues_ count
  std::size_t nPathValues_ = 0;
  base::Ctx ctx_ = base::Ctx::Background();
  std::unique_ptr<KeptBase> kept_;  // not reset between requests
};

using Handler = std::function<asio::awaitable<void>(Request&)>;

// Percent-decodes s; with plusIsSpace, '+' becomes ' ' (query strings). Fails on a bad escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace);
// PercentDecode into out (replacing its text, keeping its room); false on a bad escape.
bool PercentDecodeTo(std::string& out, std::string_view s, bool plusIsSpace);
// Whether every "%" of s starts a valid escape.
bool ValidEscapes(std::string_view s);
// A hex digit's value; -1 for any other character.
int HexVal(char c);

}  // namespace ravo::http
