// Peak memory of ravo-db (VmHWM from /proc/PID/status) under clients that do not read:
//   answers  four clients each send one large SELECT and never read the answer
//   insert   one client sends one large request of INSERT values (parse amplification)
// Usage: engine_memory_bench [ANSWER_MIB] [INSERT_MIB]   (defaults 240 and 30)
// The engine binary is found through $RAVO_BUILD_DIR (default: this build's directory).
#include "tests/support/engine_process.hpp"
#include "tests/support/pg_client.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace ravo::testsupport;

namespace {

long statusKb(int pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// Waits until the engine's resident size has not grown for two seconds (at most 60 s).
void settle(int pid) {
  long last = -1;
  int still = 0;
  for (int i = 0; i < 600 && still < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    long rss = statusKb(pid, "VmRSS");
    still = rss <= last ? still + 1 : 0;
    if (rss > last) last = rss;
  }
}

std::string hexBody(std::size_t bytes) {
  std::string s = "'\\x";
  for (std::size_t i = 0; i < bytes; ++i) s += "ab";
  return s + "'";
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("RAVO_BUILD_DIR")) ::setenv("RAVO_BUILD_DIR", RAVO_BUILD_DIR_DEFAULT, 0);
  int answerMiB = argc > 1 ? std::atoi(argv[1]) : 240;
  int insertMiB = argc > 2 ? std::atoi(argv[2]) : 30;
  EngineProcess db;
  if (auto r = db.Start(); !r) {
    std::fprintf(stderr, "start: %s\n", r.error().message().c_str());
    return 1;
  }
  {
    PgConn c(db.ConnInfo());
    c.Exec1("CREATE TABLE m (body BYTES)");
    std::string row = "INSERT INTO m (body) VALUES (" + hexBody(64 << 10) + ")";
    // Each body answers as 2 hex digits per byte.
    for (int i = 0; i < answerMiB * 8; ++i) {
      if (!c.Exec1(row).ok()) {
        std::fprintf(stderr, "fill failed\n");
        return 1;
      }
    }
  }

  if (auto r = db.Restart(); !r) return 1;
  long base = statusKb(db.pid(), "VmHWM");
  {
    std::vector<std::unique_ptr<PgConn>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<PgConn>(db.ConnInfo()));
      PQsendQuery(clients.back()->raw(), "SELECT body FROM m");
    }
    settle(db.pid());
    std::printf("answers: 4 non-reading clients, SELECT answering %d MiB each: peak RSS %ld MB (idle %ld MB)\n",
                answerMiB, statusKb(db.pid(), "VmHWM") / 1024, base / 1024);
    // The engine must go on serving others meanwhile, and the stalled answers must be whole
    // once their clients read.
    PgConn other(db.ConnInfo());
    auto shown = other.Exec1("SHOW TABLES");
    std::printf("answers: a fifth client meanwhile: SHOW TABLES %s\n", shown.ok() ? "answered" : shown.error.c_str());
    int whole = 0;
    for (auto& c : clients) {
      PGresult* r = PQgetResult(c->raw());
      if (r && PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == answerMiB * 8) ++whole;
      PQclear(r);
      while ((r = PQgetResult(c->raw())) != nullptr) PQclear(r);
    }
    std::printf("answers: %d of 4 stalled answers complete once read (%d rows each)\n", whole, answerMiB * 8);
  }

  if (auto r = db.Restart(); !r) return 1;
  base = statusKb(db.pid(), "VmHWM");
  {
    PgConn c(db.ConnInfo());
    c.Exec1("CREATE TABLE ins (v TEXT)");
    // Values long enough that the request stays under the per-INSERT value bound, so that it
    // is parsed and run whole.
    std::string sql = "INSERT INTO ins (v) VALUES ('xxxxxxxxxxxxxxxxxxxxxxxx')";
    while (sql.size() < static_cast<std::size_t>(insertMiB) << 20) sql += ",('xxxxxxxxxxxxxxxxxxxxxxxx')";
    auto r = c.Exec1(sql);
    settle(db.pid());
    std::printf("insert: one %d MiB request of INSERT values (%s): peak RSS %ld MB (idle %ld MB)\n", insertMiB,
                r.ok() ? r.tag.c_str() : ("refused: " + r.error).c_str(), statusKb(db.pid(), "VmHWM") / 1024,
                base / 1024);
  }
  if (auto r = db.Restart(); !r) return 1;
  base = statusKb(db.pid(), "VmHWM");
  {
    // Four clients at once, each with a request that large: the engine holds a bounded
    // number of large requests at a time, the others wait unread.
    std::string sql = "INSERT INTO ins (v) VALUES ('xxxxxxxxxxxxxxxxxxxxxxxx')";
    while (sql.size() < static_cast<std::size_t>(insertMiB) << 20) sql += ",('xxxxxxxxxxxxxxxxxxxxxxxx')";
    std::vector<std::unique_ptr<PgConn>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<PgConn>(db.ConnInfo()));
      PQsetnonblocking(clients.back()->raw(), 1);
      PQsendQuery(clients.back()->raw(), sql.c_str());
    }
    // Push all four requests out at once, then collect the answers.
    for (bool pending = true; pending;) {
      pending = false;
      for (auto& c : clients) {
        if (PQflush(c->raw()) == 1) {
          pending = true;
          PQconsumeInput(c->raw());
        }
      }
    }
    int answered = 0;
    for (auto& c : clients) {
      PQsetnonblocking(c->raw(), 0);
      bool ok = true;
      while (PGresult* r = PQgetResult(c->raw())) {
        ok = ok && PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
      }
      answered += ok;
    }
    std::printf("inserts: four clients, one %d MiB request of INSERT values each (%d of 4 committed): peak RSS %ld MB (idle %ld MB)\n",
                insertMiB, answered, statusKb(db.pid(), "VmHWM") / 1024, base / 1024);
  }
  db.Stop();
  return 0;
}
