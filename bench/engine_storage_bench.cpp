// Storage engine throughput: rows/s for 256-row batches of 1 KiB bodies, each batch one
// request of INSERT + SHOW SYNC FROM, with 1, 4 and 16 sessions (all on one synced table, and
// each on its own table), next to raw SQLite doing the same inserts in-process (WAL,
// synchronous=FULL, one transaction per batch) on the same disk.
//
//   engine_storage_bench [DIR] [SECONDS_PER_CASE]
// DIR defaults to a fresh directory under the current one (put it on the disk you measure).
#include "base/encoding.hpp"
#include "engine/storage/sqlite_engine.hpp"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace ravo::engine;

// Both sides commit in units of this size, so row counts grow by kBatch per finished batch and a
// batch in progress is not counted.
constexpr int kBatch = 256;
constexpr int kBody = 1024;

// Fills the body with a repeating pattern, not random data, so runs are comparable. With salt 1
// the bytes go 1, 32, 63 and so on, and at i = 9 the sum 280 wraps to 24. Zero bytes occur, so
// callers must pass the length or encode the body, not treat it as a C string.
std::string Body(int salt) {
  std::string b(kBody, '\0');
  for (int i = 0; i < kBody; ++i) b[i] = static_cast<char>((i * 31 + salt) & 0xff);
  return b;
}

