#include "ravodb/session.hpp"

#include "base/async.hpp"
#include "base/format.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <functional>
#include <stop_token>
#include <variant>

namespace ravo::ravodb {

namespace {

using Wait = asio::posix::descriptor_base::wait_type;

// libpq's messages end in a newline and may span lines; errors are one line.
std::string oneLine(const char* msg) {
  std::string s;
  bool space = false;
  for (const char* p = msg != nullptr ? msg : ""; *p != '\0'; ++p) {
    bool ws = *p == ' ' || *p == '\n' || *p == '\t' || *p == '\r';
    if (ws) {
      space = !s.empty();
      continue;
    }
    if (space) s += ' ';
    space = false;
    s += *p;
  }
  return s.empty() ? "unknown libpq failure" : s;
}

// Notices are of no use to the callers; without this libpq would print them on stderr.
void ignoreNotice(void*, const char*) {}

// The result of one readiness wait (an Asio error comes back as an exception).
asio::awaitable<void> waitFor(asio::posix::stream_descriptor& sd, Wait w) {
  co_await sd.async_wait(w, asio::use_awaitable);
}

}  // namespace

void Conn::Session::close() {
  if (sd.is_open()) {
    boost::system::error_code ignored;
    sd.cancel(ignored);
    sd.release();
  }
  if (pg != nullptr) {
    PQfinish(pg);
    pg = nullptr;
  }
}

std::string Conn::Session::parameter(const char* name) const {
  if (pg == nullptr) return {};
  const char* v = PQparameterStatus(pg, name);
  return v != nullptr ? v : "";
}

void Conn::Session::drainNotifies() {
  while (PGnotify* n = PQnotifies(pg)) {
    ++notifies;
    PQfreemem(n);
  }
}

namespace {

// Ends the session's socket waits when the caller's context ends: a timer at the deadline
// and a stop callback, each cancelling the descriptor from the waiting coroutine's executor
// (the socket is never touched from another strand). Cheaper than racing every wait with
// awaitable operators, which spawn a coroutine per branch: this is on every statement.
class ContextWatch {
 public:
  ContextWatch(const base::Ctx& ctx, const asio::any_io_executor& ex, const std::shared_ptr<Conn::Session>& s)
      : st_(std::make_shared<State>()) {
    std::weak_ptr<Conn::Session> weak = s;
    if (ctx.HasDeadline()) {
      timer_.emplace(ex, ctx.Deadline());
      timer_->async_wait([st = st_, weak](boost::system::error_code ec) {
        if (ec || !st->active) return;
        st->expired = true;
        if (auto sess = weak.lock()) sess->cancelWaits();
      });
    }
    auto token = ctx.Token();
    if (token.stop_possible()) {
      onStop_.emplace(token, std::function<void()>([st = st_, weak, ex] {
                        asio::post(ex, [st, weak] {
                          if (!st->active) return;
                          st->cancelled = true;
                          if (auto sess = weak.lock()) sess->cancelWaits();
                        });
                      }));
    }
  }
  ~ContextWatch() {
    st_->active = false;
    if (timer_) timer_->cancel();
  }
  ContextWatch(const ContextWatch&) = delete;
  ContextWatch& operator=(const ContextWatch&) = delete;

  // The context's error once the watch has fired.
  std::optional<base::Error> ended() const {
    if (st_->cancelled) return base::ErrCanceled;
    if (st_->expired) return base::ErrDeadlineExceeded;
    return std::nullopt;
  }

