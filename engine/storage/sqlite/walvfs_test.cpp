// The gathered log writes against real files: what one connection commits, another
// connection (with its own descriptors) reads at once, in either durability, whatever the
// size of the transaction.
#include "engine/storage/sqlite/conn.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

namespace ravo::engine::storage::sqlite {
namespace {

class WalVfsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ravo-walvfs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/t.db";
    auto w = OpenConn(path_, true, false, GetParam());
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Conn>>(w));
    writer_ = std::move(std::get<std::unique_ptr<Conn>>(w));
    ASSERT_FALSE(writer_->Exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v INTEGER, b BLOB)"));
    auto r = OpenConn(path_, false, true, GetParam());
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Conn>>(r));
    reader_ = std::move(std::get<std::unique_ptr<Conn>>(r));
  }
  void TearDown() override {
    reader_.reset();
    writer_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Count, sum of v and total blob bytes, as the reader sees them.
  std::tuple<std::int64_t, std::int64_t, std::int64_t> Seen() {
    std::optional<SqlError> err;
    auto s = reader_->Prepare("SELECT count(*), coalesce(sum(v), 0), coalesce(sum(length(b)), 0) FROM t", err);
    EXPECT_TRUE(s) << (err ? err->message : "");
    if (!s || sqlite3_step(s) != SQLITE_ROW) {
      ADD_FAILURE() << "reader: " << sqlite3_errmsg(reader_->raw());
      return {};
    }
    return {sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2)};
  }

  std::string dir_, path_;
  std::unique_ptr<Conn> writer_, reader_;
};

// Transactions from one page to past the gathering buffer (1 MiB), through lengths that are
// multiples of the default VFS's largest single write (128 KiB).
TEST_P(WalVfsTest, EveryCommitIsReadableByAnotherConnectionAtOnce) {
  struct Case {
    int rows;
    int blob;
  };
  const Case cases[] = {{1, 10}, {1, 4000}, {32, 4096}, {31, 4096}, {40, 4096}, {300, 4096}, {5, 200000}};
  std::int64_t count = 0, sum = 0, bytes = 0;
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      ASSERT_FALSE(writer_->Exec("BEGIN IMMEDIATE"));
      std::optional<SqlError> err;
      auto ins = writer_->Prepare("INSERT INTO t (v, b) VALUES (?1, zeroblob(?2))", err);
      ASSERT_TRUE(ins);
      for (int i = 0; i < c.rows; ++i) {
        sqlite3_bind_int64(ins, 1, i);
        sqlite3_bind_int64(ins, 2, c.blob);
        ASSERT_FALSE(writer_->Step(ins));
        ++count;
        sum += i;
        bytes += c.blob;
      }
      ASSERT_FALSE(writer_->Exec("COMMIT")) << sqlite3_errmsg(writer_->raw());
      EXPECT_EQ(Seen(), std::make_tuple(count, sum, bytes)) << c.rows << " rows of " << c.blob << " bytes";
    }
  }
}

// A transaction larger than the writer's page cache writes pages to the log before its
// commit and may write some of them again; the reader sees only the committed end state.
TEST_P(WalVfsTest, SpilledAndRewrittenPagesCommitWhole) {
  ASSERT_FALSE(writer_->Exec("PRAGMA cache_size=8"));
  ASSERT_FALSE(writer_->Exec("BEGIN IMMEDIATE"));
  ASSERT_FALSE(writer_->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                             "INSERT INTO t (v, b) SELECT i, zeroblob(300) FROM n"));
  EXPECT_EQ(Seen(), std::make_tuple(0, 0, 0));
  for (int pass = 0; pass < 3; ++pass) ASSERT_FALSE(writer_->Exec("UPDATE t SET v = v + 1"));
  ASSERT_FALSE(writer_->Exec("COMMIT")) << sqlite3_errmsg(writer_->raw());
  EXPECT_EQ(Seen(), std::make_tuple(2000, 2000 * 2001 / 2 + 3 * 2000, 2000 * 300));
  // And a checkpoint copies the log into the database file intact.
  ASSERT_FALSE(writer_->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  writer_.reset();
  EXPECT_EQ(Seen(), std::make_tuple(2000, 2000 * 2001 / 2 + 3 * 2000, 2000 * 300));
}

