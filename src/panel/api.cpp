// The management routes: vhosts, topics, users, tokens and subscriptions. Each decodes a
// small record, checks access, calls one store operation and maps its error to a status by
// the words the store's message contains.
#include "broker/broker.hpp"
#include "panel/internal.hpp"
#include "store/password.hpp"
#include "store/store.hpp"

#include <boost/json/value_from.hpp>

#include <map>

namespace ravo::panel {

namespace {

using Route = asio::awaitable<void> (*)(Shared, http::Request&);

// The match is exact and case-sensitive, so "Admin" and an empty role are refused. Creating and
// updating a user both go through it, so an update must always name the role.
bool validRole(std::string_view role) { return role == "admin" || role == "member"; }

constexpr std::string_view kBadRole = "role must be \"admin\" or \"member\"";

// Strips blanks from both ends and leaves inner ones: " a b\n" becomes "a b", and a text of blanks
// only becomes empty. The result is a copy, independent of the view passed in.
std::string trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Keeps the order of the vector; an empty one gives [] and not null. T needs a conversion that
// json::value_from can find.
template <typename T>
json::array toArray(const std::vector<T>& v) {
  json::array a;
  a.reserve(v.size());
  for (const auto& x : v) a.push_back(json::value_from(x));
  return a;
}

// The common ending for operations that return no record: {"ok":true}, or the store's message with
// 409 if it contains one of the words and 400 otherwise. res is held by reference across the
// awaits, so the caller must keep it alive until this completes.
asio::awaitable<void> answer(http::Request& r, const base::Result<void>& res, conflictWords words) {
  if (!res) {
    co_await writeErr(r, statusFor(res.error().message(), words), res.error().message());
    co_return;
  }
  co_await writeJSON(r, member("ok", true));
}

// A registry change made here reaches the broker's token cache at once; a failed reload
// leaves the cache as it was.
asio::awaitable<void> reloadTokens(const Server& s, const http::Request& r) {
  // Does nothing when the panel has no broker.
  if (s.Broker) co_await s.Broker->ReloadTokens(callCtx(r, std::chrono::seconds(5)));
}

// ---- users ----

asio::awaitable<void> listUsers(Shared s, http::Request& r) {
  auto users = co_await s->Store->ListUsers(callCtx(r));
  if (!users) {
    // Listings answer 502 when the store fails, because the request holds nothing the caller could
    // correct. Changes go through statusFor, which blames the request.
    co_await writeErr(r, 502, users.error().message());
    co_return;
  }
  co_await writeJSON(r, member("users", toArray(*users)));
}

asio::awaitable<void> createUser(Shared s, http::Request& r) {
  auto req = co_await readJSON(r, decodeUserReq);
  // Nothing is written on this path; the answer to an unreadable body is left to readJSON. The
  // other handlers that take a body rely on the same rule.
  if (!req) co_return;
  std::string username = trimmed(req->username);
  // The name is tested after trimming, so one made of blanks counts as missing. The password is
  // taken exactly as sent.
  if (username.empty() || req->password.empty()) {
    co_await writeErr(r, 400, "a username and password are required");
    co_return;
  }
  if (!validRole(req->role)) {
    co_await writeErr(r, 400, kBadRole);
    co_return;
  }
  // Hashed only after the other checks, so a request that fails them costs no hashing. The store
  // is given the hash and never the password.
  auto hash = co_await store::HashPassword(req->password);
  if (!hash) {
    co_await writeErr(r, 400, hash.error().message());
    co_return;
  }
  auto res = co_await s->Store->CreateUser(callCtx(r), username, req->role, *hash, req->all_vhosts, req->vhosts);
  co_await answer(r, res, kCreateConflicts);
}

asio::awaitable<void> updateUser(Shared s, http::Request& r) {
  // The path decides which account changes; a username in the body is ignored, so this route can't
  // rename.
  std::string username(r.PathValue("username"));
  auto req = co_await readJSON(r, decodeUserReq);
  if (!req) co_return;
  if (!validRole(req->role)) {
    co_await writeErr(r, 400, kBadRole);
    co_return;
  }
  // Stays empty when the request has no password and is passed on that way. Role and vhost access
  // are written on each update, so a client must send them in full even to change only the
  // password.
  std::string hash;
  if (!req->password.empty()) {
    auto h = co_await store::HashPassword(req->password);
    if (!h) {
      co_await writeErr(r, 400, h.error().message());
      co_return;
    }
    hash = std::move(*h);
  }
  auto res = co_await s->Store->UpdateUser(callCtx(r), username, req->role, req->all_vhosts, req->vhosts, hash);
  co_await answer(r, res, kUserConflicts);
}

asio::awaitable<void> deleteUser(Shared s, http::Request& r) {
  std::string username(r.PathValue("username"));
  // Checked before the store is called, so an administrator can't delete the account behind the
  // current session.
  if (sessionUser(*s, r) == username) {
    co_await writeErr(r, 409, "you cannot delete the account you are signed in with");
    co_return;
  }
  auto res = co_await s->Store->DeleteUser(callCtx(r), username);
  co_await answer(r, res, kUserConflicts);
}

// ---- vhosts ----

asio::awaitable<void> listVhosts(Shared s, http::Request& r) {
  auto scope = co_await scopeOf(*s, r);
  if (!scope) {
    co_await writeErr(r, 401, "not signed in");
    co_return;
  }
  auto vhosts = co_await s->Store->ListVhosts(callCtx(r));
  if (!vhosts) {
    co_await writeErr(r, 502, vhosts.error().message());
    co_return;
  }
  json::array out;
  for (const auto& v : *vhosts) {
    // Vhosts outside the caller's scope are left out silently, so the list gives no hint that they
    // exist.
    if (scope->can(v.Name)) out.push_back(json::value_from(v));
  }
  co_await writeJSON(r, member("vhosts", std::move(out)));
}

// Zero and negative values become 3 days: 0 and -5 give 3, while 7 stays 7. It applies to vhosts
// only; topic handlers pass the number through unchanged.
std::int64_t vhostDays(std::int64_t d) { return d <= 0 ? 3 : d; }

asio::awaitable<void> createVhost(Shared s, http::Request& r) {
  auto req = co_await readJSON(r, decodeVhostReq);
  if (!req) co_return;
  auto v = co_await s->Store->CreateVhost(callCtx(r), trimmed(req->name), vhostDays(req->retention_days),
                                          trimmed(req->description));
  if (!v) {
    co_await writeErr(r, statusFor(v.error().message(), kCreateConflicts), v.error().message());
    co_return;
  }
  // Creation answers with the stored record, where an update answers only {"ok":true}.
  co_await writeJSON(r, member("vhost", json::value_from(*v)));
}

asio::awaitable<void> updateVhost(Shared s, http::Request& r) {
  std::string name(r.PathValue("name"));
  auto req = co_await readJSON(r, decodeVhostReq);
  if (!req) co_return;
  auto res = co_await s->Store->UpdateVhost(callCtx(r), name, vhostDays(req->retention_days), trimmed(req->description));
  // With no conflict words, every store error is answered with 400.
  co_await answer(r, res, {});
}

asio::awaitable<void> deleteVhost(Shared s, http::Request& r) {
  auto res = co_await s->Store->DeleteVhost(callCtx(r), std::string(r.PathValue("name")));
  co_await answer(r, res, kVhostDeleteConflicts);
}

// ---- topics ----

// The caller's scope for a listing filtered by ?vhost=; on refusal the 401 or 403 has been
// written.
asio::awaitable<std::optional<userScope>> listScope(const Server& s, http::Request& r) {
  auto scope = co_await scopeOf(s, r);
  if (!scope) {
    co_await writeErr(r, 401, "not signed in");
    co_return std::nullopt;
  }
  std::string vhost = r.Query("vhost");
  // Without a filter there is nothing to refuse here, so callers must still drop the rows outside
  // the returned scope, as listTopics and listSubs do.
  if (!vhost.empty() && !scope->can(vhost)) {
    co_await writeErr(r, 403, "no access to this virtual host");
    co_return std::nullopt;
  }
  co_return std::move(*scope);
}


asio::awaitable<void> listTopics(Shared s, http::Request& r) {
  auto scope = co_await listScope(*s, r);
  // listScope has already written the refusal; a second answer here would break the one response
  // per request.
  if (!scope) co_return;
  const std::string vhost = r.Query("vhost");
  auto topics = co_await s->Store->ListTopics(callCtx(r), vhost);
  if (!topics) {
    co_await writeErr(r, 502, topics.error().message());
    co_return;
  }
  // Filtered again by scope, because a request without ?vhost= asks the store for no particular
  // vhost.
  co_await writeJSON(r, member("topics", toArray(scopeTopics(*scope, std::move(*topics)))));
}

asio::awaitable<void> createTopic(Shared s, http::Request& r) {
  auto req = co_await readJSON(r, decodeTopicReq);
  if (!req) co_return;
  auto t = co_await s->Store->CreateTopic(callCtx(r), trimmed(req->vhost), trimmed(req->name), req->retention_days,
                                          trimmed(req->description));
  if (!t) {
    co_await writeErr(r, statusFor(t.error().message(), kCreateConflicts), t.error().message());
    co_return;
  }
  co_await writeJSON(r, member("topic", json::value_from(*t)));
}

asio::awaitable<void> updateTopic(Shared s, http::Request& r) {
  std::string vhost(r.PathValue("vhost")), name(r.PathValue("name"));
  auto req = co_await readJSON(r, decodeTopicReq);
  if (!req) co_return;
  auto res = co_await s->Store->UpdateTopic(callCtx(r), vhost, name, req->retention_days, trimmed(req->description));
  co_await answer(r, res, {});
}

asio::awaitable<void> deleteTopic(Shared s, http::Request& r) {
  // Own copies, because the names are needed across the awaits and again when the guard is
  // destroyed.
  std::string vhost(r.PathValue("vhost")), name(r.PathValue("name"));
  // While the deletion runs the broker refuses publishes and attaches on the topic; the
  // release comes after the answer, whatever the outcome.
  struct release {
    // Shares ownership, so the broker can't disappear before the topic is released.
    std::shared_ptr<broker::Broker> br;
    std::string vhost, name;
    // Runs when the coroutine frame lets go of its locals, so a normal return and an exception
    // both release the topic.
    ~release() {
      if (br) br->ReleaseTopic(vhost, name);
    }
  } rel{s->Broker, vhost, name};
  // Comes after the guard is in place, so nothing can leave the topic retired for good, and before
  // the deletion, so no publish slips in while the store works.
  if (s->Broker) s->Broker->RetireTopic(vhost, name);
  auto res = co_await s->Store->DeleteTopic(callCtx(r), vhost, name);
  co_await answer(r, res, kTopicDeleteConflicts);
}

// ---- tokens ----

asio::awaitable<void> listTokens(Shared s, http::Request& r) {
  auto tokens = co_await s->Store->ListTokens(callCtx(r));
  if (!tokens) {
    co_await writeErr(r, 502, tokens.error().message());
    co_return;
  }
  co_await writeJSON(r, member("tokens", toArray(*tokens)));
}

asio::awaitable<void> createToken(Shared s, http::Request& r) {
  auto req = co_await readJSON(r, decodeTokenReq);
  if (!req) co_return;
  auto t = co_await s->Store->CreateToken(callCtx(r), trimmed(req->name), req->all_vhosts, req->vhosts);
  if (!t) {
    co_await writeErr(r, statusFor(t.error().message(), kCreateConflicts), t.error().message());
    co_return;
  }
  // Awaited before the answer, so when the reload succeeds the broker already knows the token by
  // the time the client can use it.
  co_await reloadTokens(*s, r);
  // The body has two members: "token" with the text of the new token and "info" with its record.
  json::object body = member("token", json::string(t->Text));
  body["info"] = json::value_from(t->Record);
  co_await writeJSON(r, body);
}

asio::awaitable<void> deleteToken(Shared s, http::Request& r) {
  auto res = co_await s->Store->DeleteToken(callCtx(r), std::string(r.PathValue("name")));
  // Reloaded only after a successful deletion, and before the answer, so a client told "ok"
  // doesn't find the token still cached after a reload that worked.
  if (res) co_await reloadTokens(*s, r);
  co_await answer(r, res, {});
}

// ---- subscriptions ----

asio::awaitable<void> listSubs(Shared s, http::Request& r) {
  auto scope = co_await listScope(*s, r);
  if (!scope) co_return;
  const std::string vhost = r.Query("vhost");
  auto subs = co_await s->Store->ListSubs(callCtx(r), vhost);
  if (!subs) {
    co_await writeErr(r, 502, subs.error().message());
    co_return;
  }
  std::map<std::string, broker::SessionInfo> live;
  if (s->Broker) {
    for (auto& i : s->Broker->Sessions()) {
      // Built before the session is moved into the map, since the move may empty the strings it is
      // made from.
      std::string key = i.Vhost + "/" + i.Topic + "/" + i.Name;
      live.emplace(std::move(key), std::move(i));
    }
  }
  json::array out;
  for (const auto& sub : *subs) {
    if (!scope->can(sub.Vhost)) continue;
    json::object o = json::value_from(sub).as_object();
    // These values stand for a subscription with no live session: nothing attached, no lag,
    // nothing in flight.
    std::int64_t workers = 0, lag = 0, inFlight = 0, backoff = 0;
    bool gapped = false;
    if (auto it = live.find(sub.Vhost + "/" + sub.Topic + "/" + sub.Name); it != live.end()) {
      const auto& i = it->second;
      workers = i.Workers;
      // Overwrites the cursor only when a live session exists; otherwise the object keeps whatever
      // the stored record supplied.
      o["cursor"] = i.Cursor;
      lag = i.Lag;
      inFlight = i.InFlight;
      backoff = i.Backoff;
      gapped = i.Gapped;
    }
    // Depends on the workers and not on the session: a session with 0 workers is shown as
    // detached, though its lag and counts are still reported.
    o["attached"] = workers > 0;
    o["workers"] = workers;
    o["lag"] = lag;
    o["in_flight"] = inFlight;
    o["backoff"] = backoff;
    o["gapped"] = gapped;
    out.push_back(std::move(o));
  }
  co_await writeJSON(r, member("subscriptions", std::move(out)));
}

asio::awaitable<void> deleteSub(Shared s, http::Request& r) {
  std::string vhost(r.PathValue("vhost")), topic(r.PathValue("topic")), name(r.PathValue("name"));
  // Refused before the store is touched, so a subscription in use isn't removed under its worker.
  // Without a broker there is nobody to ask and the check is skipped.
  if (s->Broker && s->Broker->Attached(vhost, topic, name)) {
    co_await writeErr(r, 409, "a worker is attached — disconnect it first");
    co_return;
  }
  auto res = co_await s->Store->DeleteSub(callCtx(r), vhost, topic, name);
  co_await answer(r, res, {});
}

}  // namespace

// A case-sensitive substring search: with the word "exists", "topic exists" gives 409 and "bad
// name" gives 400. An empty list always gives 400. An empty word would match every message, so the
// lists must not contain one.
int statusFor(std::string_view msg, conflictWords words) {
  for (auto w : words) {
    if (msg.find(w) != std::string_view::npos) return 409;
  }
  return 400;
}

base::Result<void> mountManagement(const Shared& s, http::Router& mux) {
  // The outer lambda refers to s only while routes are mounted. Each handler it returns holds its
  // own copy, and the route takes Shared by value, so a running request keeps its copy in the
  // coroutine frame.
  auto bind = [&s](Route f) -> http::Handler { return [s, f](http::Request& r) { return f(s, r); }; };
  // For routes open to every signed-in user. These are the three listings that narrow their result
  // to the caller's scope themselves; a new route added here must do the same.
  auto signedIn = [&](Route f) { return requireAuth(s, bind(f)); };
  // Admin routes make no scope check of their own, so this wrapper is the only thing that
  // restricts them.
  auto admin = [&](Route f) { return requireAdmin(s, bind(f)); };
  RAVO_TRY(mux.Handle("GET /api/users", admin(listUsers)));
  RAVO_TRY(mux.Handle("POST /api/users", admin(createUser)));
  RAVO_TRY(mux.Handle("PUT /api/users/{username}", admin(updateUser)));
  RAVO_TRY(mux.Handle("DELETE /api/users/{username}", admin(deleteUser)));
  RAVO_TRY(mux.Handle("GET /api/vhosts", signedIn(listVhosts)));
  RAVO_TRY(mux.Handle("POST /api/vhosts", admin(createVhost)));
  RAVO_TRY(mux.Handle("PUT /api/vhosts/{name}", admin(updateVhost)));
  RAVO_TRY(mux.Handle("DELETE /api/vhosts/{name}", admin(deleteVhost)));
  RAVO_TRY(mux.Handle("GET /api/topics", signedIn(listTopics)));
  RAVO_TRY(mux.Handle("POST /api/topics", admin(createTopic)));
  RAVO_TRY(mux.Handle("PUT /api/topics/{vhost}/{name}", admin(updateTopic)));
  RAVO_TRY(mux.Handle("DELETE /api/topics/{vhost}/{name}", admin(deleteTopic)));
  RAVO_TRY(mux.Handle("GET /api/tokens", admin(listTokens)));
  RAVO_TRY(mux.Handle("POST /api/tokens", admin(createToken)));
  RAVO_TRY(mux.Handle("DELETE /api/tokens/{name}", admin(deleteToken)));
  RAVO_TRY(mux.Handle("GET /api/subscriptions", signedIn(listSubs)));
  RAVO_TRY(mux.Handle("DELETE /api/subscriptions/{vhost}/{topic}/{name}", admin(deleteSub)));
  return base::Ok();
}

}  // namespace ravo::panel
