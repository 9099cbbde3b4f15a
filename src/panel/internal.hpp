// Pieces of the console shared between its source files; not for other modules (tests
// reach the pure parts: cookies, request records, scopes, figures).
#pragma once

#include "base/ctx.hpp"
#include "base/result.hpp"
#include "http/request.hpp"
#include "panel/panel.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ravo::store {
struct Topic;
}

namespace ravo::panel {

namespace asio = boost::asio;
namespace json = boost::json;

// ---- session cookies (auth.cpp) ---------------------------------------------------------

inline constexpr std::string_view kCookieName = "rmurl_session";
inline constexpr std::chrono::hours kSessionLifetime{12};

// HMAC-SHA256 of payload under secret (32 bytes).
std::string sign(std::string_view secret, std::string_view payload);
// base64url(user "|" expiry) "." base64url(signature), both unpadded.
std::string cookieValue(std::string_view secret, std::string_view user, std::int64_t expiryUnix);
// The username a cookie value vouches for at nowUnix, or nullopt when it is malformed,
// forged or expired (a cookie stays valid during its expiry second).
std::optional<std::string> cookieUser(std::string_view secret, std::string_view value, std::int64_t nowUnix);
// The first cookie called name in a Cookie header.
std::optional<std::string> findCookie(std::string_view header, std::string_view name);
// Set-Cookie header values that issue and expire a session.
std::string setCookieHeader(std::string_view value, std::int64_t expiryUnix, bool insecure);
std::string clearCookieHeader(bool insecure);
// RFC 7231 date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string httpDate(std::int64_t unix);

// ---- scopes -----------------------------------------------------------------------------

struct userScope {
  bool all = false;
  std::set<std::string> allowed;
  bool can(const std::string& vhost) const { return all || allowed.count(vhost) > 0; }
};
std::vector<store::Topic> scopeTopics(const userScope& s, std::vector<store::Topic> topics);

// ---- JSON in and out (jsonio.cpp) -------------------------------------------------------

inline constexpr std::size_t kMaxBody = 16384;

// 200, application/json, the value and a line feed.
asio::awaitable<void> writeJSON(http::Request& r, const json::value& v, http::Headers extra = {});
// status, application/json, {"error": msg} and a line feed.
asio::awaitable<void> writeErr(http::Request& r, int status, std::string_view msg);

// The first JSON value of a body, however much follows it. Errors for an empty body or
// malformed JSON.
base::Result<json::value> firstJSONValue(std::string_view body);

struct tokenReq {
  std::string name;
  bool all_vhosts = false;
  std::vector<std::string> vhosts;
};
struct vhostReq {
  std::string name;
  std::int64_t retention_days = 0;
  std::string description;
};
struct topicReq {
  std::string vhost;
  std::string name;
  std::int64_t retention_days = 0;
  std::string description;
};
struct userReq {
  std::string username;
  std::string password;
  std::string role;
  bool all_vhosts = false;
  std::vector<std::string> vhosts;
};
struct loginReq {
  std::string username;
  std::string password;
};

// Record decoders: keys match in any letter case, absent or null keys keep the zero value,
// unknown keys are ignored, and a value of another type is an error.
base::Result<tokenReq> decodeTokenReq(const json::value& v);
base::Result<vhostReq> decodeVhostReq(const json::value& v);
base::Result<topicReq> decodeTopicReq(const json::value& v);
base::Result<userReq> decodeUserReq(const json::value& v);
base::Result<loginReq> decodeLoginReq(const json::value& v);

// The body's first JSON value (at most kMaxBody bytes read); on failure answers 400 "bad
// request" and gives nullopt.
asio::awaitable<std::optional<json::value>> readBody(http::Request& r);

// readBody, then decode into a record; any failure answers 400 "bad request".
template <typename T>
asio::awaitable<std::optional<T>> readJSON(http::Request& r, base::Result<T> (*decode)(const json::value&)) {
  auto v = co_await readBody(r);
  if (!v) co_return std::nullopt;
  auto rec = decode(*v);
  if (!rec) {
    co_await writeErr(r, 400, "bad request");
    co_return std::nullopt;
  }
  co_return std::move(*rec);
}

// ---- the console's shared state ---------------------------------------------------------

using Shared = std::shared_ptr<const Server>;

// A context for one call out of a handler: the request's, bounded.
base::Ctx callCtx(const http::Request& r, std::chrono::seconds limit = std::chrono::seconds(15));

std::int64_t nowUnix();
std::int64_t nowMillis();

// auth.cpp
std::optional<std::string> sessionUser(const Server& s, const http::Request& r);
asio::awaitable<base::Result<userScope>> scopeOf(const Server& s, const http::Request& r);
// The same with the registry lookup bounded by ctx.
asio::awaitable<base::Result<userScope>> scopeOf(const Server& s, const http::Request& r, base::Ctx ctx);
http::Handler requireAuth(Shared s, http::Handler h);
http::Handler requireAdmin(Shared s, http::Handler h);
asio::awaitable<void> login(Shared s, http::Request& r);
asio::awaitable<void> logout(Shared s, http::Request& r);
asio::awaitable<void> me(Shared s, http::Request& r);

// api.cpp: the management routes.
base::Result<void> mountManagement(const Shared& s, http::Router& mux);
// The words in a store message that make its error a conflict (409) rather than a bad
// request (400), per kind of operation.
using conflictWords = std::span<const std::string_view>;
inline constexpr std::string_view kCreateConflicts[] = {"already exists"};
inline constexpr std::string_view kUserConflicts[] = {"last admin"};
inline constexpr std::string_view kTopicDeleteConflicts[] = {"still has"};
inline constexpr std::string_view kVhostDeleteConflicts[] = {"still has", "anchor"};
int statusFor(std::string_view msg, conflictWords words);

// {key: v}. (Handlers build their objects through plain functions like this one: g++ 12
// miscompiles braced lists holding string literals inside coroutines.)
json::object member(std::string_view key, json::value v);

// overview.cpp: overview, stream, version, diag; debug.cpp: the task dump; metrics.cpp.
base::Result<void> mountOverview(const Shared& s, http::Router& mux);
base::Result<void> mountDebug(const Shared& s, http::Router& mux);
base::Result<void> mountMetrics(const Shared& s, http::Router& mux);

// ---- process figures (figures.cpp) ------------------------------------------------------

struct memFigures {
  std::uint64_t sys = 0;   // resident memory the system gave the process
  std::uint64_t heap = 0;  // bytes in live heap allocations
};
memFigures readMemory();
// Live tasks as the runtime counts them; at least 1 (the caller's own).
std::int64_t liveTasks();

// The task dump: every live task, then every thread's stack (debug.cpp).
std::string taskDump();

// Prometheus text exposition (metrics.cpp).
std::string metricsText(const Server& s);

}  // namespace ravo::panel
