// The PostgreSQL backend next to raw PostgreSQL doing the same inserts, in the same run on the
// same throwaway server: 256-row batches of 1 KiB bodies, one transaction per batch, from a few
// concurrent clients. Also ravo-db on its SQLite backend for comparison. Prints rows/s with the
// CPU per row of ravo-db and of PostgreSQL (utime+stime from /proc/PID/stat; PostgreSQL's
// summed over the postmaster and its backends).
//
//   build/release/bench/engine_pg_bench [SECONDS_PER_CASE] [CLIENTS]
#include "engine/storage/postgres/test_server.hpp"
#include "tests/support/engine_process.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRows = 256;
constexpr int kBody = 1024;

// utime and stime of a process, and with children also cutime and cstime (its reaped
// children), in seconds; and its parent pid.
double CpuSeconds(int pid, bool children = false, int* ppid = nullptr) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 17 && in >> field; ++i) {
    if (i == 4 && ppid) *ppid = std::atoi(field.c_str());
    if (i == 14 || i == 15 || (children && (i == 16 || i == 17))) ticks += std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// PostgreSQL's CPU: the postmaster with its reaped children, and every live backend.
double PgCpuSeconds(int postmaster) {
  double sum = CpuSeconds(postmaster, true);
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    int pid = std::atoi(e.path().filename().c_str());
    int ppid = 0;
    if (pid <= 0 || pid == postmaster) continue;
    double cpu = CpuSeconds(pid, false, &ppid);
    if (ppid == postmaster) sum += cpu;
  }
  return sum;
}

// A rate and the CPU each server spent per row meanwhile (negative: not measured).
struct Figures {
  double rate = 0;
  double dbUs = -1;  // ravo-db
  double pgUs = -1;  // PostgreSQL
};