// Wall-clock milliseconds for the ts column; elapsed time is taken from the steady Clock instead,
// which clock adjustments cannot move.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double RawSqlite(const std::string& dir, double seconds) {
  fs::create_directories(dir);
  std::string path = dir + "/raw.db";
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // In WAL mode synchronous=FULL syncs the log at each commit, so every batch pays for one disk
  // sync.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  // _pos aliases the rowid and is left out of the INSERT, so SQLite assigns it. The index on r_seq
  // adds a second tree to update for each row.
  sqlite3_exec(db,
               "CREATE TABLE q (_pos INTEGER PRIMARY KEY, entity TEXT, ts INTEGER NOT NULL, r_seq INTEGER, r_epoch "
               "INTEGER, subject TEXT, headers TEXT, body BLOB, idem_key TEXT) STRICT;"
               "CREATE INDEX q_seq ON q (r_seq);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO q (entity, ts, subject, headers, body, idem_key, r_seq, r_epoch) VALUES "
                     "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                     -1, &ins, nullptr);
  // Bound with SQLITE_STATIC, which makes SQLite keep the pointer without copying, so this string
  // must stay unchanged while the statement uses it.
  std::string body = Body(1);
  long long seq = 0, rows = 0;
  auto start = Clock::now();
  // The deadline is checked only between batches. The last one may run past it, which is why the
  // elapsed time is measured again after the loop.
  while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    std::int64_t ts = NowMs();
    for (int i = 0; i < kBatch; ++i) {
      sqlite3_bind_text(ins, 1, "m", 1, SQLITE_STATIC);
      sqlite3_bind_int64(ins, 2, ts);
      sqlite3_bind_text(ins, 3, "orders.eu", -1, SQLITE_STATIC);
      sqlite3_bind_text(ins, 4, "{\"k\":\"v\"}", -1, SQLITE_STATIC);
      sqlite3_bind_blob(ins, 5, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
      sqlite3_bind_text(ins, 6, "", 0, SQLITE_STATIC);
      sqlite3_bind_int64(ins, 7, ++seq);
      sqlite3_bind_int64(ins, 8, 42);
      sqlite3_step(ins);
      // A stepped statement must be reset before it can be bound and run again for the next row.
      sqlite3_reset(ins);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    rows += kBatch;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // The statement goes first, because sqlite3_close refuses to close a connection that still has
  // unfinalized statements.
  sqlite3_finalize(ins);
  sqlite3_close(db);
  return static_cast<double>(rows) / secs;
}

// Builds the whole request once, with one timestamp and one body for all rows. Hex doubles the
// body, so 256 rows of 1024 bytes carry 524,288 hex digits of text.
std::string BatchText(const std::string& table, int salt) {
  std::string hex = "'\\x" + ravo::base::HexEncode(Body(salt)) + "'";
  std::string q = "INSERT INTO " + table + " (entity, ts, subject, headers, body, idem_key) VALUES ";
  std::string ts = std::to_string(NowMs());
  for (int i = 0; i < kBatch; ++i) {
    q += (i ? ",('m'," : "('m',") + ts + ",'orders.eu','{\"k\":\"v\"}'," + hex + ",'')";
  }
  q += "; SHOW SYNC FROM " + table;
  return q;
}

// Runs one case and returns rows per second, or 0 if a request failed in any session.
double EngineCase(Engine& eng, int sessions, bool ownTables, double seconds) {
  // Numbers the calls so each case gets tables of its own, such as q_r2_0 to q_r2_3 for four
  // sessions in the second call.
  static int round = 0;
  ++round;
  std::vector<std::string> tables;
  {
    auto s = std::get<std::unique_ptr<Session>>(eng.Connect("bench", nullptr));
    for (int i = 0; i < (ownTables ? sessions : 1); ++i) {
      std::string t = "q_r" + std::to_string(round) + "_" + std::to_string(i);
      s->Execute("CREATE TABLE " + t + " (subject TEXT, headers TEXT, body BYTES, idem_key TEXT) WITH (RETENTION 3 d, SYNC)");
      tables.push_back(t);
    }
  }
  std::atomic<long long> rows{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < sessions; ++i) {
    // The index is captured by value because the loop changes it; the rest may be captured by
    // reference since the threads are joined before this function returns.
    threads.emplace_back([&, i] {
      auto s = std::get<std::unique_ptr<Session>>(eng.Connect("bench", nullptr));
      std::string q = BatchText(tables[ownTables ? i : 0], i);
      while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        ExecOutcome o = s->Execute(q);
        if (o.error) {
          std::fprintf(stderr, "bench: %s\n", o.error->message.c_str());
          failed = true;
          // Only this session stops; the others run on to the deadline, but the flag turns the
          // whole result into 0.
          return;
        }
        rows += kBatch;
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return failed ? 0 : static_cast<double>(rows.load()) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : (fs::current_path() / ("engine-storage-bench-" + std::to_string(::getpid()))).string();
  double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  fs::create_directories(dir);
  std::printf("engine storage bench: %d-row batches of %d-byte bodies, %.1f s per case, dir %s\n", kBatch, kBody,
              seconds, dir.c_str());
  // The disk is shared with whatever else runs: raw SQLite is measured before and after the
  // engine cases and the ratios use the mean.
  double raw = RawSqlite(dir, seconds);
  std::printf("raw SQLite, 1 connection:            %10.0f rows/s\n", raw);

  ravo::engine::storage::SqliteOptions o;
  o.dataDir = dir + "/engine";
  o.user = "bench";
  auto eng = ravo::engine::storage::OpenSqliteEngine(o);
  if (!eng) {
    std::fprintf(stderr, "bench: %s\n", eng.error().message().c_str());
    return 1;
  }
  std::vector<std::pair<std::string, double>> results;
  char label[96];
  // With one session, shared and own tables are the same case, so it runs once. That makes five
  // engine cases and two raw runs, about 35 s at the default 5 s each.
  for (int n : {1, 4, 16}) {
    double one = EngineCase(**eng, n, false, seconds);
    std::snprintf(label, sizeof label, "engine, %2d session(s), one table:   ", n);
    results.emplace_back(label, one);
    std::printf("%s %10.0f rows/s\n", label, one);
    if (n > 1) {
      double own = EngineCase(**eng, n, true, seconds);
      std::snprintf(label, sizeof label, "engine, %2d sessions, own tables:    ", n);
      results.emplace_back(label, own);
      std::printf("%s %10.0f rows/s\n", label, own);
    }
  }
  // Lets go of the engine before the second raw run, so that its work does not compete for the
  // disk.
  eng->reset();
  // A separate subdirectory gives this run a new raw.db, so it starts from an empty table like the
  // first.
  double raw2 = RawSqlite(dir + "/again", seconds);
  std::printf("raw SQLite again, 1 connection:      %10.0f rows/s\n", raw2);
  // For example, raw figures of 20000 and 24000 give a mean of 22000, and an engine case at 11000
  // rows/s prints as 0.50x.
  double mean = (raw + raw2) / 2;
  std::printf("ratios to the mean raw figure %.0f rows/s:\n", mean);
  for (const auto& [l, v] : results) std::printf("%s %10.2fx\n", l.c_str(), v / mean);
  std::error_code ec;
  // Only the generated directory is removed; one named on the command line is kept. The error_code
  // overload keeps a failed removal from throwing.
  if (argc <= 1) fs::remove_all(dir, ec);
  return 0;
}
