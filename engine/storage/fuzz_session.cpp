// libFuzzer target for whole requests: parse and run any bytes against a real SQLite-backed
// engine in a temporary directory (tables of both kinds exist, so most statements get as far
// as storage). Run it with scripts/fuzz engine_storage_fuzz_session.
#include "engine/storage/sqlite_engine.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

struct World {
  std::unique_ptr<ravo::engine::Engine> engine;
  std::unique_ptr<ravo::engine::Session> session;
  World() {
    std::string dir = (std::filesystem::temp_directory_path() / ("ravo-fuzz-session-" + std::to_string(::getpid()))).string();
    std::filesystem::remove_all(dir);
    ravo::engine::storage::SqliteOptions o;
    o.dataDir = dir;
    o.user = "fuzz";
    auto e = ravo::engine::storage::OpenSqliteEngine(o);
    if (!e) std::abort();
    engine = std::move(*e);
    auto s = engine->Connect("fuzz", nullptr);
    session = std::get<std::unique_ptr<ravo::engine::Session>>(std::move(s));
    session->Execute("ALTER DATABASE fuzz SET DURABILITY RELAXED");
    session->Execute("CREATE ROWS TABLE r (a TEXT, n INT, b BYTES, f BOOL)");
    session->Execute("CREATE TABLE q (subject TEXT, body BYTES) WITH (RETENTION 3 d, SYNC)");
    session->Execute("INSERT INTO r (a, n) VALUES ('x', 1), ('y', 2)");
    session->Execute("INSERT INTO q (subject) VALUES ('s')");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  std::string_view q(reinterpret_cast<const char*>(data), size);
  // Keep the two tables the corpus relies on, whatever the input dropped.
  auto o = w.session->Execute(q);
  if (o.error && (o.error->sqlstate.size() != 5 || o.error->message.empty())) __builtin_trap();
  w.session->Execute("CREATE ROWS TABLE r (a TEXT, n INT, b BYTES, f BOOL)");
  w.session->Execute("CREATE TABLE q (subject TEXT, body BYTES) WITH (RETENTION 3 d, SYNC)");
  return 0;
}
