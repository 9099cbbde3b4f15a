#include "engine/storage/sqlite/conn.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ravo::engine::storage::sqlite {
namespace {

std::unique_ptr<Conn> Memory() {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  auto c = std::make_unique<Conn>(db);
  EXPECT_FALSE(c->Exec("CREATE TABLE t (v INTEGER)"));
  return c;
}

// A distinct statement text for each n.
std::string Shape(int n) { return "SELECT v + " + std::to_string(n) + " FROM t"; }

// A held statement stays usable however many others are prepared meanwhile (the cache used
// to finalize every statement once it was full, including the ones callers still held).
TEST(SqliteConnTest, HeldStatementSurvivesAFullCache) {
  auto c = Memory();
  std::optional<SqlError> err;
  auto ins = c->Prepare("INSERT INTO t (v) VALUES (?1)", err);
  ASSERT_TRUE(ins);
  for (int n = 0; n < static_cast<int>(Conn::kCacheSize) * 2 + 3; ++n) {
    auto other = c->Prepare(Shape(n), err);
    ASSERT_TRUE(other) << err->message;
  }
  sqlite3_bind_int64(ins, 1, 42);
  EXPECT_FALSE(c->Step(ins));
  auto sel = c->Prepare("SELECT v FROM t", err);
  ASSERT_EQ(sqlite3_step(sel), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(sel, 0), 42);
  // Released statements are finalized by later trims: the cache stays near its bound.
  EXPECT_LE(c->cached(), Conn::kCacheSize + 1);
}

// The same text asked for twice while the first is held gives two independent statements.
TEST(SqliteConnTest, SameTextTwiceWhileHeld) {
  auto c = Memory();
  ASSERT_FALSE(c->Exec("INSERT INTO t (v) VALUES (1), (2)"));
  std::optional<SqlError> err;
  auto a = c->Prepare("SELECT v FROM t ORDER BY v", err);
  ASSERT_EQ(sqlite3_step(a), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(a, 0), 1);
  {
    auto b = c->Prepare("SELECT v FROM t ORDER BY v", err);
    ASSERT_NE(static_cast<sqlite3_stmt*>(a), static_cast<sqlite3_stmt*>(b));
    ASSERT_EQ(sqlite3_step(b), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(b, 0), 1);
  }
  ASSERT_EQ(sqlite3_step(a), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(a, 0), 2);
}

TEST(SqliteConnTest, RefusedTextGivesAnErrorAndNoStatement) {
  auto c = Memory();
  std::optional<SqlError> err;
  auto s = c->Prepare("SELECT nope FROM missing", err);
  EXPECT_FALSE(s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->sqlstate, "XX000");
}

}  // namespace
}  // namespace ravo::engine::storage::sqlite
