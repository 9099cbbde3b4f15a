#include "ravodb/session.hpp"

#include "base/async.hpp"
#include "base/format.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>

namespace ravo::ravodb {

namespace {

using Wait = asio::posix::descriptor_base::wait_type;

// libpq's messages end in a newline and may span lines; errors are one line.
std::string oneLine(const char* msg) {
  std::string s = msg != nullptr ? msg : "";
  std::replace(s.begin(), s.end(), '\n', ' ');
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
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

asio::awaitable<Outcome<std::vector<ResultPtr>>> Conn::Session::exchange(std::string text) {
  using Out = Outcome<std::vector<ResultPtr>>;
  using namespace asio::experimental::awaitable_operators;
  if (!alive()) co_return Out(std::in_place, base::Error("ravodb: session is closed"));
  if (PQsendQuery(pg, text.c_str()) == 0) co_return Out(std::in_place, base::Error(oneLine(PQerrorMessage(pg))));
  // Flush what did not fit in the socket buffer. While waiting to write, the engine may be
  // waiting for us to read (a notification, a notice), so both directions are watched.
  for (;;) {
    int f = PQflush(pg);
    if (f == 0) break;
    if (f < 0) co_return Out(std::in_place, base::Error(oneLine(PQerrorMessage(pg))));
    auto which = co_await (waitFor(sd, Wait::wait_write) || waitFor(sd, Wait::wait_read));
    if (which.index() == 1) {
      if (PQconsumeInput(pg) == 0) co_return Out(std::in_place, base::Error(oneLine(PQerrorMessage(pg))));
      drainNotifies();
    }
  }
  // Every result up to the end of the answer is taken, so the session is ready for the next
  // statement whatever happened to this one.
  std::vector<ResultPtr> results;
  for (;;) {
    while (PQisBusy(pg) != 0) {
      co_await waitFor(sd, Wait::wait_read);
      if (PQconsumeInput(pg) == 0) co_return Out(std::in_place, base::Error(oneLine(PQerrorMessage(pg))));
      drainNotifies();
    }
    ResultPtr r(PQgetResult(pg));
    if (!r) break;
    ExecStatusType st = PQresultStatus(r.get());
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      // Nothing here speaks COPY; the session cannot be brought back to a known state.
      close();
      co_return Out(std::in_place, base::Error("ravodb: unexpected COPY answer"));
    }
    results.push_back(std::move(r));
  }
  drainNotifies();
  if (PQstatus(pg) != CONNECTION_OK) {
    // The answer ended because the session did; the last result holds the reason.
    std::string why = oneLine(PQerrorMessage(pg));
    co_return Out(std::in_place, base::Error(why));
  }
  co_return Out(std::in_place, std::move(results));
}

asio::awaitable<Outcome<void>> Conn::Session::awaitNotify() {
  using Out = Outcome<void>;
  while (notifies == 0) {
    co_await waitFor(sd, Wait::wait_read);
    if (PQconsumeInput(pg) == 0) co_return Out(std::in_place, base::Error(oneLine(PQerrorMessage(pg))));
    drainNotifies();
  }
  co_return Out(std::in_place, base::Ok());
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
