// Unit tests for the parts of ravodb that need no engine: literals, cell readers, the
// identifier rule, insert building, error classification and the replay rule.
#include "ravodb/conn.hpp"
#include "ravodb/ravodb.hpp"
#include "ravodb/session.hpp"

#include "base/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <utility>
#include <limits>

namespace ravo::ravodb {
namespace {

// Each case runs through both Literal and AppendLiteral, so the two cannot drift apart. The table
// fixes three rules: NaN and the infinities become NULL; int32, int64, uint64 and float64 stand
// bare, while the narrower integers and uint32 are quoted; a double is written positionally with
// its shortest digits, so 1e21 never shows an exponent.
TEST(Literal, Forms) {
  struct Case {
    const char* name;
    Cell v;
    std::string want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"null", Null, "NULL"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"int32", std::int32_t{-7}, "-7"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"float64", 2.5, "2.5"},
      {"float64 negative fraction", -0.001, "-0.001"},
      {"float64 1e21 positional", 1e21, "1000000000000000000000"},
      {"float64 small positional", 1e-7, "0.0000001"},
      {"float64 shortest", 0.1, "0.1"},
      {"float64 NaN", nan, "NULL"},
      {"float64 +Inf", inf, "NULL"},
      {"float64 -Inf", -inf, "NULL"},
      {"float32 widened", 0.1f, "0.10000000149011612"},
      {"float32 NaN", std::numeric_limits<float>::quiet_NaN(), "NULL"},
      {"text quote doubled", std::string("it's"), "'it''s'"},
      {"text backslash plain", std::string("a\\b"), "'a\\b'"},
      {"text empty", std::string(), "''"},
      {"text quotes at both ends and in a run", std::string("'a''b'"), "'''a''''b'''"},
      {"text only a quote", std::string("'"), "''''"},
      {"text from char*", "x", "'x'"},
      {"bytes", Bytes{std::string("\x00\xff", 2)}, "'\\x00ff'"},
      {"bytes empty", Bytes{}, "'\\x'"},
      {"int16 quoted", std::int16_t{5}, "'5'"},
      {"int8 quoted", std::int8_t{-3}, "'-3'"},
      {"uint32 quoted", std::uint32_t{4000000000u}, "'4000000000'"},
      {"uint16 quoted", std::uint16_t{65535}, "'65535'"},
      {"uint8 quoted", std::uint8_t{200}, "'200'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Literal(c.v), c.want);
    // Appended in place, the same text follows what was there.
    std::string out = "x=";
    // AppendLiteral has to add to the buffer, not replace it; the "x=" prefix would vanish
    // otherwise.
    AppendLiteral(out, c.v);
    EXPECT_EQ(out, "x=" + c.want);
  }
  // Every byte value round-trips through the literal's hex and its length is 2n + 4.
  std::string all;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  auto lit = BytesLit(all);
  // The 4 is the two quotes plus the backslash and the x; 256 bytes therefore give 516 characters.
  EXPECT_EQ(lit.size(), 2 * all.size() + 4);
  // Dropping the first and last character removes the SQL quotes and leaves the \x form that
  // DecodeBytes reads from a text cell. Nothing inside needs unescaping, since hex digits contain
  // no quote.
  auto back = DecodeBytes(Cell(lit.substr(1, lit.size() - 2)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, all);
}

TEST(Literal, LitAndBytesLit) {
  // Both quotes of the input are doubled to four, and the enclosing pair makes six.
  EXPECT_EQ(Lit("''"), "''''''");
  // A line break goes into the literal raw, with no escape sequence.
  EXPECT_EQ(Lit("new\nline"), "'new\nline'");
  EXPECT_EQ(BytesLit(std::string_view("\x01\xab", 2)), "'\\x01ab'");
}

// DecodeBytes takes a Bytes cell as it is, hex-decodes text that starts with \x, and returns other
// text unchanged. Malformed hex after the prefix, a null, an integer or a bool gives no value.
TEST(Cells, DecodeBytes) {
  struct Case {
    const char* name;
    Cell v;
    // No value means the cell was refused, which differs from an empty string: a bare \x is a
    // valid answer of zero bytes.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"bytes unchanged", Bytes{std::string("\x00\x01", 2)}, std::string("\x00\x01", 2)},
      {"hex text", std::string("\\x00ff"), std::string("\x00\xff", 2)},
      {"upper-case hex", std::string("\\xABcd"), std::string("\xab\xcd")},
      {"bare prefix is empty", std::string("\\x"), std::string()},
      {"odd tail", std::string("\\xabc"), std::nullopt},
      {"non-hex tail", std::string("\\xzz"), std::nullopt},
      {"plain text", std::string("hello"), std::string("hello")},
      {"one backslash", std::string("\\"), std::string("\\")},
      {"null", Null, std::nullopt},
      {"integer", std::int64_t{5}, std::nullopt},
      {"bool", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeBytes(c.v), c.want);
  }
}

// AsInt64 has no way to report failure. What it cannot read becomes 0 and what is too large or too
// small is clamped to the int64 limits, so a caller cannot tell a stored 0 from unreadable text.
// Text must be a whole number from end to end with at most a leading sign: "4.2" and "42 " both
// give 0, while the double 4.9 is truncated to 4.
TEST(Cells, AsInt64) {
  // The limits are the clamping targets. "9223372036854775808" is one above max and comes back as
  // max, while the same digits with a minus sign are exactly min.
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    Cell v;
    std::int64_t want;
  };
  const Case cases[] = {
      {"null", Null, 0},
      {"int32", std::int32_t{-12}, -12},
      {"int64", max, max},
      {"float truncated", -4.9, -4},
      {"float positive", 4.9, 4},
      {"float NaN", std::numeric_limits<double>::quiet_NaN(), 0},
      {"float huge", 1e30, max},
      {"float huge negative", -1e30, min},
      {"text", std::string("42"), 42},
      {"text plus", std::string("+7"), 7},
      {"text minus", std::string("-7"), -7},
      {"text decimal point", std::string("4.2"), 0},
      {"text blanks", std::string(" 42"), 0},
      {"text trailing blank", std::string("42 "), 0},
      {"text empty", std::string(), 0},
      {"text sign only", std::string("-"), 0},
      {"text twenty nines", std::string("99999999999999999999"), max},
      {"text below minimum", std::string("-99999999999999999999"), min},
      {"text minimum", std::string("-9223372036854775808"), min},
      {"text one above max", std::string("9223372036854775808"), max},
      {"bytes parsed", Bytes{"17"}, 17},
      {"uint64 is not read", std::uint64_t{5}, 0},
      {"int16 is not read", std::int16_t{5}, 0},
      {"bool is not read", true, 0},
      {"float32 is not read", 2.0f, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AsInt64(c.v), c.want);
  }
}

// Apart from a true bool, just the texts "t" and "true" count, in lower case. Everything else here
// reads as false, including the integer 1 and a Bytes cell holding "t", although AsInt64 does
// parse Bytes.
TEST(Cells, AsBool) {
  struct Case {
    const char* name;
    Cell v;
    bool want;
  };
  const Case cases[] = {
      {"true", true, true},       {"false", false, false},           {"t", std::string("t"), true},
      {"true text", std::string("true"), true},  {"TRUE", std::string("TRUE"), false},
      {"f", std::string("f"), false},            {"1", std::string("1"), false},
      {"int", std::int64_t{1}, false},           {"null", Null, false},
      {"bytes t", Bytes{"t"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AsBool(c.v), c.want);
  }
}

// The cases fix the length at 1 to 128 and the alphabet at lower-case ASCII letters, digits and
// underscore. A leading digit is accepted but a leading underscore is not.
TEST(Ident, Rule) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {std::string(128, 'a'), true},
      {"9lives", true},
      {"a_b_9", true},
      {std::string(129, 'a'), false},
      {"", false},
      {"_x", false},
      {"aB", false},
      {"a-b", false},
      {"a b", false},
      {"a;drop", false},
      {"é", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ValidIdent("table", c.name);
    EXPECT_EQ(r.has_value(), c.ok);
  }
  // The first argument is the kind of name and ends up in the message, so the caller's error says
  // which sort of identifier was refused.
  auto r = ValidIdent("column", "Bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ravodb: invalid column name \"Bad\"");
}

// The steps share one builder and depend on their order: the empty check needs a builder with no
// rows, and the later texts show which Row calls took effect.
TEST(Insert, Building) {
  auto b = NewInsert("t", {"a", "b"});
  ASSERT_TRUE(b);
  // With no rows there would be nothing after VALUES, so SQL answers with an error instead of a
  // broken statement.
  auto empty = b->SQL();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "ravodb: empty insert batch");

