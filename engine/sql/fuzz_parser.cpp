// libFuzzer target for the statement parser: any bytes must give statements or an error,
// never a crash, a hang or unbounded memory. Run it with scripts/fuzz engine_sql_fuzz_parser.
#include "engine/sql/parser.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view q(reinterpret_cast<const char*>(data), size);
  ravo::engine::sql::Limits limits;
  limits.maxQueryBytes = 1 << 20;
  auto r = ravo::engine::sql::Parse(q, limits);
  if (auto* st = std::get_if<std::vector<ravo::engine::sql::Statement>>(&r)) {
    // Touch the tree so the optimiser keeps the work.
    std::size_t n = 0;
    for (const auto& s : *st) n += ravo::engine::sql::StatementName(s).size() + (ravo::engine::sql::IsWrite(s) ? 1 : 0);
    if (n == static_cast<std::size_t>(-1)) return 1;
  } else {
    const auto& e = std::get<ravo::engine::SqlError>(r);
    if (e.sqlstate.size() != 5 || e.message.empty()) __builtin_trap();
  }
  return 0;
}
