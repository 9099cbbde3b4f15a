// ravo-db: the storage engine's server process.
#include "base/async.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "engine/app/options.hpp"
#include "engine/pgwire/server.hpp"
#include "engine/storage/postgres_engine.hpp"
#include "engine/storage/sqlite_engine.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace ravo;
using engine::app::Options;

// The numbers rise with severity. "info" falls through to 0, as would any other text, but
// ParseOptions has already refused everything except the four known names.
int levelOf(const std::string& s) {
  if (s == "debug") return -4;
  if (s == "warn") return 4;
  if (s == "error") return 8;
  return 0;
}

// Leaves TLS 1.2 and later as the protocols on offer. The certificate is loaded before the key,
// and each failure names the file it came from.
base::Result<std::shared_ptr<asio::ssl::context>> makeTls(const Options& o) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                       asio::ssl::context::single_dh_use,
                   ec);
  ctx->use_certificate_chain_file(o.tlsCert, ec);
  if (ec) return base::Error::FromCode(ec, base::Sprintf("TLS certificate %q", o.tlsCert));
  ctx->use_private_key_file(o.tlsKey, asio::ssl::context::pem, ec);
  if (ec) return base::Error::FromCode(ec, base::Sprintf("TLS key %q", o.tlsKey));
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
    return base::Errorf("TLS key %q does not match certificate %q", o.tlsKey, o.tlsCert);
  return ctx;
}

// A literal IP address is used as it stands, without a lookup. Anything else, such as
// "localhost:5432", goes through the system resolver, and only the first address found is used
// even when the name has several.
base::Result<asio::ip::tcp::endpoint> resolve(const std::string& addr) {
  RAVO_TRY_ASSIGN(auto hp, engine::app::SplitHostPort(addr));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp.first, ec);
  if (!ec) return asio::ip::tcp::endpoint(ip, hp.second);
  // The resolver needs a context to be constructed, but the blocking resolve call does not need it
  // to be run.
  asio::io_context io;
  asio::ip::tcp::resolver r(io);
  auto res = r.resolve(hp.first, std::to_string(hp.second), ec);
  if (ec || res.empty()) return base::Errorf("listen address %q: cannot resolve host", addr);
  return res.begin()->endpoint();
}

// Written whole and then renamed, so a reader never sees half a number.
base::Result<void> writePortFile(const std::string& path, unsigned port) {
  // The temporary name sits beside the target, so the rename stays within one directory and
  // replaces an older port file in one step.
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << port << "\n";
    if (!f) return base::Errorf("cannot write %q", tmp);
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return base::Errorf("cannot rename %q: %s", tmp, ec.message());
  return base::Ok();
}

