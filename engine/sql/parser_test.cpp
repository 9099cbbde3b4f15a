/*
 * Runs request texts through Parse and compares the statement tree or the error with what is
 * expected. Nearly all checks go through two helpers: one records a test failure when the text is
 * refused, the other when it is accepted. The tests go from plain acceptance to tree contents,
 * quoting and signs, error codes with their messages, and finally the configurable bounds.
 * Literals in a tree view the request text, so the tests pass string constants or keep a built
 * string alive while they read the tree.
 */
#include "engine/sql/parser.hpp"

#include <gtest/gtest.h>

namespace ravo::engine::sql {
namespace {

// ADD_FAILURE is used because the fatal gtest macros return void and cannot stand in a function
// that returns a value. The test therefore goes on after a refusal, with an empty list.
std::vector<Statement> MustParse(std::string_view q) {
  auto r = Parse(q);
  if (auto* e = std::get_if<SqlError>(&r)) {
    ADD_FAILURE() << q << " -> " << e->sqlstate << " " << e->message;
    return {};
  }
  // Moving the variant lets std::get hand over the list itself instead of copying every statement.
  return std::get<std::vector<Statement>>(std::move(r));
}

SqlError MustFail(std::string_view q, const Limits& l = {}) {
  auto r = Parse(q, l);
  if (auto* e = std::get_if<SqlError>(&r)) return *e;
  ADD_FAILURE() << q << " parsed";
  return {};
}

// Every statement form the broker sends, exactly as it writes them.
TEST(Parser, AcceptsTheBrokersStatements) {
  // Only acceptance is checked here; the trees are looked at in the tests below. Keywords appear
  // in both cases, and the last entry ends in ";;", so empty statements after a real one have to
  // be tolerated.
  const char* ok[] = {
      "CREATE DATABASE murl_main",
      "DROP DATABASE murl_x",
      "SHOW DATABASES",
      "SHOW DURABILITY",
      "SHOW TABLES",
      "SHOW COLUMNS FROM q_orders",
      "SHOW SYNC FROM q_orders",
      "ALTER DATABASE murl_a SET DURABILITY STRICT",
      "alter database murl_a set durability relaxed",
      "CREATE ROWS TABLE r_m_settings (skey TEXT, sval TEXT)",
      "CREATE ROWS TABLE r_m_subs (vhost TEXT, topic TEXT, sub TEXT, epoch INT, cursor INT, owner TEXT, fence INT, "
      "state TEXT, created INT, filter TEXT)",
      "CREATE TABLE q_orders (subject TEXT, headers TEXT, body BYTES, idem_key TEXT) WITH (RETENTION 3 d, SYNC)",
      "ALTER TABLE q_orders SET RETENTION 30 d",
      "ALTER TABLE q_orders SET SYNC",
      "ALTER TABLE r_m_vhosts ADD COLUMN retention_days INT",
      "DROP TABLE q_orders",
      "SELECT skey, sval FROM r_m_settings",
      "SELECT rid, vhost, topic, sub, epoch, cursor, created, state, owner, fence, filter, r_rev FROM r_m_subs WHERE "
      "vhost = 'main' AND topic = 'o' AND sub = 's'",
      "SELECT entity, ts, subject, headers, body, idem_key, r_seq FROM q_o WHERE r_epoch = 4611686018427387903 AND "
      "r_seq > 0 LIMIT 500",
      "SELECT rid, a, r_deleted, r_rev FROM r_m_x WHERE r_rev > 17 LIMIT 500",
      "INSERT INTO q_o (entity, ts, subject, headers, body, idem_key) VALUES ('m',1700000000000,'a','','\\x00ff',''),"
      "('m',1700000000000,'b',NULL,'\\x','k')",
      "UPDATE r_m_subs SET cursor = 120, epoch = 3, state = 's' WHERE rid = 'a1' AND r_rev = 7 AND owner = 'b1'",
      "UPDATE r_m_vhosts SET retention_days = 5, description = 'it''s' WHERE rid = 'r'",
      "DELETE FROM r_m_users WHERE rid = 'x'",
      "LISTEN r_data",
      "INSERT INTO q (a) VALUES (1); SHOW SYNC FROM q",
      "-- leading comment\nSELECT a FROM t",
      "SELECT(a) FROM t",
      "SELECT ((a)), (b), c FROM t",
      "/* a /* nested */ comment */ SHOW TABLES;;",
  };
  for (const char* q : ok) {
    SCOPED_TRACE(q);
    // Also catches a text that is accepted but yields no statement.
    EXPECT_FALSE(MustParse(q).empty());
  }
}

TEST(Parser, BuildsTheTree) {
  // LIMIT is not part of UPDATE: the whole request is refused.
  MustFail("INSERT INTO t (a, b) VALUES ('x;y', -5), (NULL, true); UPDATE t SET a = 'q' WHERE b >= 2 AND a != 'z' LIMIT");
  // The ";" inside 'x;y' must not split the request, so two statements come out, not three.
  // Unquoted T and A are folded to lower case, while "b" is already in the form the name rule
  // wants.
  auto st = MustParse("INSERT INTO T (A, \"b\") VALUES ('x;y', -5), (NULL, true); SELECT * FROM t WHERE b <> 2 LIMIT 3");
  ASSERT_EQ(st.size(), 2u);
  const auto& ins = std::get<Insert>(st[0]);
  EXPECT_EQ(ins.table, "t");
  EXPECT_EQ(ins.columns, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(ins.rows.size(), 2u);
  EXPECT_EQ(ins.rows[0][0].str(), "x;y");
  // A number keeps its text and is only marked as a number: -5 is read back as the string "-5",
  // sign included.
  EXPECT_EQ(ins.rows[0][1].kind, Value::Kind::Number);
  EXPECT_EQ(ins.rows[0][1].str(), "-5");
  EXPECT_EQ(ins.rows[1][0].kind, Value::Kind::Null);
  EXPECT_TRUE(ins.rows[1][1].boolean);
  const auto& sel = std::get<Select>(st[1]);
  // "*" is represented by an empty column list.
  EXPECT_TRUE(sel.columns.empty());
  ASSERT_EQ(sel.where.size(), 1u);
  EXPECT_EQ(sel.where[0].op, CmpOp::Ne);
  EXPECT_EQ(*sel.limit, 3);
  // Parenthesised columns keep their names.
  auto paren = std::get<Select>(MustParse("SELECT(a), ((b)) FROM t")[0]);
  EXPECT_EQ(paren.columns, (std::vector<std::string>{"a", "b"}));

  // Covers the alternative spellings: bytea, boolean and bigint map to the same types as BYTES,
  // BOOL and INT, "days" works like "d", and the WITH options may come in either order.
  auto ct = std::get<CreateTable>(MustParse("create table q (a int, b bytea, c boolean, d bigint) with (sync, retention 2 days)")[0]);
  EXPECT_FALSE(ct.rows);
  EXPECT_TRUE(ct.sync);
  EXPECT_EQ(*ct.retentionDays, 2);
  EXPECT_EQ(ct.columns[1].type, ColType::Bytes);
  EXPECT_EQ(ct.columns[2].type, ColType::Bool);
  EXPECT_EQ(ct.columns[3].type, ColType::Int);
  // Names may begin with a digit; backslashes are plain.
  auto lit = std::get<Insert>(MustParse("INSERT INTO 2fa (c) VALUES ('a\\''b')")[0]);
  EXPECT_EQ(lit.table, "2fa");
  EXPECT_EQ(lit.rows[0][0].str(), "a\\'b");
  // A refusal would give an empty list too, but the helper would then already have failed the
  // test.
  EXPECT_TRUE(MustParse("  ;  -- nothing\n ; ").empty());
}

// String literals and quoted names as written, in one request, next to each other: each keeps
// its own content, whether it stands in the request text as it is or had quotes undone.
TEST(Parser, QuotedContentAsWritten) {
  struct Case {
    const char* written;
    const char* content;
  };
  // The outer quotes delimit and each inner pair stands for one quote, so '''' gives a single
  // quote and 'x''''y' gives two. The \x forms stay as written: the parser does not turn them into
  // bytes.
  const Case cases[] = {
      {"''", ""},
      {"''''", "'"},
      {"'a''b'", "a'b"},
      {"'''a'''", "'a'"},
      {"'x''''y'", "x''y"},
      {"'\\x00ff'", "\\x00ff"},
      {"'\\x'", "\\x"},
      {"'back\\slash'", "back\\slash"},
      {"'semi; -- /* not a comment */'", "semi; -- /* not a comment */"},
      {"'\"dq\"'", "\"dq\""},
  };
  std::string q = "INSERT INTO t VALUES (";
  for (std::size_t i = 0; i < std::size(cases); ++i) q += std::string(i ? ", " : "") + cases[i].written;
  q += "), (";
  // The second row holds the same literals in reverse, so each one gets different neighbours. The
  // index is unsigned, hence the decrement inside the condition; the first literal written is the
  // last case, which takes no comma.
  for (std::size_t i = std::size(cases); i-- > 0;) q += std::string(i + 1 < std::size(cases) ? ", " : "") + cases[i].written;
  q += ")";
  auto st = MustParse(q);
  ASSERT_EQ(st.size(), 1u);
  const auto& rows = std::get<Insert>(st[0]).rows;
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(rows[0].size(), std::size(cases));
  ASSERT_EQ(rows[1].size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].written);
    EXPECT_EQ(rows[0][i].kind, Value::Kind::String);
    EXPECT_EQ(rows[0][i].str(), cases[i].content);
    // Undoes the reversal: with ten cases, case 0 sits at position 9 of the second row.
    EXPECT_EQ(rows[1][std::size(cases) - 1 - i].str(), cases[i].content);
  }
  // A copy or a move of a literal carries its content, wherever it was held.
  std::vector<Value> copied = rows[0];
  // The content a'b appears nowhere in q as a run of characters, so it cannot be a plain view of
  // the text and must survive the copy and the move by other means.
  std::vector<Value> moved = std::move(copied);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(moved[i].str(), cases[i].content) << cases[i].written;
  // Quoted names: a doubled quote stands for one, which the name rule then refuses.
  EXPECT_EQ(std::get<ShowColumns>(MustParse("SHOW COLUMNS FROM \"q_a\"")[0]).table, "q_a");
  EXPECT_EQ(MustFail("SHOW COLUMNS FROM \"q\"\"a\"").sqlstate, "42602");
  // The last two quotes count as one escaped quote, so the name never closes. The message repeats
  // the text from the opening quote on.
  EXPECT_EQ(MustFail("SHOW COLUMNS FROM \"q\"\"").message, "unterminated quoted identifier at or near \"\"q\"\"\"");
  // Signs: written apart from the digits, or not at all.
  auto nums = std::get<Insert>(MustParse("INSERT INTO t VALUES (- 5, -6, +7, 8.25, -0)")[0]).rows.at(0);
  ASSERT_EQ(nums.size(), 5u);
  // A minus is joined to its digits even across a blank, a plus is dropped, and -0 keeps its sign
  // because the text is not converted.
  const char* want[] = {"-5", "-6", "7", "8.25", "-0"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(nums[i].kind, Value::Kind::Number);
    EXPECT_EQ(nums[i].str(), want[i]);
  }
}

TEST(Parser, RefusesWithAClearError) {
  struct Case {
    const char* q;
    const char* state;
    const char* msg;
  };
  // The state must match exactly, the message only has to contain the given part. Unquoted Bad is
  // folded and gets as far as the unknown type, whereas quoted "Bad" keeps its capital and breaks
  // the name rule. The 20-digit LIMIT does not fit in 64 bits.
  const Case cases[] = {
      {"FOO BAR", "42601", "syntax error at or near \"FOO\""},
      {"SELECT a FROM t WHERE a = 1 OR b = 2", "42601", "syntax error at or near \"OR\""},
      {"SELECT a FROM", "42601", "syntax error at end of input"},
      {"SELECT a FROM t ORDER BY a", "42601", "syntax error at or near \"ORDER\""},
      {"SELECT 'abc", "42601", "unterminated quoted string"},
      {"SELECT a FROM t /* open", "42601", "unterminated /* comment"},
      {"SELECT a FROM t WHERE a = 1.5e3", "42601", "syntax error at or near \"1.5e3\""},
      {"SELECT a FROM t LIMIT -1", "2201W", "LIMIT"},
      {"SELECT a FROM t LIMIT 99999999999999999999", "22003", "out of range"},
      {"CREATE TABLE Bad (x FLOAT)", "42704", "type \"FLOAT\" does not exist"},
      {"CREATE TABLE \"Bad\" (x TEXT)", "42602", "invalid name"},
      {"CREATE TABLE _x (x TEXT)", "42602", "invalid name"},
      {"CREATE ROWS TABLE x (a TEXT) WITH (SYNC)", "42601", "WITH"},
      {"CREATE TABLE x (a TEXT) WITH (SYNC, SYNC)", "42601", "SYNC"},
      {"SELECT select FROM t", "42601", "\"select\""},
      {"SELECT (a FROM t", "42601", "\"FROM\""},
      {"SELECT (a, b) FROM t", "42601", "\",\""},
      {"SELECT (a)) FROM t", "42601", "\")\""},
      {"SELECT (*) FROM t", "42601", "\"*\""},
      {"SELECT a FROM t; BOGUS", "42601", "\"BOGUS\""},
      {"SELECT a FROM t\x01", "42601", "0x01"},
      {"SELECT a FROM t WHERE a = \xc3\xa9", "42601", "\"\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    SqlError e = MustFail(c.q);
    EXPECT_EQ(e.sqlstate, c.state);
    EXPECT_NE(e.message.find(c.msg), std::string::npos) << e.message;
  }
  std::string longName(129, 'a');
  EXPECT_EQ(MustFail("SHOW SYNC FROM " + longName).sqlstate, "42602");
  // The longest permitted name, one character shorter than the refused one above.
  EXPECT_FALSE(MustParse("SHOW SYNC FROM " + std::string(128, 'a')).empty());
}

TEST(Parser, Limits) {
  Limits l;
  l.maxQueryBytes = 100;
  EXPECT_EQ(MustFail(std::string(101, ' '), l).sqlstate, "54000");
  // Back to the defaults before each check, so that only one bound is lowered at a time and the
  // 54000 can come from no other.
  l = Limits{};
  l.maxStatements = 3;
  EXPECT_EQ(MustFail("SHOW TABLES; SHOW TABLES; SHOW TABLES; SHOW TABLES", l).sqlstate, "54000");
  l = Limits{};
  l.maxInsertValues = 4;
  // One value per row, so the bound of 4 is only passed if cells are counted across all rows.
  EXPECT_EQ(MustFail("INSERT INTO t (a) VALUES (1),(2),(3),(4),(5)", l).sqlstate, "54000");
  l = Limits{};
  l.maxListItems = 2;
  EXPECT_EQ(MustFail("SELECT a, b, c FROM t", l).sqlstate, "54000");
  // Deeply nested comments and long runs of parentheses cost no stack.
  std::string nest;
  // 200000 levels make 800000 bytes, well below the default size bound. Each opening needs its own
  // closing, or SHOW TABLES would still be inside the comment.
  for (int i = 0; i < 200000; ++i) nest += "/*";
  for (int i = 0; i < 200000; ++i) nest += "*/";
  EXPECT_TRUE(MustParse(nest + "SHOW TABLES").size() == 1);
  EXPECT_EQ(MustFail("INSERT INTO t (a) VALUES " + std::string(100000, '(')).sqlstate, "42601");
}

}  // namespace
}  // namespace ravo::engine::sql