  ASSERT_TRUE(b->Row({std::int64_t{1}, "x"}));
  // Three values against two columns must be refused before anything is stored; the 9 would
  // otherwise show up in the SQL checked below.
  auto wrong = b->Row({std::int64_t{9}, "y", "z"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "ravodb: insert row has 3 values, want 2");
  auto sql = b->SQL();
  ASSERT_TRUE(sql);
  EXPECT_EQ(*sql, "INSERT INTO t (a, b) VALUES (1,'x')");
  // SQL may be asked again and rows added afterwards; the failed row left no trace.
  ASSERT_TRUE(b->Row({std::int64_t{2}, Null}));
  EXPECT_EQ(*b->SQL(), "INSERT INTO t (a, b) VALUES (1,'x'),(2,NULL)");
  // Row was called three times, and the count covers just the two accepted rows.
  EXPECT_EQ(b->Rows(), 2u);
}

// Names go into the statement unquoted, so a bad one is refused outright rather than escaped.
// Columns are checked in order: with "b c" and "D" both bad, the message names "b c".
TEST(Insert, BadNames) {
  struct Case {
    const char* name;
    std::string table;
    std::vector<std::string> cols;
    std::string want;
  };
  const Case cases[] = {
      {"table", "T", {"a"}, "ravodb: invalid table name \"T\""},
      {"first bad column", "t", {"a", "b c", "D"}, "ravodb: invalid column name \"b c\""},
      {"injection", "t; DROP TABLE x", {"a"}, "ravodb: invalid table name \"t; DROP TABLE x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The failure comes from NewInsert itself, so no builder ever exists for a refused name.
    auto b = NewInsert(c.table, c.cols);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), c.want);
  }
}

// classify picks the class from the wording of the engine's message. Some cases match two wordings
// to fix the precedence: the r_rev message also says "already exists" yet must be ErrRowsFeed, and
// "resync in full" wins over "no such database".
TEST(Errors, Classify) {
  struct Case {
    const char* msg;
    const base::Error* want;  // nullptr: unchanged
  };
  const Case cases[] = {
      {"ERROR: cursor 5 is below the horizon, resync in full", &ErrResyncInFull},
      {"ERROR: table r_m_users has r_rev and no sync; already exists", &ErrRowsFeed},
      {"FATAL: no such database \"v1\"", &ErrNoDatabase},
      {"ERROR: table t already exists", &ErrExists},
      {"ERROR: database d already exist", &ErrExists},
      {"resync in full and no such database", &ErrResyncInFull},
      {"ERROR: no such table t", nullptr},
  };
  // A new sentinel has to be added to this list too, or the check that no other class matches will
  // not cover it.
  const base::Error* all[] = {&ErrExists, &ErrNoDatabase, &ErrRowsFeed, &ErrResyncInFull};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    base::Error e(c.msg);
    base::Error got = classify(e);
    EXPECT_EQ(got.message(), c.msg);  // the engine's text, not the sentinel's
    // The right side compares addresses, so exactly the wanted sentinel may match. With a null
    // want, all four Is calls must be false.
    for (const auto* s : all) EXPECT_EQ(got.Is(*s), s == c.want);
    // Wrapping keeps the class.
    if (c.want != nullptr) {
      EXPECT_TRUE(base::Errorf("engine: %w", got).Is(*c.want));
    }
  }
  // The optional overload passes an absent error through, so a success does not turn into a
  // failure.
  EXPECT_FALSE(classify(std::optional<base::Error>()).has_value());
  EXPECT_EQ(ErrExists.message(), "ravodb: already exists");
  EXPECT_EQ(ErrNoDatabase.message(), "ravodb: no such database");
  EXPECT_EQ(ErrRowsFeed.message(), "ravodb: rows-table feed");
  EXPECT_EQ(ErrResyncInFull.message(), "ravodb: cursor refused, resync in full");
}