// Runs fn.Batch on `clients` threads for `secs` (fn answers rows written per call) and reads
// the CPU of ravo-db (dbPid) and of PostgreSQL (pgPostmaster) around it, before the
// clients disconnect; a pid of -1 is not measured.
template <class F>
Figures Measure(int clients, double secs, const F& fn, int dbPid, int pgPostmaster) {
  std::atomic<bool> stop{false};
  std::atomic<long long> rows{0};
  std::vector<typename F::State> states;
  for (int c = 0; c < clients; ++c) states.push_back(fn.Open(c));
  double db0 = dbPid > 0 ? CpuSeconds(dbPid) : 0, pg0 = pgPostmaster > 0 ? PgCpuSeconds(pgPostmaster) : 0;
  std::vector<std::thread> ts;
  auto t0 = std::chrono::steady_clock::now();
  for (auto& st : states) {
    ts.emplace_back([&] {
      while (!stop) {
        long long n = fn.Batch(st);
        if (n < 0) return;
        rows += n;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop = true;
  for (auto& t : ts) t.join();
  double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Figures f;
  f.rate = static_cast<double>(rows.load()) / el;
  double perRow = 1e6 / static_cast<double>(rows.load() > 0 ? rows.load() : 1);
  if (dbPid > 0) f.dbUs = (CpuSeconds(dbPid) - db0) * perRow;
  if (pgPostmaster > 0) f.pgUs = (PgCpuSeconds(pgPostmaster) - pg0) * perRow;
  for (auto& st : states) PQfinish(st.c);
  return f;
}

PGconn* Must(const std::string& info) {
  PGconn* c = PQconnectdb(info.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "connect: %s", PQerrorMessage(c));
    std::exit(1);
  }
  return c;
}

void Exec(PGconn* c, const char* q) {
  PGresult* r = PQexec(c, q);
  if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "%s: %s", q, PQerrorMessage(c));
    std::exit(1);
  }
  PQclear(r);
}

// Raw PostgreSQL: one prepared multi-row INSERT with bodies as binary parameters.
struct RawPg {
  std::string info;
  int tables = 1;
  std::string body = std::string(kBody, 'x');
  struct State {
    PGconn* c;
    std::vector<const char*> vals;
    std::vector<int> lens, fmts;
  };
  State Open(int client) const {
    State s{Must(info), {}, {}, {}};
    std::string q = "INSERT INTO raw_t" + std::to_string(client % tables) + " (entity, ts, subject, body) VALUES ";
    for (int i = 0; i < kRows; ++i) {
      q += (i ? "," : "") + std::string("(NULL, $") + std::to_string(2 * i + 1) + ", 's', $" + std::to_string(2 * i + 2) + ")";
    }
    PGresult* r = PQprepare(s.c, "ins", q.c_str(), 0, nullptr);
    PQclear(r);
    return s;
  }
  long long Batch(State& s) const {
    static thread_local std::string ts;
    ts = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
    s.vals.clear();
    s.lens.clear();
    s.fmts.clear();
    for (int i = 0; i < kRows; ++i) {
      s.vals.push_back(ts.c_str());
      s.lens.push_back(0);
      s.fmts.push_back(0);
      s.vals.push_back(body.data());
      s.lens.push_back(kBody);
      s.fmts.push_back(1);
    }
    PGresult* r = PQexecPrepared(s.c, "ins", 2 * kRows, s.vals.data(), s.lens.data(), s.fmts.data(), 0);
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok ? kRows : -1;
  }
};

// Through ravo-db: the same rows as one simple-Query INSERT with hex bodies.
struct ThroughEngine {
  std::string info;
  int tables = 1;
  std::string values;
  ThroughEngine(std::string i, int t) : info(std::move(i)), tables(t) {
    std::string hex(2 * kBody, '7');
    for (int k = 0; k < kRows; ++k) values += (k ? "," : "") + std::string("('s','\\x") + hex + "')";
  }
  struct State {
    PGconn* c;
    std::string query;
  };
  State Open(int client) const {
    return State{Must(info), "INSERT INTO q_t" + std::to_string(client % tables) + " (subject, body) VALUES " + values};
  }
  long long Batch(State& s) const {
    PGresult* r = PQexec(s.c, s.query.c_str());
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok ? kRows : -1;
  }
};

// One case through a running ravo-db on fresh tables.
Figures EngineCase(ravo::testsupport::EngineProcess& db, int clients, int tables, double secs, int pgPostmaster) {
  {
    PGconn* m = Must(db.ConnInfo());
    for (int k = 0; k < tables; ++k) {
      std::string t = "q_t" + std::to_string(k);
      if (PGresult* r = PQexec(m, ("DROP TABLE " + t).c_str())) PQclear(r);  // the last case's
      Exec(m, ("CREATE TABLE " + t + " (subject TEXT, body BYTES) WITH (RETENTION 1 d, SYNC)").c_str());
    }
    PQfinish(m);
  }
  return Measure(clients, secs, ThroughEngine(db.ConnInfo(), tables), db.pid(), pgPostmaster);
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 5;
  int clients = argc > 2 ? std::atoi(argv[2]) : 4;
  std::string why;
  auto* server = ravo::engine::storage::postgres::TestServer::Get(&why);
  if (!server) {
    std::fprintf(stderr, "engine_pg_bench: %s\n", why.c_str());
    return 1;
  }
  std::string rawInfo = server->NewDatabase();
  {
    PGconn* c = Must(rawInfo);
    for (int k = 0; k < clients; ++k) {
      std::string t = "raw_t" + std::to_string(k);
      Exec(c, ("CREATE TABLE " + t + " (_pos bigserial PRIMARY KEY, entity text, ts bigint NOT NULL, r_seq bigint, "
               "r_epoch bigint, subject text, body bytea); CREATE INDEX ON " + t + " (r_seq)")
                  .c_str());
    }
    PQfinish(c);
  }
  ravo::testsupport::EngineOptions po;
  po.pg = server->NewDatabase();
  ravo::testsupport::EngineProcess pgEngine(po);
  if (auto r = pgEngine.Start(); !r) {
    std::fprintf(stderr, "ravo-db (postgres): %s\n", pgEngine.Log().c_str());
    return 1;
  }
  ravo::testsupport::EngineProcess sqliteEngine;
  if (auto r = sqliteEngine.Start(); !r) {
    std::fprintf(stderr, "ravo-db (sqlite): %s\n", sqliteEngine.Log().c_str());
    return 1;
  }
  std::printf("256-row batches of 1 KiB, %.0f s per case, one PostgreSQL (fsync on)\n", secs);
  // One writer per table is the shape the broker makes (one topic writer per topic and
  // broker); several writers on one table is several brokers publishing to one topic, whose
  // inserts commit one after another so that seqs are committed in order.
  struct Shape {
    int clients, tables;
  };
  for (Shape sh : {Shape{1, 1}, Shape{clients, clients}, Shape{clients, 1}}) {
    std::printf("\n%d writer%s on %d table%s\n", sh.clients, sh.clients == 1 ? "" : "s", sh.tables,
                sh.tables == 1 ? "" : "s");
    const int pm = server->PostmasterPid();
    Figures raw = Measure(sh.clients, secs, RawPg{rawInfo, sh.tables}, -1, pm);
    std::printf("  %-32s %10.0f rows/s  PostgreSQL CPU %.1f us/row\n", "raw PostgreSQL (libpq, prepared)", raw.rate,
                raw.pgUs);
    Figures viaPg = EngineCase(pgEngine, sh.clients, sh.tables, secs, pm);
    std::printf("  %-32s %10.0f rows/s  %.2fx raw  ravo-db CPU %.1f us/row  PostgreSQL CPU %.1f us/row\n",
                "ravo-db, PostgreSQL backend", viaPg.rate, viaPg.rate / raw.rate, viaPg.dbUs, viaPg.pgUs);
    Figures viaSq = EngineCase(sqliteEngine, sh.clients, sh.tables, secs, -1);
    std::printf("  %-32s %10.0f rows/s  ravo-db CPU %.1f us/row\n", "ravo-db, SQLite backend", viaSq.rate, viaSq.dbUs);
  }
  pgEngine.Stop();
  return 0;
}