// Readers are answered from the process's mirror of the log: it must follow the log as the
// writer starts it over after a checkpoint, cuts it down, or a checkpoint copies it into the
// database file, and a connection that reads the files with SQLite's own VFS (no mirror, no
// gathering) must find the same rows, intact.
TEST_P(WalVfsTest, ReadersFollowTheLogAcrossCheckpointsRestartsAndTruncation) {
  const char* checkpoints[] = {"PRAGMA wal_checkpoint(PASSIVE)", "PRAGMA wal_checkpoint(RESTART)",
                               "PRAGMA wal_checkpoint(TRUNCATE)", nullptr};
  std::int64_t count = 0, sum = 0, bytes = 0, v = 0;
  for (int round = 0; round < 12; ++round) {
    const int rows = 1 + (round * 37) % 90;
    const int blob = 100 + (round * 1931) % 6000;
    ASSERT_FALSE(writer_->Exec("BEGIN IMMEDIATE"));
    std::optional<SqlError> err;
    auto ins = writer_->Prepare("INSERT INTO t (v, b) VALUES (?1, randomblob(?2))", err);
    ASSERT_TRUE(ins);
    for (int i = 0; i < rows; ++i) {
      sqlite3_bind_int64(ins, 1, ++v);
      sqlite3_bind_int64(ins, 2, blob);
      ASSERT_FALSE(writer_->Step(ins));
      ++count;
      sum += v;
      bytes += blob;
    }
    ASSERT_FALSE(writer_->Exec("COMMIT")) << sqlite3_errmsg(writer_->raw());
    // Rewrites of old rows land on pages the log held in an earlier generation.
    ASSERT_FALSE(writer_->Exec("UPDATE t SET v = v + 1 WHERE k % 7 = 0"));
    sum += count / 7;
    EXPECT_EQ(Seen(), std::make_tuple(count, sum, bytes)) << "round " << round;
    if (const char* c = checkpoints[round % 4]) {
      ASSERT_FALSE(writer_->Exec(c)) << c;
    }
    EXPECT_EQ(Seen(), std::make_tuple(count, sum, bytes)) << "round " << round << " after checkpoint";
  }
  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &plain, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(plain, "SELECT count(*), sum(v), sum(length(b)) FROM t", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(std::make_tuple(sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2)),
            std::make_tuple(count, sum, bytes));
  sqlite3_finalize(s);
  ASSERT_EQ(sqlite3_prepare_v2(plain, "PRAGMA integrity_check", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "ok");
  sqlite3_finalize(s);
  sqlite3_close(plain);
}

// Readers keep pages of the database file in the process: a checkpoint that rewrites them, a
// VACUUM that moves every row and a checkpoint that cuts the file shorter must all reach the
// reader, which reads between each step.
TEST_P(WalVfsTest, ReadersSeeTheDatabaseFileAsCheckpointsRewriteAndShortenIt) {
  std::int64_t count = 0, sum = 0, bytes = 0;
  auto insert = [&](int rows, int from) {
    ASSERT_FALSE(writer_->Exec("BEGIN IMMEDIATE"));
    for (int i = 0; i < rows; ++i) {
      std::string q = "INSERT INTO t (v, b) VALUES (" + std::to_string(from + i) + ", randomblob(1500))";
      ASSERT_FALSE(writer_->Exec(q.c_str()));
      ++count;
      sum += from + i;
      bytes += 1500;
    }
    ASSERT_FALSE(writer_->Exec("COMMIT"));
  };
  insert(400, 0);
  ASSERT_FALSE(writer_->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  EXPECT_EQ(Seen(), std::make_tuple(count, sum, bytes));  // read from the database file, and kept
  ASSERT_FALSE(writer_->Exec("UPDATE t SET v = v * 2"));
  sum *= 2;
  ASSERT_FALSE(writer_->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  EXPECT_EQ(Seen(), std::make_tuple(count, sum, bytes)) << "after the rewrite";
  std::optional<SqlError> err;
  auto gone = writer_->Prepare("SELECT coalesce(sum(v), 0), count(*) FROM t WHERE k % 3 <> 0", err);
  ASSERT_TRUE(gone);
  ASSERT_EQ(sqlite3_step(gone), SQLITE_ROW);
  sum -= sqlite3_column_int64(gone, 0);
  count -= sqlite3_column_int64(gone, 1);
  bytes = count * 1500;
  gone = Stmt();
  ASSERT_FALSE(writer_->Exec("DELETE FROM t WHERE k % 3 <> 0"));
  ASSERT_FALSE(writer_->Exec("VACUUM"));
  const auto before = std::filesystem::file_size(path_);
  ASSERT_FALSE(writer_->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  EXPECT_LT(std::filesystem::file_size(path_), before) << "the checkpoint cuts the file";
  EXPECT_EQ(Seen(), std::make_tuple(count, sum, bytes)) << "after the vacuum";
  insert(200, 10000);
  ASSERT_FALSE(writer_->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  EXPECT_EQ(Seen(), std::make_tuple(count, sum, bytes)) << "after the file grew again";
}

// Closing every connection checkpoints and deletes the log; connections opened afterwards
// start a new log of the same name and must not be answered from the old one's bytes.
TEST_P(WalVfsTest, ALogMadeAgainAfterTheLastCloseStartsAfresh) {
  std::int64_t count = 0, sum = 0;
  for (int life = 0; life < 3; ++life) {
    for (int i = 0; i < 20; ++i) {
      std::string q = "INSERT INTO t (v, b) VALUES (" + std::to_string(life * 1000 + i) + ", randomblob(3000))";
      ASSERT_FALSE(writer_->Exec(q.c_str()));
      ++count;
      sum += life * 1000 + i;
    }
    EXPECT_EQ(Seen(), std::make_tuple(count, sum, count * 3000)) << "life " << life;
    reader_.reset();
    writer_.reset();
    ASSERT_FALSE(std::filesystem::exists(path_ + "-wal")) << "the last close removes the log";
    auto w = OpenConn(path_, false, false, GetParam());
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Conn>>(w));
    writer_ = std::move(std::get<std::unique_ptr<Conn>>(w));
    auto r = OpenConn(path_, false, true, GetParam());
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Conn>>(r));
    reader_ = std::move(std::get<std::unique_ptr<Conn>>(r));
    EXPECT_EQ(Seen(), std::make_tuple(count, sum, count * 3000)) << "life " << life << " reopened";
  }
}

INSTANTIATE_TEST_SUITE_P(Durability, WalVfsTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Strict" : "Relaxed"; });

}  // namespace
}  // namespace ravo::engine::storage::sqlite
