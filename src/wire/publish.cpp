#include "base/format.hpp"
#include "broker/broker.hpp"
#include "broker/logic.hpp"
#include "wire/protocol.hpp"
#include "wire/wire.hpp"

#include <array>
#include <cstdio>

namespace ravo::wire {

namespace {

asio::awaitable<void> writeErr(http::Request& r, int status, std::string_view msg) {
  co_await r.Respond(status, "application/json", errBody(msg));
}

// The request's token as bearerFrom reads it, without a copy when it comes in the
// Authorization field; kept is the copy's room otherwise.
std::string_view bearerView(const http::Request& r, std::string& kept) {
  if (auto tok = bearerFromHeader(r.Header("Authorization"))) return *tok;
  kept = r.Query("token");
  return kept;
}

// jsonBody(broker::ToJSON(res)), written straight into the caller's buffer: this is every
// publish's answer.
std::string_view pubAnswer(const broker::PubResult& res, std::array<char, 64>& buf) {
  int n = std::snprintf(buf.data(), buf.size(), "{\"seq\":%lld,\"epoch\":%lld}\n", static_cast<long long>(res.Seq),
                        static_cast<long long>(res.Epoch));
  return std::string_view(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace

asio::awaitable<void> publish(std::shared_ptr<broker::Broker> br, http::Request& r) {
  std::string vhost(r.PathValue("vhost"));
  std::string topic(r.PathValue("topic"));
  // The connection keeps the digest of the token it saw last, so a keep-alive publisher's
  // token is hashed once rather than per request; the token cache is asked every time.
  std::string fromQuery;
  auto tok = bearerView(r, fromQuery);
  auto ok = br->AuthorizeCached(r.Kept<broker::BearerDigest>().Of(tok), vhost);
  if (!ok) ok = (co_await br->Authorize(std::string(tok), vhost)).second;
  if (!*ok) {
    co_await writeErr(r, 401, kUnauthorized);
    co_return;
  }
  auto body = r.ReadBufferedBody(kMaxBody);
  if (!body) body = co_await r.ReadBody(kMaxBody);
  if (!*body) {
    co_await writeErr(r, 413, base::Sprintf("body exceeds the %d KiB cap", kMaxBody / 1024));
    co_return;
  }
  broker::Msg m;
  m.Subject = std::string(r.Header("X-Subject"));
  m.Headers = std::string(r.Header("X-Murl-Headers"));
  m.IdemKey = std::string(r.Header("X-Idem-Key"));
  m.Body = std::move(**body);
  if (m.Subject.size() > kMaxSubject || m.IdemKey.size() > kMaxIdemKey || m.Headers.size() > kMaxHeaders) {
    co_await writeErr(r, 413,
                      base::Sprintf("envelope metadata too large (subject ≤%d, headers ≤%d, idem-key ≤%d bytes)",
                                    kMaxSubject, kMaxHeaders, kMaxIdemKey));
    co_return;
  }
  // Text the engine cannot store would fail every publish batched with this one.
  const std::pair<const char*, const std::string*> texts[] = {
      {"X-Subject", &m.Subject}, {"X-Murl-Headers", &m.Headers}, {"X-Idem-Key", &m.IdemKey}};
  for (const auto& [name, text] : texts) {
    if (const char* why = broker::textFieldFault(*text)) {
      co_await writeErr(r, 400, base::Sprintf("%s %s", name, why));
      co_return;
    }
  }
  if (auto c = checkHeaders(m.Headers); !c) {
    co_await writeErr(r, 400, c.error().message());
    co_return;
  }
  auto res = co_await br->Publish(r.Context(), std::move(vhost), std::move(topic), std::move(m));
  if (!res) {
    const auto& msg = res.error().message();
    bool notFound = msg.find("no topic") != std::string::npos || msg.find("no vhost") != std::string::npos;
    co_await writeErr(r, notFound ? 404 : 502, msg);
    co_return;
  }
  // A publisher's connection is served beside the topic's writer from its next request on:
  // handing a message over and being answered then wake no other thread.
  if (!r.Placed()) r.MoveTo(br->WriterHome(r.PathValue("vhost"), r.PathValue("topic")));
  std::array<char, 64> answer;
  co_await r.Reply(200, "application/json", pubAnswer(*res, answer));
}

base::Result<void> Server::Routes(http::Router& mux) const {
  // Local copies let the handlers capture these values instead of this, so they don't refer back
  // to the Server object.
  auto br = Broker;
  auto log = Log;
  RAVO_TRY(mux.Handle("POST /v1/pub/{vhost}/{topic}", [br](http::Request& r) { return publish(br, r); }));
  RAVO_TRY(mux.Handle("GET /v1/sub/{vhost}/{topic}/{sub}", [br, log](http::Request& r) { return subscribe(br, log, r); }));
  return base::Ok();
}

}  // namespace ravo::wire
