// Console sign-in: stateless signed session cookies, the access wrappers and the sign-in,
// sign-out and "me" handlers.
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "panel/internal.hpp"
#include "store/password.hpp"
#include "store/store.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value_from.hpp>

#include <charconv>
#include <ctime>

namespace ravo::panel {

namespace {

// Every failed sign-in answers after the same pause, so timing tells an unknown user from a
// wrong password no better than the message does, and guessing is slowed.
constexpr auto kLoginFailDelay = std::chrono::milliseconds(400);

// Decodes one half of a cookie, accepting only the canonical unpadded base64url text of the
// bytes: a decoder that tolerated stray low bits would let several texts stand for one
// signature, and an altered cookie must never pass.
std::optional<std::string> decodeHalf(std::string_view text) {
  auto raw = base::Base64URLDecode(text);
  if (!raw) return std::nullopt;
  // A 32-byte signature encodes to 43 characters, which carry 258 bits for 256, so the last
  // character has two spare bits and four different texts could decode to the same bytes. Encoding
  // again and comparing leaves just one of them acceptable.
  if (base::Base64URLEncode(*raw) != text) return std::nullopt;
  return std::move(*raw);
}

// Reads the whole text as a decimal int64 after dropping one leading plus sign. An empty text, or
// a plus sign alone, gives nullopt.
std::optional<std::int64_t> parseExpiry(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops quietly at the first character that is not a digit, so "17x" yields 17 with
  // no error; the pointer test rejects it. ec covers text without digits and values beyond int64.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The result is a view into the caller's buffer and is valid only as long as that buffer.
std::string_view trimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string sign(std::string_view secret, std::string_view payload) { return base::HmacSha256(secret, payload); }

// For user "ann" and expiry 1700043200 the signed payload is "ann|1700043200". The signature
// covers these raw bytes, not their base64 text. A user name must not hold a "|", because
// cookieUser cuts at the first one.
std::string cookieValue(std::string_view secret, std::string_view user, std::int64_t expiryUnix) {
  std::string payload = std::string(user) + "|" + std::to_string(expiryUnix);
  return base::Base64URLEncode(payload) + "." + base::Base64URLEncode(sign(secret, payload));
}

std::optional<std::string> cookieUser(std::string_view secret, std::string_view value, std::int64_t now) {
  auto dot = value.find('.');
  // The base64url alphabet has no dot, so the first dot is the separator; a second one lands in
  // the signature half and fails to decode.
  if (dot == std::string_view::npos) return std::nullopt;
  auto payload = decodeHalf(value.substr(0, dot));
  auto sig = decodeHalf(value.substr(dot + 1));
  if (!payload || !sig) return std::nullopt;
  // The signature is checked before the payload is parsed, so the code below sees only text that
  // was signed with this secret. The constant-time compare keeps the duration from telling how
  // many bytes matched.
  if (!base::ConstantTimeEqual(sign(secret, *payload), *sig)) return std::nullopt;
  auto bar = payload->find('|');
  if (bar == std::string::npos) return std::nullopt;
  auto expiry = parseExpiry(std::string_view(*payload).substr(bar + 1));
  if (!expiry || *expiry < now) return std::nullopt;
  return payload->substr(0, bar);
}

// Walks the header by shrinking the view one ";" part at a time. Parts without "=" are skipped,
// and since the first "=" splits, a value may hold more of them.
std::optional<std::string> findCookie(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view part = trimSpace(header.substr(0, semi));
    // The last part has to empty the view explicitly: npos + 1 wraps to 0, so substr would return
    // the same text again and the loop would not end.
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    if (trimSpace(part.substr(0, eq)) != name) continue;
    std::string_view v = trimSpace(part.substr(eq + 1));
    // Strips one enclosing pair of quotes. The size test keeps a lone quote from counting as both
    // the opening and the closing one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return std::nullopt;
}

// 784111777 gives "Sun, 06 Nov 1994 08:49:37 GMT". strftime takes day and month names from the
// process's C locale, so the header form depends on LC_TIME having the English ones.
std::string httpDate(std::int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Expires only tells the browser when to drop the cookie; the server relies on the expiry signed
// inside the value, so callers pass the same number to both. Without Secure the browser also sends
// the cookie over plain HTTP.
std::string setCookieHeader(std::string_view value, std::int64_t expiryUnix, bool insecure) {
  std::string h = std::string(kCookieName) + "=" + std::string(value) + "; Path=/; Expires=" + httpDate(expiryUnix) +
                  "; HttpOnly";
  if (!insecure) h += "; Secure";
  h += "; SameSite=Lax";
  return h;
}

// Name and Path must match those of setCookieHeader, or the browser would keep the session cookie
// and treat this as another one.
std::string clearCookieHeader(bool insecure) {
  std::string h = std::string(kCookieName) + "=; Path=/; Max-Age=0; HttpOnly";
  if (!insecure) h += "; Secure";
  h += "; SameSite=Lax";
  return h;
}

std::int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Ctx callCtx(const http::Request& r, std::chrono::seconds limit) { return r.Context().WithTimeout(limit); }

// Proves only that the cookie is genuine and unexpired. The store is not asked, so the user may no
// longer exist.
std::optional<std::string> sessionUser(const Server& s, const http::Request& r) {
  auto c = findCookie(r.Header("Cookie"), kCookieName);
  if (!c) return std::nullopt;
  return cookieUser(s.Secret, *c, nowUnix());
}

asio::awaitable<base::Result<userScope>> scopeOf(const Server& s, const http::Request& r) {
  co_return co_await scopeOf(s, r, callCtx(r));
}

asio::awaitable<base::Result<userScope>> scopeOf(const Server& s, const http::Request& r, base::Ctx ctx) {
  auto name = sessionUser(s, r);
  if (!name) co_return base::Error("not signed in");
  auto u = co_await s.Store->UserByUsername(ctx, *name);
  if (!u) co_return u.error();
  userScope sc;
  // With all set, can() accepts any vhost, so allowed stays empty and the user's own list is not
  // consulted.
  if (u->Role == "admin" || u->All) {
    sc.all = true;
  } else {
    sc.allowed.insert(u->Vhosts.begin(), u->Vhosts.end());
  }
  co_return sc;
}

// Keeps the order of the input. A scope with neither all nor allowed vhosts yields an empty list.
std::vector<store::Topic> scopeTopics(const userScope& s, std::vector<store::Topic> topics) {
  std::vector<store::Topic> out;
  for (auto& t : topics) {
    if (s.can(t.Vhost)) out.push_back(std::move(t));
  }
  return out;
}

http::Handler requireAuth(Shared s, http::Handler h) {
  // The captures live in the closure and not in the coroutine frame, so the returned handler must
  // outlive every call it has started.
  return [s = std::move(s), h = std::move(h)](http::Request& r) -> asio::awaitable<void> {
    if (!sessionUser(*s, r)) {
      co_await writeErr(r, 401, "not signed in");
      co_return;
    }
    co_await h(r);
  };
}

http::Handler requireAdmin(Shared s, http::Handler h) {
  return [s = std::move(s), h = std::move(h)](http::Request& r) -> asio::awaitable<void> {
    auto name = sessionUser(*s, r);
    if (!name) {
      co_await writeErr(r, 401, "not signed in");
      co_return;
    }
    // The role is read on every request, so a demotion takes effect at once although the
    // cookie lives on.
    auto u = co_await s->Store->UserByUsername(callCtx(r), *name);
    // A failed lookup is refused just like a missing role, so a store error cannot let a request
    // through.
    if (!u || u->Role != "admin") {
      co_await writeErr(r, 403, "this action requires an administrator");
      co_return;
    }
    co_await h(r);
  };
}

asio::awaitable<void> login(Shared s, http::Request& r) {
  auto req = co_await readJSON(r, decodeLoginReq);
  // readJSON has already sent the 400, so nothing more may be answered here.
  if (!req) co_return;
  // Only the user name is trimmed; spaces in a password count.
  std::string username(trimSpace(req->username));
  auto hash = co_await s->Store->PasswordHash(callCtx(r), username);
  bool good = false;
  // A failed hash lookup leaves good false and so ends in the same delayed 401 as a wrong
  // password.
  if (hash) good = co_await store::checkPassword(*hash, req->password);
  if (good) {
    auto u = co_await s->Store->UserByUsername(callCtx(r), username);
    if (!u) {
      co_await writeErr(r, 502, u.error().message());
      co_return;
    }
    // The lifetime is 12 hours, or 43200 seconds: a sign-in at 1700000000 expires at 1700043200.
    std::int64_t expiry =
        nowUnix() + std::chrono::duration_cast<std::chrono::seconds>(kSessionLifetime).count();
    http::Headers h;
    // The cookie carries the name as the store returned it, not as it was typed.
    h.emplace_back("Set-Cookie", setCookieHeader(cookieValue(s->Secret, u->Username, expiry), expiry, s->InsecureCookies));
    co_await writeJSON(r, member("user", json::value_from(*u)), std::move(h));
    co_return;
  }
  // Waiting on a timer suspends only this coroutine; a sleep would hold up the thread and the
  // other requests it serves.
  asio::steady_timer pause(co_await asio::this_coro::executor, kLoginFailDelay);
  co_await pause.async_wait(asio::use_awaitable);
  co_await writeErr(r, 401, "invalid username or password");
}

// Reads no cookie, so it answers the same way with or without a session.
asio::awaitable<void> logout(Shared s, http::Request& r) {
  http::Headers h;
  h.emplace_back("Set-Cookie", clearCookieHeader(s->InsecureCookies));
  co_await writeJSON(r, member("ok", true), std::move(h));
}

asio::awaitable<void> me(Shared s, http::Request& r) {
  // Behind requireAuth, so the cookie is valid; its user may have gone since.
  auto name = sessionUser(*s, r).value_or(std::string());
  // This lookup is what notices a removed user; any failure of it, a store error included, answers
  // 401.
  auto u = co_await s->Store->UserByUsername(callCtx(r), name);
  if (!u) {
    co_await writeErr(r, 401, "session no longer valid");
    co_return;
  }
  json::object body = member("user", json::value_from(*u));
  body["version"] = s->Version;
  co_await writeJSON(r, body);
}

}  // namespace ravo::panel