 private:
  struct State {
    bool active = true;
    bool expired = false;
    bool cancelled = false;
  };
  std::shared_ptr<State> st_;
  std::optional<asio::steady_timer> timer_;
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

}  // namespace

void Conn::Session::cancelWaits() {
  boost::system::error_code ignored;
  if (sd.is_open()) sd.cancel(ignored);
}

asio::awaitable<base::Result<std::vector<ResultPtr>>> Conn::Session::exchange(const base::Ctx& ctx, std::string text) {
  using namespace asio::experimental::awaitable_operators;
  if (!alive()) co_return base::Error("ravodb: session is closed");
  if (auto e = ctx.Err()) co_return *e;  // nothing sent: the session is still in a known state
  auto self = shared_from_this();
  ContextWatch watch(ctx, co_await asio::this_coro::executor, self);
  // Any failure from here on leaves the protocol mid-answer: the session is over.
  auto fail = [this](base::Error e) {
    close();
    return e;
  };
  auto waitFailed = [&](const boost::system::error_code& ec) {
    if (auto e = watch.ended()) return fail(*e);
    return fail(base::Error::FromCode(ec, "ravodb: engine socket"));
  };
  if (PQsendQuery(pg, text.c_str()) == 0) co_return fail(base::Error(oneLine(PQerrorMessage(pg))));
  // Flush what did not fit in the socket buffer. While waiting to write, the engine may be
  // waiting for us to read (a notification, a notice), so both directions are watched.
  for (;;) {
    int f = PQflush(pg);
    if (f == 0) break;
    if (f < 0) co_return fail(base::Error(oneLine(PQerrorMessage(pg))));
    if (auto e = watch.ended()) co_return fail(*e);
    auto which = co_await (sd.async_wait(Wait::wait_write, asio::as_tuple(asio::use_awaitable)) ||
                           sd.async_wait(Wait::wait_read, asio::as_tuple(asio::use_awaitable)));
    auto ec = std::visit([](const auto& t) { return std::get<0>(t); }, which);
    if (ec) co_return waitFailed(ec);
    if (which.index() == 1) {
      if (PQconsumeInput(pg) == 0) co_return fail(base::Error(oneLine(PQerrorMessage(pg))));
      drainNotifies();
    }
  }
  // Every result up to the end of the answer is taken, so the session is ready for the next
  // statement whatever happened to this one.
  std::vector<ResultPtr> results;
  for (;;) {
    while (PQisBusy(pg) != 0) {
      if (auto e = watch.ended()) co_return fail(*e);
      auto [ec] = co_await sd.async_wait(Wait::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return waitFailed(ec);
      if (PQconsumeInput(pg) == 0) co_return fail(base::Error(oneLine(PQerrorMessage(pg))));
      drainNotifies();
    }
    ResultPtr r(PQgetResult(pg));
    if (!r) break;
    ExecStatusType st = PQresultStatus(r.get());
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      // Nothing here speaks COPY; the session cannot be brought back to a known state.
      co_return fail(base::Error("ravodb: unexpected COPY answer"));
    }
    results.push_back(std::move(r));
  }
  drainNotifies();
  if (PQstatus(pg) != CONNECTION_OK) {
    // The answer ended because the session did.
    co_return fail(base::Error(oneLine(PQerrorMessage(pg))));
  }
  co_return results;
}

asio::awaitable<base::Result<void>> Conn::Session::awaitNotify(const base::Ctx& ctx) {
  if (!alive()) co_return base::Error("ravodb: session is closed");
  auto self = shared_from_this();
  ContextWatch watch(ctx, co_await asio::this_coro::executor, self);
  while (notifies == 0) {
    // Waiting idle leaves the protocol in a known state: the context ending is no reason to
    // give up the session.
    if (auto e = watch.ended()) co_return *e;
    if (auto e = ctx.Err()) co_return *e;
    auto [ec] = co_await sd.async_wait(Wait::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (auto e = watch.ended()) co_return *e;
      close();
      co_return base::Error::FromCode(ec, "ravodb: engine socket");
    }
    if (PQconsumeInput(pg) == 0) {
      base::Error e(oneLine(PQerrorMessage(pg)));
      close();
      co_return e;
    }
    drainNotifies();
  }
  co_return base::Ok();
}

base::Error resultError(const PGresult* r) {
  const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (msg == nullptr) return base::Error(oneLine(PQresultErrorMessage(r)));
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  std::string s = std::string(sev != nullptr ? sev : "ERROR") + ": " + msg;
  if (code != nullptr && *code != '\0') s += std::string(" (SQLSTATE ") + code + ")";
  return base::Error(std::move(s));
}

base::Result<std::pair<std::string, std::string>> splitAddr(const std::string& addr) {
  std::string host = addr;
  std::string port = "5432";
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos) return base::Errorf("bad engine address %q", addr);
    host = addr.substr(1, close - 1);
    if (close + 1 < addr.size()) {
      if (addr[close + 1] != ':') return base::Errorf("bad engine address %q", addr);
      port = addr.substr(close + 2);
    }
  } else if (auto colon = addr.find(':'); colon != std::string::npos && addr.find(':', colon + 1) == std::string::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (host.empty() || ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535) {
    return base::Errorf("bad engine address %q", addr);
  }
  return std::make_pair(host, port);
}

namespace {

// What an operation raced by base::Await answers: a Result inside a Result would be
// ambiguous to build, so the inner one travels in a box.
// Not constructible from an Error (that is what makes the outer Result unambiguous).
template <typename T>
struct Outcome {
  Outcome(std::in_place_t, base::Result<T> v) : r(std::move(v)) {}
  base::Result<T> r;
};

// libpq's connect state machine, each step waiting for the readiness libpq asked for. The
// socket may change between steps (libpq moves on to the next address), so the descriptor
// is released before each poll and registered again after it.
asio::awaitable<Outcome<void>> pollConnect(std::shared_ptr<Conn::Session> s) {
  using Out = Outcome<void>;
  PostgresPollingStatusType want = PGRES_POLLING_WRITING;
  for (;;) {
    int fd = PQsocket(s->pg);
    if (fd < 0) co_return Out(std::in_place, base::Error(oneLine(PQerrorMessage(s->pg))));
    s->sd.assign(fd);
    co_await waitFor(s->sd, want == PGRES_POLLING_READING ? Wait::wait_read : Wait::wait_write);
    s->sd.release();
    want = PQconnectPoll(s->pg);
    if (want == PGRES_POLLING_OK) break;
    if (want == PGRES_POLLING_FAILED) co_return Out(std::in_place, base::Error(oneLine(PQerrorMessage(s->pg))));
  }
  if (PQsetnonblocking(s->pg, 1) != 0) co_return Out(std::in_place, base::Error(oneLine(PQerrorMessage(s->pg))));
  int fd = PQsocket(s->pg);
  if (fd < 0) co_return Out(std::in_place, base::Error(oneLine(PQerrorMessage(s->pg))));
  s->sd.assign(fd);
  co_return Out(std::in_place, base::Ok());
}

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<Conn::Session>>> openSession(const base::Ctx& ctx, const Config& cfg) {
  RAVO_CO_TRY_ASSIGN(auto hp, splitAddr(cfg.Addr));
  auto ex = co_await asio::this_coro::executor;

  // libpq would resolve the name itself, blocking; it gets the addresses instead (hostaddr)
  // and keeps the name for TLS.
  asio::ip::tcp::resolver resolver(ex);
  auto resolved = co_await base::Await(ctx, resolver.async_resolve(hp.first, hp.second, asio::use_awaitable));
  if (!resolved) co_return resolved.error();
  std::vector<std::string> addrs;
  for (const auto& e : *resolved) {
    auto a = e.endpoint().address().to_string();
    if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
  }
  if (addrs.empty()) co_return base::Errorf("no address for %q", hp.first);
  std::string hosts, hostaddrs, ports;
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    const char* sep = i == 0 ? "" : ",";
    hosts += sep + hp.first;
    hostaddrs += sep + addrs[i];
    ports += sep + hp.second;
  }

  // The first dbname entry carries the whole connection form (expand_dbname); the entries
  // after it override its address with the resolved one.
  std::string conninfo = cfg.url();
  const char* keys[] = {"dbname", "host", "hostaddr", "port", nullptr};
  const char* vals[] = {conninfo.c_str(), hosts.c_str(), hostaddrs.c_str(), ports.c_str(), nullptr};
  auto s = std::make_shared<Conn::Session>(ex);
  s->pg = PQconnectStartParams(keys, vals, 1);
  if (s->pg == nullptr) co_return base::Error("libpq: out of memory");
  if (PQstatus(s->pg) == CONNECTION_BAD) co_return base::Error(oneLine(PQerrorMessage(s->pg)));
  PQsetNoticeProcessor(s->pg, ignoreNotice, nullptr);

  auto r = co_await base::Await(ctx, pollConnect(s));
  if (!r) co_return r.error();
  if (!r->r) co_return r->r.error();
  co_return s;
}

}  // namespace ravo::ravodb
