// Background upkeep of a SQLite database: retention of synced tables and the purge of old
// tombstones of rows tables. Each chunk runs as a job of the writer, so that writes
// interleave with a long sweep.
#include "engine/storage/sqlite/catalog.hpp"
#include "engine/storage/sqlite/database.hpp"

#include <algorithm>

namespace ravo::engine::storage::sqlite {
namespace {

constexpr int kSweepChunk = 1000;

// Forgets tombstones deleted before cutoff; the highest revision forgotten becomes the
// table's horizon, below which a rows feed must resync.
std::optional<SqlError> PurgeTombstones(Conn& c, const TableInfo& t, std::int64_t cutoff) {
  std::optional<SqlError> err;
  std::int64_t maxRev = 0;
  {
    auto m = c.Prepare("SELECT MAX(r_rev) FROM " + Phys(t.name) + " WHERE r_deleted = 1 AND _dts < ?1", err);
    if (!m) return err;
    sqlite3_bind_int64(m, 1, cutoff);
    int rc = sqlite3_step(m);
    if (rc != SQLITE_ROW) return FromSqlite(c.raw(), rc);
    if (sqlite3_column_type(m, 0) == SQLITE_NULL) return std::nullopt;
    maxRev = sqlite3_column_int64(m, 0);
  }
  auto d = c.Prepare("DELETE FROM " + Phys(t.name) + " WHERE r_deleted = 1 AND _dts < ?1", err);
  if (!d) return err;
  sqlite3_bind_int64(d, 1, cutoff);
  if (auto e = c.Step(d)) return e;
  if (maxRev <= t.horizon) return std::nullopt;
  return Catalog(c).SaveHorizon(t.name, maxRev);
}

// Removes one chunk of the longest prefix (in arrival order) of rows older than the
// retention; more tells whether a full chunk went.
std::optional<SqlError> ExpireChunk(Conn& c, const TableInfo& t, std::int64_t nowMs, bool& more) {
  std::int64_t cutoff = nowMs - t.retention * kDayMs;
  std::optional<SqlError> err;
  std::int64_t lastPos = -1, maxSeq = t.horizon;
  int expired = 0;
  {
    auto s = c.Prepare("SELECT _pos, ts, r_seq, r_epoch FROM " + Phys(t.name) + " ORDER BY _pos LIMIT " +
                           std::to_string(kSweepChunk),
                       err);
    if (!s) return err;
    int rc;
    // Retention removes a prefix in arrival order, so the removed seqs are exactly those
    // up to the horizon and a cursor at or above it has lost nothing.
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      if (sqlite3_column_int64(s, 1) >= cutoff) break;
      ++expired;
      lastPos = sqlite3_column_int64(s, 0);
      if (sqlite3_column_type(s, 2) != SQLITE_NULL && sqlite3_column_int64(s, 3) == t.epoch && t.sync) {
        maxSeq = std::max<std::int64_t>(maxSeq, sqlite3_column_int64(s, 2));
      }
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return FromSqlite(c.raw(), rc);
  }
  if (expired == 0) return std::nullopt;
  auto d = c.Prepare("DELETE FROM " + Phys(t.name) + " WHERE _pos <= ?1", err);
  if (!d) return err;
  sqlite3_bind_int64(d, 1, lastPos);
  if (auto e = c.Step(d)) return e;
  if (maxSeq != t.horizon) {
    if (auto e = Catalog(c).SaveHorizon(t.name, maxSeq)) return e;
  }
  more = expired == kSweepChunk;
  return std::nullopt;
}

}  // namespace

void SqliteDb::SweepRetention(std::int64_t nowMs, std::int64_t tombstoneMs) {
  std::vector<std::string> tables;
  {
    std::shared_lock life(lifeMu_);
    if (dropped_.load()) return;
    Lease lease(*this);
    if (!lease.conn) return;
    std::optional<SqlError> err;
    auto s = lease.conn->Prepare("SELECT name FROM _ravo_tables WHERE kind = 'rows' OR retention > 0", err);
    if (!s) return;
    while (sqlite3_step(s) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  }
  for (const auto& table : tables) {
    for (bool more = true; more && !dropped_.load();) {
      more = false;
      Job job;
      job.fn = [&table, nowMs, tombstoneMs, &more](Conn& c) -> std::optional<SqlError> {
        auto l = Catalog(c).Load(table);
        if (std::holds_alternative<SqlError>(l)) return std::nullopt;  // dropped meanwhile
        const auto& t = std::get<TableInfo>(l);
        if (t.rows) return PurgeTombstones(c, t, nowMs - tombstoneMs);
        if (t.retention <= 0) return std::nullopt;
        return ExpireChunk(c, t, nowMs, more);
      };
      RunJob(job);
      if (job.out.error) more = false;
    }
  }
}

}  // namespace ravo::engine::storage::sqlite