// Success and "already exists" both come out as success, whether the error is the engine's raw
// text or a wrapped sentinel.
TEST(Errors, IgnoreExists) {
  EXPECT_TRUE(IgnoreExists(base::Ok()));
  EXPECT_TRUE(IgnoreExists(base::Error("ERROR: database x already exists")));
  EXPECT_TRUE(IgnoreExists(base::Errorf("wrapped: %w", ErrExists)));
  base::Error other("ERROR: no such table t");
  auto r = IgnoreExists(other);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == other);  // the same error, not a wrapped one
  EXPECT_EQ(r.error().message(), other.message());
}

// replaySafe decides by the first keyword, in either case, after skipping blanks and leading --
// comments. The word must end there: "SELECT(1)" and "SHOW;" pass, "SELECTX 1" does not. Whatever
// is not recognised counts as unsafe, including a statement behind a block comment and text that
// is nothing but comments.
TEST(Replay, Rule) {
  struct Case {
    const char* sql;
    bool safe;
  };
  const Case cases[] = {
      {"SELECT 1", true},
      {"  select * from t", true},
      {"SELECT(1)", true},
      {"-- why\nSELECT(1)", true},
      {"-- a\n  -- b\n\tshow tables", true},
      {"-- only a comment", false},
      {"-- c\n-- unterminated", false},
      {"SHOW;", true},
      {"DROP TABLE t", true},
      {"alter table t set sync", true},
      {"TABLE t", true},
      {"CREATE DATABASE d", true},
      {"VALUES (1)", true},
      {"EXPLAIN SELECT 1", true},
      {"INSERT INTO t VALUES (1)", false},
      {"UPDATE t SET a = 1", false},
      {"DELETE FROM t", false},
      {"LISTEN r_data", false},
      {"SELECTX 1", false},
      {"", false},
      {"/* c */ SELECT 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(replaySafe(c.sql), c.safe);
  }
}

// An answer built in memory, as libpq would hand it over: one row, one column per case.
struct Answer {
  explicit Answer(const std::vector<std::pair<Oid, std::optional<std::string>>>& cols)
      : r(PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK)) {
    // The descriptors are needed only during construction, because PQsetResultAttrs copies them,
    // names included, into the result.
    std::vector<PGresAttDesc> attrs(cols.size());
    // The descriptors below point into these strings. Without the reserve, a push_back could
    // reallocate and move the short strings, leaving earlier name pointers dangling.
    names.reserve(cols.size());
    for (std::size_t i = 0; i < cols.size(); ++i) {
      names.push_back("c" + std::to_string(i));
      // The format field 0 marks the column as text, and the type OID is the field that
      // typedResult's decoding depends on.
      attrs[i] = PGresAttDesc{names[i].data(), 0, 0, 0, cols[i].first, -1, -1};
    }
    // The columns must be set before any value, since PQsetvalue refuses a field number outside
    // the result's columns.
    PQsetResultAttrs(r.get(), static_cast<int>(attrs.size()), attrs.data());
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const auto& v = cols[i].second;
      // PQsetvalue takes a non-const char pointer, hence the local copy; it copies the bytes into
      // the result, so the string may go at the end of the iteration.
      std::string text = v.value_or("");
      // A length of -1 marks SQL null, which keeps it apart from an empty string of length 0. The
      // first call, at row 0 of an empty result, creates the row, and the later calls fill its
      // other columns.
      PQsetvalue(r.get(), 0, static_cast<int>(i), v ? text.data() : nullptr, v ? static_cast<int>(text.size()) : -1);
    }
  }
  // This owns the PGresult and clears it on destruction, so an Answer must outlive each use of the
  // raw pointer taken from it.
  ResultPtr r;
  std::vector<std::string> names;
};