// Each session is a socket: lift the soft descriptor limit to the hard one so that thousands
// of sessions fit without the operator having to remember ulimit.
void raiseDescriptorLimit() {
  rlimit rl{};
  // An unprivileged process may raise its soft limit as far as the hard one. Failure here is not
  // fatal: the server goes on with the limit it has.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

// Returns the process exit status: 2 when the password, listen address or TLS files cannot be
// used, 1 when deriving the verifier, opening storage, listening or writing the port file fails,
// and 0 after a stop by signal.
int run(const Options& o) {
  auto log = std::make_shared<base::Logger>(levelOf(o.logLevel));
  base::SetDefaultLogger(log);

  auto password = engine::app::LoadPassword(o);
  if (!password) {
    std::fprintf(stderr, "ravo-db: %s\n", password.error().message().c_str());
    return 2;
  }
  auto verifier = pgwire::NewScramVerifier(*password);
  // The verifier is all the server keeps; the password itself is not needed again.
  std::fill(password->begin(), password->end(), '\0');
  if (!verifier) {
    log->Error("scram", {{"err", verifier.error()}});
    return 1;
  }
  // Resolved before any storage is opened, so a bad address ends the start without creating a data
  // directory.
  auto ep = resolve(o.listen);
  if (!ep) {
    std::fprintf(stderr, "ravo-db: %s\n", ep.error().message().c_str());
    return 2;
  }
  pgwire::ServerConfig cfg;
  cfg.user = o.user;
  cfg.verifier = std::move(*verifier);
  // ParseOptions accepts the certificate and key only as a pair, so looking at one of them is
  // enough.
  if (!o.tlsCert.empty()) {
    auto tls = makeTls(o);
    if (!tls) {
      log->Error("tls", {{"err", tls.error()}});
      return 2;
    }
    cfg.tls = *tls;
  }

  std::shared_ptr<engine::Engine> eng;
  if (o.backend == "postgres") {
    engine::storage::PostgresOptions po;
    po.conninfo = o.pg;
    po.user = o.user;
    auto opened = engine::storage::OpenPostgresEngine(po);
    if (!opened) {
      // The connection string may hold a password: it is not logged.
      log->Error("storage", {{"backend", "postgres"}, {"err", opened.error()}});
      return 1;
    }
    eng = std::move(*opened);
  } else {
    // An existing directory is not an error here; missing parents are created too.
    std::error_code fsErr;
    std::filesystem::create_directories(o.dataDir, fsErr);
    if (fsErr) {
      log->Error("data directory", {{"dir", o.dataDir}, {"err", fsErr.message()}});
      return 1;
    }
    engine::storage::SqliteOptions so;
    so.dataDir = o.dataDir;
    so.user = o.user;
    auto opened = engine::storage::OpenSqliteEngine(so);
    if (!opened) {
      log->Error("storage", {{"dir", o.dataDir}, {"err", opened.error()}});
      return 1;
    }
    eng = std::move(*opened);
  }
  raiseDescriptorLimit();

  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. Without
  // --workers, one core gives max(4, 2) = 4 threads and eight cores give 16.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  asio::thread_pool pool(o.workers != 0 ? o.workers : std::max(4u, 2 * cores));
  base::Runtime rt(o.ioThreads);
  // Declared after the pool and the runtime it uses, so on an early return it is destroyed before
  // them.
  pgwire::Server server(rt.Context(), pool, eng, std::move(cfg), log);
  // With port 0 the system picks the port, so the log line and the port file below take it from
  // bound, not from ep.
  auto bound = server.Listen(*ep);
  if (!bound) {
    log->Error("listen", {{"addr", o.listen}, {"err", bound.error()}});
    return 1;
  }
  std::string addr = bound->address().is_v6() ? "[" + bound->address().to_string() + "]" : bound->address().to_string();
  addr += ":" + std::to_string(bound->port());

  std::promise<int> stopped;
  asio::signal_set signals(rt.Context(), SIGINT, SIGTERM);
  // The wait fires once, so the promise is set at most once; setting it twice would throw. The
  // signal set stays registered during the stop, so a second SIGINT does not kill the process
  // while requests drain. A cancelled wait arrives with ec set and leaves the promise alone.
  signals.async_wait([&stopped](boost::system::error_code ec, int sig) {
    if (!ec) stopped.set_value(sig);
  });
  server.Start();
  rt.Start();
  // Written only after the socket is bound and the server started, so a script may connect as soon
  // as the file appears.
  if (!o.portFile.empty()) {
    if (auto r = writePortFile(o.portFile, bound->port()); !r) {
      log->Error("port file", {{"err", r.error()}});
      return 1;
    }
  }
  log->Info("ravo-db listening", {{"addr", addr},
                                  {"version", pgwire::kEngineVersion},
                                  {"data", o.dataDir},
                                  {"user", o.user},
                                  {"tls", !o.tlsCert.empty()}});

  // The main thread sleeps here for the server's whole working life; the handler on the runtime's
  // side wakes it.
  int sig = stopped.get_future().get();
  log->Info("ravo-db stopping", {{"signal", sig}});
  // Requests in flight may have committed: let them be answered (a writer that sees the
  // connection drop instead would retry a stored batch), for a bounded time.
  server.Shutdown();
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(o.stopGrace);
  // Looks every 10 ms and leaves early once the last connection is gone. The steady clock keeps
  // the grace period unaffected by changes to the system time.
  while (server.ConnectionCount() > 0 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (server.ConnectionCount() > 0) log->Warn("ravo-db closing connections still running requests", {{"count", server.ConnectionCount()}});
  // The order matters: pool tasks resume connections on the runtime's context, and closing
  // connections post work to the pool, so the pool is joined last.
  server.Stop();
  rt.Stop();
  pool.join();
  log->Info("ravo-db stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Without this, writing to a socket whose peer has gone could end the whole process; ignored,
  // the write fails with an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto o = engine::app::ParseOptions(args);
  if (!o) {
    std::fprintf(stderr, "ravo-db: %s\n%s", o.error().message().c_str(), engine::app::kUsage);
    return 2;
  }
  // Asked-for usage goes to stdout with status 0, while usage after a mistake goes to stderr with
  // status 2. Help wins when --version is given as well.
  if (o->help) {
    std::fputs(engine::app::kUsage, stdout);
    return 0;
  }
  if (o->version) {
    std::printf("ravo-db %s\n", pgwire::kEngineVersion);
    return 0;
  }
  return run(*o);
}
