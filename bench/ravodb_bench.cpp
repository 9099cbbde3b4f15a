// Round trips per second of a one-row SELECT on one connection: ravodb (non-blocking libpq on
// Asio, every wait raced against a context) next to a plain blocking libpq loop.
//
//   ravodb_bench [--n 20000] [--rounds 3]                  starts its own ravo-db
//   ravodb_bench --addr 127.0.0.1:5433 --user u --pass p --db d   uses a running engine
//
// The engine binary is found through $RAVO_BUILD_DIR (default: this build's directory).
#include "ravodb/ravodb.hpp"

#include "base/async.hpp"
#include "tests/support/engine_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace ravo;
using Clock = std::chrono::steady_clock;

constexpr const char* kQuery = "SELECT name FROM bench_one WHERE name = 'x'";

struct Options {
  ravodb::Config cfg;
  long n = 20000;
  int rounds = 3;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Wall and CPU time of one chunk of queries.
struct Spent {
  double wall = 0;
  double cpu = 0;  // this process's CPU time (the engine is another process)
  Spent& operator+=(const Spent& o) {
    wall += o.wall;
    cpu += o.cpu;
    return *this;
  }
};

double cpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The plain loop: blocking PQexec, nothing else.
bool plainChunk(PGconn* pg, long n, Spent& spent) {
  auto start = Clock::now();
  double cpu0 = cpuNow();
  for (long i = 0; i < n; ++i) {
    PGresult* r = PQexec(pg, kQuery);
    bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    PQclear(r);
    if (!ok) {
      std::fprintf(stderr, "plain libpq query: %s", PQerrorMessage(pg));
      return false;
    }
  }
  spent += Spent{seconds(Clock::now() - start), cpuNow() - cpu0};
  return true;
}

asio::awaitable<base::Result<Spent>> ravodbChunk(std::shared_ptr<ravodb::Conn> conn, long n) {
  auto start = Clock::now();
  double cpu0 = cpuNow();
  for (long i = 0; i < n; ++i) {
    auto ctx = base::Ctx::Background().WithTimeout(std::chrono::seconds(10));
    auto r = co_await conn->Query(ctx, kQuery);
    if (!r) co_return r.error();
    if (r->Rows.size() != 1) co_return base::Error("bench: expected one row");
  }
  co_return Spent{seconds(Clock::now() - start), cpuNow() - cpu0};
}

asio::awaitable<base::Result<std::shared_ptr<ravodb::Conn>>> prepare(ravodb::Config cfg) {
  auto ctx = base::Ctx::Background().WithTimeout(std::chrono::seconds(30));
  RAVO_CO_TRY_ASSIGN(auto conn, co_await ravodb::Connect(ctx, cfg));
  auto tables = co_await conn->Tables(ctx);
  if (!tables) co_return tables.error();
  if (std::find(tables->begin(), tables->end(), "bench_one") == tables->end()) {
    RAVO_CO_TRY(co_await conn->Exec(ctx, "CREATE ROWS TABLE bench_one (name TEXT)"));
    RAVO_CO_TRY(co_await conn->Exec(ctx, "INSERT INTO bench_one (name) VALUES ('x')"));
  }
  co_return conn;
}

int usage() {
  std::fprintf(stderr, "usage: ravodb_bench [--n N] [--rounds R] [--addr HOST:PORT --user U --pass P --db D]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--n") {
      o.n = std::atol(v.c_str());
    } else if (a == "--rounds") {
      o.rounds = std::atoi(v.c_str());
    } else if (a == "--addr") {
      o.cfg.Addr = v;
    } else if (a == "--user") {
      o.cfg.User = v;
    } else if (a == "--pass") {
      o.cfg.Pass = v;
    } else if (a == "--db") {
      o.cfg.DB = v;
    } else {
      return usage();
    }
  }
  if (o.n <= 0 || o.rounds <= 0) return usage();

  std::unique_ptr<testsupport::EngineProcess> engine;
  if (o.cfg.Addr.empty()) {
    setenv("RAVO_BUILD_DIR", RAVO_BUILD_DIR_DEFAULT, 0);
    engine = std::make_unique<testsupport::EngineProcess>();
    if (auto r = engine->Start(); !r) {
      std::fprintf(stderr, "start ravo-db: %s\n", r.error().message().c_str());
      return 1;
    }
    o.cfg.Addr = engine->Addr();
    o.cfg.User = engine->user();
    o.cfg.Pass = engine->password();
    o.cfg.DB = engine->user();
  }

  // One I/O thread, as the plain loop has one thread.
  base::Runtime rt(1);
  rt.Start();
  auto strand = rt.Strand();
  auto conn = asio::co_spawn(strand, prepare(o.cfg), asio::use_future).get();
  if (!conn) {
    std::fprintf(stderr, "ravodb connect: %s\n", conn.error().message().c_str());
    return 1;
  }

  PGconn* pg = PQconnectdb(o.cfg.url().c_str());
  if (PQstatus(pg) != CONNECTION_OK) {
    std::fprintf(stderr, "plain libpq connect: %s", PQerrorMessage(pg));
    return 1;
  }
  // Short chunks, alternating, so that the machine's changing load hits both alike.
  constexpr long kChunk = 250;
  for (int round = 0; round < o.rounds; ++round) {
    Spent plain, rav;
    for (long done = 0; done < o.n; done += kChunk) {
      if (!plainChunk(pg, kChunk, plain)) return 1;
      auto r = asio::co_spawn(strand, ravodbChunk(*conn, kChunk), asio::use_future).get();
      if (!r) {
        std::fprintf(stderr, "ravodb query: %s\n", r.error().message().c_str());
        return 1;
      }
      rav += *r;
    }
    double total = static_cast<double>((o.n + kChunk - 1) / kChunk * kChunk);
    std::printf("round %d of %d, %.0f one-row SELECTs each on one connection:\n", round + 1, o.rounds, total);
    std::printf("  plain blocking libpq: %8.0f round trips/s, %6.1f us client CPU per query\n", total / plain.wall,
                plain.cpu / total * 1e6);
    std::printf("  ravodb:               %8.0f round trips/s, %6.1f us client CPU per query (%.2fx the plain rate)\n",
                total / rav.wall, rav.cpu / total * 1e6, plain.wall / rav.wall);
  }
  PQfinish(pg);
  (*conn)->Close();
  return 0;
}