// The same answer is read twice: typedResult decodes by column OID, textResult leaves the text
// alone. An int2 widens to an int32 cell, and a numeric stays text, so "1.50" keeps its trailing
// zero.
TEST(Cells, DecodedByColumnType) {
  // These are PostgreSQL's built-in type OIDs.
  constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kFloat8 = 701, kNumeric = 1700;
  struct Case {
    const char* name;
    Oid type;
    std::optional<std::string> text;
    Cell want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"int8", kInt8, "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"int4", kInt4, "2147483647", std::int32_t{2147483647}},
      {"int2", kInt2, "-5", std::int32_t{-5}},
      {"bool true", kBool, "t", true},
      {"bool false", kBool, "f", false},
      {"bytea", kBytea, "\\x00ff", Bytes{std::string("\x00\xff", 2)}},
      {"bytea empty", kBytea, "\\x", Bytes{}},
      {"float8", kFloat8, "-2.5e-3", -0.0025},
      {"float8 infinity", kFloat8, "-Infinity", -inf},
      {"text", kText, "it's", std::string("it's")},
      {"numeric stays text", kNumeric, "1.50", std::string("1.50")},
      {"null of any type", kInt8, std::nullopt, Null},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a({{c.type, c.text}});
    auto rs = typedResult(a.r.get());
    ASSERT_TRUE(rs) << rs.error().message();
    ASSERT_EQ(rs->Rows.size(), 1u);
    EXPECT_EQ(rs->Rows[0][0], c.want);
    // A batch hands over the same cell as text (or null).
    auto ts = textResult(a.r.get());
    if (c.text) {
      EXPECT_EQ(ts.Rows[0][0], Cell(*c.text));
    } else {
      EXPECT_EQ(ts.Rows[0][0], Cell(Null));
    }
  }
  // NaN does not equal itself, so it cannot be a row in the table above, which compares cells with
  // ==.
  Answer nan({{kFloat8, "NaN"}});
  auto n = typedResult(nan.r.get());
  ASSERT_TRUE(n);
  EXPECT_TRUE(std::isnan(std::get<double>(n->Rows[0][0])));

  // These texts do not fit their column type. Unlike AsInt64, typedResult does not clamp:
  // 2147483648, one above the int4 maximum, is an error. It is also stricter than DecodeBytes,
  // which would return "plain" unchanged.
  struct Bad {
    Oid type;
    std::string text;
    std::string want;
  };
  const Bad bad[] = {
      {kInt8, "12x", "ravodb: column \"c1\": cannot read \"12x\" as int8"},
      {kInt8, "99999999999999999999", "ravodb: column \"c1\": cannot read \"99999999999999999999\" as int8"},
      {kInt4, "2147483648", "ravodb: column \"c1\": cannot read \"2147483648\" as int4"},
      {kBool, "yes", "ravodb: column \"c1\": cannot read \"yes\" as bool"},
      {kBytea, "\\xabc", "ravodb: column \"c1\": cannot read \"\\\\xabc\" as bytea"},
      {kBytea, "plain", "ravodb: column \"c1\": cannot read \"plain\" as bytea"},
      {kFloat8, "1.5.2", "ravodb: column \"c1\": cannot read \"1.5.2\" as float8"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    // The bad cell comes second, so the message must name "c1", and the readable first cell must
    // not save the answer.
    Answer a({{kText, "fine"}, {b.type, b.text}});
    auto rs = typedResult(a.r.get());
    ASSERT_FALSE(rs);
    EXPECT_EQ(rs.error().message(), b.want);
  }
}

// The check has two stages: durabilityOf takes the first cell and trims it, then strictGate
// compares the result exactly. Blanks around "strict" are therefore harmless, but "STRICT" is
// refused.
TEST(Durability, Gate) {
  struct Case {
    const char* name;
    Cell cell;
    std::string wantErr;  // empty: passes
  };
  const Case cases[] = {
      {"strict", std::string("strict"), ""},
      {"strict with blanks", std::string(" \tstrict\n "), ""},
      {"upper case", std::string("STRICT"),
       "ravodb: database \"main\" durability is \"STRICT\", need strict (ALTER DATABASE main SET DURABILITY STRICT)"},
      {"relaxed", std::string("relaxed"),
       "ravodb: database \"main\" durability is \"relaxed\", need strict (ALTER DATABASE main SET DURABILITY STRICT)"},
      {"not text", std::int64_t{1},
       "ravodb: database \"main\" durability is \"\", need strict (ALTER DATABASE main SET DURABILITY STRICT)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResultSet rs;
    rs.Rows.push_back({c.cell});
    auto mode = durabilityOf(rs);
    // Even the integer cell succeeds at this stage; it yields an empty mode, which the gate then
    // refuses.
    ASSERT_TRUE(mode);
    auto gate = strictGate("main", *mode);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(gate);
    } else {
      ASSERT_FALSE(gate);
      EXPECT_EQ(gate.error().message(), c.wantErr);
    }
  }
  // No rows, and one row without cells, are the two ways the first cell can be absent. Both must
  // give an error rather than an out-of-range read.
  for (auto rows : {std::vector<Cells>{}, std::vector<Cells>{Cells{}}}) {
    ResultSet rs;
    rs.Rows = rows;
    auto mode = durabilityOf(rs);
    ASSERT_FALSE(mode);
    EXPECT_EQ(mode.error().message(), "ravodb: empty SHOW DURABILITY answer");
  }
}

// A single colon separates host and port; with more than one and no brackets, as in "::1", the
// whole text is the host and the port stays 5432. The port must be a number from 1 to 65535 with
// nothing after it: in "db:5x" parsing stops at the x, and "db:" has no digits at all.
TEST(Config, Addresses) {
  struct Case {
    std::string addr;
    std::string host, port;  // empty host: refused
  };
  const Case cases[] = {
      {"db.local:5433", "db.local", "5433"},
      {"127.0.0.1:1", "127.0.0.1", "1"},
      {"[::1]:7000", "::1", "7000"},
      {"[::1]", "::1", "5432"},
      {"::1", "::1", "5432"},
      {"db.local", "db.local", "5432"},
      {"", "", ""},
      {"db:", "", ""},
      {"db:0", "", ""},
      {"db:65536", "", ""},
      {"db:5x", "", ""},
      {":5432", "", ""},
      {"[::1", "", ""},
      {"[::1]x", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto r = splitAddr(c.addr);
    if (c.host.empty()) {
      ASSERT_FALSE(r);
      // Every refusal carries the same message, quoting the whole address as given rather than the
      // part that failed.
      EXPECT_EQ(r.error().message(), base::Sprintf("bad engine address %q", c.addr));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
}

// The connection text is a list of keyword='value' pairs, so quoting has to keep each setting
// within its own pair.
TEST(Config, URL) {
  Config cfg;
  cfg.Addr = "db.local:5433";
  cfg.User = "ravo";
  // The password holds a quote, a backslash and something that looks like another setting. Each
  // quote and backslash gets a backslash in front, so " host=evil" stays part of the password
  // value.
  cfg.Pass = "it's a \\ secret' host=evil";
  cfg.DB = "main";
  EXPECT_EQ(cfg.url(),
            "host='db.local' port='5433' user='ravo' password='it\\'s a \\\\ secret\\' host=evil' dbname='main' "
            "sslmode=disable gssencmode=disable");
  cfg.TLS = true;
  // The brackets only separate the address from the port, so they must not reach the host value.
  cfg.Addr = "[::1]:7000";
  EXPECT_NE(cfg.url().find("host='::1' port='7000'"), std::string::npos);
  EXPECT_NE(cfg.url().find("sslmode=require"), std::string::npos);
  cfg.Addr = "localhost";
  EXPECT_NE(cfg.url().find("host='localhost' port='5432'"), std::string::npos);
}

}  // namespace
}  // namespace ravo::ravodb
