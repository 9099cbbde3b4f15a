/*
 * Keeps each database in its own SQLite file and turns parsed statements into SQL on it.
 * SqliteStorage maps names to shared SqliteDb objects. SqliteDb::Run sends a request without
 * writes to a leased read connection and queues the others for the single writer, where one of the
 * waiting threads runs up to 64 jobs in one transaction, with a savepoint per job. Exec carries
 * out the statements, loading a table's catalog row before it builds SQL. A request holds lifeMu_
 * shared, so a drop waits for it before the connections close.
 */
#include "engine/storage/sqlite_storage.hpp"

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "engine/sql/parser.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

namespace ravo::engine::storage {
namespace {

namespace fs = std::filesystem;
using sql::ColType;

constexpr std::int64_t kDayMs = 86'400'000;
// About 100 years. In milliseconds that is 3,153,600,000,000, far inside 64 bits, so the sweep's
// cutoff does not overflow.
constexpr std::int64_t kMaxRetentionDays = 36500;
// Bounds one write transaction. With 100 jobs waiting the leader takes 64, commits them and leaves
// 36 for the next round, so the first callers are answered before the whole queue has run.
constexpr std::size_t kMaxGroupJobs = 64;
constexpr int kSweepChunk = 1000;
// A bound on the rows one request answers, all held in memory until they are sent.
constexpr std::size_t kMaxResultBytes = std::size_t{256} << 20;

// Wall-clock time, because it is stored with rows and tombstones and compared with them after a
// restart, where a steady clock's values would mean nothing.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Adds the outer pair of quotes and nothing else, so the name must not contain a double quote.
// Quoting lets a column share its name with an SQL keyword.
std::string Q(std::string_view name) { return "\"" + std::string(name) + "\""; }

// CREATE TABLE tests for this code, 42P01, to tell a free name from a catalog that could not be
// read, so the two have to change together.
SqlError NoSuchTable(std::string_view t) { return {"42P01", "no such table \"" + std::string(t) + "\""}; }
SqlError NoSuchDatabase(std::string_view d) { return {"3D000", "no such database \"" + std::string(d) + "\""}; }

// Connections report extended result codes, so the switch looks at the low byte, which holds the
// primary code: SQLITE_IOERR_WRITE is 778, and 778 & 0xff is 10, SQLITE_IOERR. The message comes
// from the connection, so this has to run before another call on it replaces the text.
SqlError FromSqlite(sqlite3* db, int rc) {
  // A failed open can leave no handle at all; then the general text for the code has to do.
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  switch (rc & 0xff) {
    case SQLITE_FULL: return {"53100", "storage full: " + msg};
    case SQLITE_IOERR: return {"58030", "storage I/O error: " + msg};
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return {"XX001", "storage corrupt: " + msg};
    case SQLITE_NOMEM: return {"53200", "out of memory"};
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return {"55P03", "storage busy: " + msg};
    case SQLITE_TOOBIG: return {"54000", "value too big"};
    default: return {"XX000", "storage: " + msg};
  }
}

// ---- values -------------------------------------------------------------------------------

struct Bound {
  enum class K { Null, Int, Text, Blob } k = K::Null;
  std::int64_t i = 0;
  std::string s;
  // Text bound straight from the request's syntax tree, which outlives the statement, so the
  // (possibly large) literal is not copied.
  const std::string* ext = nullptr;
  // Worked out on each call and not kept as a view: a Bound is moved into vectors, and a short
  // string's characters move with it, which would leave a stored view pointing at the old place.
  // ext wins over s when it is set.
  std::string_view bytes() const { return ext ? std::string_view(*ext) : std::string_view(s); }
};

// A BYTES cell in text format, "\\x" and two digits per byte, written into a buffer sized once
// (feed reads return bodies this way).
std::string HexCell(std::string_view in) {
  // Three bytes give 2 + 6 = 8 characters. The loop reads unsigned char on purpose: a signed 0xff
  // would be negative and index in front of kDigits.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 + in.size() * 2, '\0');
  out[0] = '\\';
  out[1] = 'x';
  char* o = out.data() + 2;
  for (unsigned char c : in) {
    *o++ = kDigits[c >> 4];
    *o++ = kDigits[c & 15];
  }
  return out;
}

// Hex digits to bytes into a buffer sized once: message bodies arrive this way, so this is
// the hot loop of every insert.
bool DecodeHex(std::string_view in, std::string& out) {
  // Gives a byte's digit value, or -1 when it is no hex digit. Built once, on first use.
  static const auto kTable = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(i);
    for (int i = 0; i < 6; ++i) {
      t['a' + i] = static_cast<std::int8_t>(10 + i);
      t['A' + i] = static_cast<std::int8_t>(10 + i);
    }
    return t;
  }();
  // An odd count would leave half a byte, so it is refused. No digits at all is valid and gives an
  // empty value.
  if (in.size() % 2 != 0) return false;
  out.resize(in.size() / 2);
  char* o = out.data();
  for (std::size_t i = 0, j = 0; i < in.size(); i += 2, ++j) {
    int hi = kTable[static_cast<unsigned char>(in[i])];
    int lo = kTable[static_cast<unsigned char>(in[i + 1])];
    // A -1 on either side keeps its sign bit through the OR, so one test covers both digits. For
    // "4f" hi is 4 and lo is 15, giving 4 << 4 | 15 = 79. On failure out holds an unfinished value
    // that the caller must not use.
    if ((hi | lo) < 0) return false;
    o[j] = static_cast<char>(hi << 4 | lo);
  }
  return true;
}

// Decodes each sequence to its code point and then checks the range, since well-formed bits are
// not enough. Refused are a zero byte (as in PostgreSQL), overlong forms, surrogates, values above
// U+10FFFF and a sequence cut off by the end of the string.
bool ValidUtf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == 0) return false;
      ++i;
      continue;
    }
    int len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82 and ends as
      // 0x20AC.
      cp = (cp << 6) | (d & 0x3F);
    }
    // A value must need the length it was written in: C0 80 decodes to 0 in two bytes, below 0x80,
    // and would otherwise slip in a zero byte under another spelling.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// Reads the whole string as a signed 64-bit decimal or gives nothing. from_chars takes a minus but
// no plus, so a leading plus is removed first; comparing the end pointer refuses leftovers, as in
// "12a" or "1.5".
std::optional<std::int64_t> ParseInt(std::string_view s) {
  std::int64_t v = 0;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string Shown(std::string_view s) {
  if (s.size() > 40) return std::string(s.substr(0, 40)) + "...";
  return std::string(s);
}

// Reads a literal as a value of the column's type, the way PostgreSQL reads an untyped
// literal for a column: '\x..' is hex for a BYTES column and plain text for a TEXT column.
std::optional<SqlError> Convert(const sql::Value& v, ColType t, std::string_view col, Bound& out) {
  using K = sql::Value::Kind;
  // INSERT reuses one Bound per column from row to row, so a pointer left over from the row before
  // would hide the value set here.
  out.ext = nullptr;
  auto mismatch = [&](const char* what) {
    return SqlError{"42804", "column \"" + std::string(col) + "\" is of type " + sql::ColTypeName(t) +
                                 " but the value is " + what};
  };
  switch (v.kind) {
    case K::Null:
      out.k = Bound::K::Null;
      return std::nullopt;
    case K::Bool:
      if (t == ColType::Bool) {
        out.k = Bound::K::Int;
        out.i = v.boolean ? 1 : 0;
      } else if (t == ColType::Text) {
        out.k = Bound::K::Text;
        out.s = v.boolean ? "true" : "false";
      } else {
        return mismatch("a boolean");
      }
      return std::nullopt;
    case K::Number:
      if (t == ColType::Int) {
        auto n = ParseInt(v.text);
        if (!n) {
          // The dot tells two failures apart: 1.5 has the wrong form for INT, while
          // 9223372036854775808 is one past the largest value and gets the range error.
          if (v.text.find('.') != std::string::npos) {
            return SqlError{"22P02", "invalid input syntax for type INT: \"" + Shown(v.text) + "\""};
          }
          return SqlError{"22003", "value \"" + Shown(v.text) + "\" is out of range for type INT"};
        }
        out.k = Bound::K::Int;
        out.i = *n;
      } else if (t == ColType::Text) {
        out.k = Bound::K::Text;
        out.s = v.text;
      } else {
        return mismatch("a number");
      }
      return std::nullopt;
    case K::String:
      switch (t) {
        case ColType::Text:
          // SQLite stores text without checking its encoding, so invalid bytes have to be stopped
          // here.
          if (!ValidUtf8(v.text)) return SqlError{"22021", "invalid byte sequence for encoding \"UTF8\""};
          out.k = Bound::K::Text;
          out.ext = &v.text;
          return std::nullopt;
        case ColType::Bytes:
          out.k = Bound::K::Blob;
          // With the \x prefix the decoded bytes are new and must live in out.s; without it the
          // literal's own bytes are the value and are borrowed through ext. A bare \x is an empty
          // value, not NULL.
          if (v.text.size() >= 2 && v.text[0] == '\\' && v.text[1] == 'x') {
            out.ext = nullptr;
            if (!DecodeHex(std::string_view(v.text).substr(2), out.s)) {
              return SqlError{"22P02", "invalid hexadecimal data in BYTES literal"};
            }
          } else {
            out.ext = &v.text;
          }
          return std::nullopt;
        case ColType::Int: {
          auto n = ParseInt(v.text);
          if (!n) return SqlError{"22P02", "invalid input syntax for type INT: \"" + Shown(v.text) + "\""};
          out.k = Bound::K::Int;
          out.i = *n;
          return std::nullopt;
        }
        case ColType::Bool: {
          std::string l;
          for (char c : v.text) l += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
          if (l == "t" || l == "true" || l == "yes" || l == "on" || l == "1") {
            out.i = 1;
          } else if (l == "f" || l == "false" || l == "no" || l == "off" || l == "0") {
            out.i = 0;
          } else {
            return SqlError{"22P02", "invalid input syntax for type BOOL: \"" + Shown(v.text) + "\""};
          }
          out.k = Bound::K::Int;
          return std::nullopt;
        }
      }
  }
  return std::nullopt;
}

TypeOid OidOf(ColType t) {
  switch (t) {
    case ColType::Int: return TypeOid::Int8;
    case ColType::Bytes: return TypeOid::Bytea;
    case ColType::Bool: return TypeOid::Bool;
    case ColType::Text: return TypeOid::Text;
  }
  return TypeOid::Text;
}

// These names go into STRICT tables, which accept a short list of types and enforce them. BOOL has
// no SQLite type of its own and is kept as 0 or 1.
const char* SqliteType(ColType t) {
  switch (t) {
    case ColType::Int:
    case ColType::Bool: return "INTEGER";
    case ColType::Bytes: return "BLOB";
    case ColType::Text: return "TEXT";
  }
  return "TEXT";
}

// ---- connections --------------------------------------------------------------------------

class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}
  ~Conn() {
    // Statements go first: with some still open, sqlite3_close_v2 would keep the connection and
    // its files open until the last one was finalized.
    for (auto& [k, s] : cache_) sqlite3_finalize(s);
    sqlite3_close_v2(db_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* raw() { return db_; }

  // A cached prepared statement, reset and with its bindings cleared.
  sqlite3_stmt* Prepare(const std::string& text, std::optional<SqlError>& err) {
    // The SQL text is the key, so two uses of the same text share one statement, and asking for it
    // again resets a run in progress. The cache owns the result: callers reset it but must not
    // finalize it.
    auto it = cache_.find(text);
    if (it != cache_.end()) {
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    // Table names, column lists and parameter counts all vary the text, so the cache is bounded.
    // At 256 entries it is emptied as a whole, which also ends the statements handed out before.
    if (cache_.size() >= 256) {
      for (auto& [k, s] : cache_) sqlite3_finalize(s);
      cache_.clear();
    }
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()), &s, nullptr);
    if (rc != SQLITE_OK) {
      err = FromSqlite(db_, rc);
      sqlite3_finalize(s);
      return nullptr;
    }
    cache_.emplace(text, s);
    return s;
  }

  std::optional<SqlError> Exec(const char* text) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, text, nullptr, nullptr, &msg);
    sqlite3_free(msg);
    if (rc != SQLITE_OK) return FromSqlite(db_, rc);
    return std::nullopt;
  }

 private:
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// Parameters count from 1. With SQLITE_STATIC SQLite keeps the pointer and copies nothing, so the
// Bound's bytes must stay in place until the statement has run.
void Bind(sqlite3_stmt* s, int idx, const Bound& b) {
  switch (b.k) {
    case Bound::K::Null: sqlite3_bind_null(s, idx); break;
    case Bound::K::Int: sqlite3_bind_int64(s, idx, b.i); break;
    case Bound::K::Text: sqlite3_bind_text64(s, idx, b.bytes().data(), b.bytes().size(), SQLITE_STATIC, SQLITE_UTF8); break;
    // A std::string's data pointer is not null even when the string is empty, so an empty value is
    // bound as an empty blob; a null pointer would store NULL.
    case Bound::K::Blob: sqlite3_bind_blob64(s, idx, b.bytes().data(), b.bytes().size(), SQLITE_STATIC); break;
  }
}

// Opens and configures one connection; a missing file is an error unless create is set. NOMUTEX
// leaves out SQLite's own locking, so a connection must be used by one thread at a time. Submit
// sees to that for the writer, Lease for the readers.
std::variant<std::unique_ptr<Conn>, SqlError> OpenConn(const std::string& path, bool create, bool reader, bool strict) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    SqlError e = FromSqlite(db, rc);
    // SQLite usually returns a handle even when opening fails, to carry the message, and it still
    // has to be closed.
    sqlite3_close_v2(db);
    return e;
  }
  auto c = std::make_unique<Conn>(db);
  sqlite3_busy_timeout(db, 10000);
  sqlite3_extended_result_codes(db, 1);
  if (auto e = c->Exec("PRAGMA journal_mode=WAL")) return *e;
  // In WAL mode FULL syncs the log at each commit. NORMAL does not, so a power loss may take back
  // the latest commits but leaves the database consistent.
  if (auto e = c->Exec(strict ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL")) return *e;
  if (reader) {
    if (auto e = c->Exec("PRAGMA query_only=1")) return *e;
  } else {
    // 64 MiB. A log that grew beyond it in a large transaction is cut back once it starts over
    // after a checkpoint, instead of keeping its size on disk.
    if (auto e = c->Exec("PRAGMA journal_size_limit=67108864")) return *e;
  }
  return c;
}

// ---- table catalog ------------------------------------------------------------------------

enum class Role { User, Writable, Assigned };

struct ColInfo {
  std::string name;
  ColType type;
  Role role;
};

// One table's row in _ravo_tables. Load reads it when a statement needs it and nobody keeps it
// afterwards, so it matches the transaction it was read in.
struct TableInfo {
  std::string name;
  bool rows = false;
  std::vector<ColInfo> cols;  // visible order
  // The declared columns, as the catalog stores them. BuildCols derives cols from these and from
  // rows, so cols follows a change to either only after it has run again.
  std::vector<sql::ColumnDef> user;
  bool sync = false;
  // epoch is 0 until sync is turned on, seq is the last number given to a synced row, horizon is
  // the highest seq or revision the sweep has removed, and retention is in days, 0 for none. Rows
  // tables leave seq at 0: their revisions are counted for the whole database in _ravo_meta.
  std::int64_t epoch = 0, seq = 0, horizon = 0, retention = 0;

  // The prefix keeps user tables apart from _ravo_meta and _ravo_tables in the same file.
  std::string phys() const { return Q("t_" + name); }
  // Looks among the visible columns. _pos and _dts, which the engine adds to the physical table,
  // are not listed there, so statements cannot reach them.
  const ColInfo* Find(std::string_view n) const {
    for (const auto& c : cols) {
      if (c.name == n) return &c;
    }
    return nullptr;
  }
};

// One list serves both kinds of table, so ts is refused in a rows table as well.
bool ReservedColumn(std::string_view n) {
  return n == "rid" || n == "entity" || n == "ts" || n.substr(0, 2) == "r_";
}

// Gives, for instance, "body:BYTES,n:INT". DecodeCols splits at the commas and colons, so names
// must contain neither.
std::string EncodeCols(const std::vector<sql::ColumnDef>& cols) {
  std::string s;
  for (const auto& c : cols) {
    if (!s.empty()) s += ',';
    s += c.name + ":" + sql::ColTypeName(c.type);
  }
  return s;
}

// The reverse of EncodeCols. An empty string means no columns. A missing or unknown type reads as
// TEXT, so a new column type has to be added to the comparison below or it would come back as
// TEXT.
std::vector<sql::ColumnDef> DecodeCols(std::string_view s) {
  std::vector<sql::ColumnDef> out;
  while (!s.empty()) {
    auto comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    auto colon = item.find(':');
    sql::ColumnDef d;
    d.name = std::string(item.substr(0, colon));
    std::string_view t = colon == std::string_view::npos ? "TEXT" : item.substr(colon + 1);
    d.type = t == "INT" ? ColType::Int : t == "BYTES" ? ColType::Bytes : t == "BOOL" ? ColType::Bool : ColType::Text;
    out.push_back(std::move(d));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// This order is what SELECT returns without a column list, and what INSERT expects without one,
// less the Assigned columns. With one user column n, a rows table shows rid, n, r_deleted, r_rev;
// the other kind shows entity, ts, n, r_seq, r_epoch.
void BuildCols(TableInfo& t) {
  t.cols.clear();
  if (t.rows) {
    t.cols.push_back({"rid", ColType::Text, Role::Assigned});
  } else {
    t.cols.push_back({"entity", ColType::Text, Role::Writable});
    t.cols.push_back({"ts", ColType::Int, Role::Writable});
  }
  for (const auto& u : t.user) t.cols.push_back({u.name, u.type, Role::User});
  if (t.rows) {
    t.cols.push_back({"r_deleted", ColType::Bool, Role::Assigned});
    t.cols.push_back({"r_rev", ColType::Int, Role::Assigned});
  } else {
    t.cols.push_back({"r_seq", ColType::Int, Role::Assigned});
    t.cols.push_back({"r_epoch", ColType::Int, Role::Assigned});
  }
}

// Run at every open, so it must leave an existing database as it is. OR IGNORE keeps the stored
// durability and, above all, rev: set back to 0 it would hand out used revisions again. v is ANY
// because one value is text and the other an integer.
const char* kSchema =
    "CREATE TABLE IF NOT EXISTS _ravo_meta (k TEXT PRIMARY KEY, v ANY) STRICT;"
    "CREATE TABLE IF NOT EXISTS _ravo_tables (name TEXT PRIMARY KEY, kind TEXT NOT NULL, cols TEXT NOT NULL,"
    " sync INTEGER NOT NULL, epoch INTEGER NOT NULL, seq INTEGER NOT NULL, horizon INTEGER NOT NULL,"
    " retention INTEGER NOT NULL) STRICT;"
    "INSERT OR IGNORE INTO _ravo_meta (k, v) VALUES ('durability', 'strict'), ('rev', 0);";

// A statement run with its result; steps through rows with a callback.
struct Stepper {
  // Borrowed from Conn's cache, so it is reset at the end of the scope and not finalized. The
  // reset ends the read on every way out, an early error return included, and clearing the
  // bindings drops pointers to the caller's locals.
  sqlite3_stmt* s;
  ~Stepper() {
    if (s) {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  }
};

// Carries out the statements of one request inside a transaction that the caller begins and ends.
// A failing statement returns its error and leaves undoing its work to the caller. One object
// serves the whole request, so resultBytes_ adds up over its SELECTs.
class Exec {
 public:
  Exec(Conn& c, bool writer, RunInfo& info) : c_(c), writer_(writer), info_(info) {}

  std::optional<SqlError> Run(const sql::Statement& st, StatementResult& r) {
    // Overload resolution picks the Do for the statement's type. A type without one falls to the
    // template at the end of the class, so a new kind of statement compiles and is refused until
    // it gets its own.
    return std::visit([&](const auto& x) { return Do(x, r); }, st);
  }

  // Runs a statement without rows; answers sqlite3_changes.
  std::optional<SqlError> Step(sqlite3_stmt* s) {
    // Answers with an error or nothing; a caller that wants the row count asks sqlite3_changes64
    // next. The statement is reset but keeps its bindings, which Rewrite relies on.
    int rc = sqlite3_step(s);
    while (rc == SQLITE_ROW) rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) {
      SqlError e = FromSqlite(c_.raw(), rc);
      sqlite3_reset(s);
      return e;
    }
    sqlite3_reset(s);
    return std::nullopt;
  }

  // Reads inside the current transaction, so it also sees a table created or altered earlier in
  // the same request. A missing row is reported as error 42P01.
  std::variant<TableInfo, SqlError> Load(const std::string& name) {
    std::optional<SqlError> err;
    auto* s = c_.Prepare(
        "SELECT kind, cols, sync, epoch, seq, horizon, retention FROM _ravo_tables WHERE name = ?1", err);
    if (!s) return *err;
    Stepper g{s};
    sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return NoSuchTable(name);
    if (rc != SQLITE_ROW) return FromSqlite(c_.raw(), rc);
    TableInfo t;
    t.name = name;
    t.rows = std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) == "rows";
    const char* cols = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
    t.user = DecodeCols(cols ? cols : "");
    t.sync = sqlite3_column_int64(s, 2) != 0;
    t.epoch = sqlite3_column_int64(s, 3);
    t.seq = sqlite3_column_int64(s, 4);
    t.horizon = sqlite3_column_int64(s, 5);
    t.retention = sqlite3_column_int64(s, 6);
    BuildCols(t);
    return t;
  }

  std::optional<SqlError> SaveSeq(const TableInfo& t, std::int64_t seq) {
    std::optional<SqlError> err;
    auto* s = c_.Prepare("UPDATE _ravo_tables SET seq = ?1 WHERE name = ?2", err);
    if (!s) return err;
    sqlite3_bind_int64(s, 1, seq);
    sqlite3_bind_text(s, 2, t.name.data(), static_cast<int>(t.name.size()), SQLITE_STATIC);
    return Step(s);
  }

  std::variant<std::int64_t, SqlError> MetaInt(const char* key) {
    std::optional<SqlError> err;
    auto* s = c_.Prepare("SELECT v FROM _ravo_meta WHERE k = ?1", err);
    if (!s) return *err;
    Stepper g{s};
    sqlite3_bind_text(s, 1, key, -1, SQLITE_STATIC);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return static_cast<std::int64_t>(sqlite3_column_int64(s, 0));
    // A missing key reads as 0, the value kSchema starts rev with.
    if (rc == SQLITE_DONE) return std::int64_t{0};
    return FromSqlite(c_.raw(), rc);
  }

  std::optional<SqlError> SetMeta(const char* key, const Bound& v) {
    std::optional<SqlError> err;
    auto* s = c_.Prepare("INSERT OR REPLACE INTO _ravo_meta (k, v) VALUES (?1, ?2)", err);
    if (!s) return err;
    sqlite3_bind_text(s, 1, key, -1, SQLITE_STATIC);
    Bind(s, 2, v);
    return Step(s);
  }

  // Falls back to strict when the setting is missing or NULL, so commits are synced unless the
  // database says otherwise.
  std::variant<std::string, SqlError> Durability() {
    std::optional<SqlError> err;
    auto* s = c_.Prepare("SELECT v FROM _ravo_meta WHERE k = 'durability'", err);
    if (!s) return *err;
    Stepper g{s};
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      const char* v = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      return std::string(v ? v : "strict");
    }
    if (rc == SQLITE_DONE) return std::string("strict");
    return FromSqlite(c_.raw(), rc);
  }

 private:
  // ---- catalog statements ----

  std::optional<SqlError> Do(const sql::ShowDurability&, StatementResult& r) {
    auto d = Durability();
    if (auto* e = std::get_if<SqlError>(&d)) return *e;
    r.returnsRows = true;
    r.columns = {{"durability", TypeOid::Text}};
    r.rows.push_back({Cell(std::get<std::string>(d))});
    r.tag = "SHOW";
    return std::nullopt;
  }

  std::optional<SqlError> Do(const sql::ShowTables&, StatementResult& r) {
    std::optional<SqlError> err;
    auto* s = c_.Prepare("SELECT name, kind, sync FROM _ravo_tables ORDER BY name", err);
    if (!s) return err;
    Stepper g{s};
    r.returnsRows = true;
    r.columns = {{"name", TypeOid::Text}, {"kind", TypeOid::Text}};
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      std::string kind = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
      // The stored kind "ts" is shown as "synced" or "table" by its sync flag, while "rows" is
      // shown as it is.
      if (kind == "ts") kind = sqlite3_column_int64(s, 2) ? "synced" : "table";
      r.rows.push_back({Cell(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))), Cell(kind)});
    }
    if (rc != SQLITE_DONE) return FromSqlite(c_.raw(), rc);
    r.tag = "SHOW";
    return std::nullopt;
  }

  std::optional<SqlError> Do(const sql::ShowColumns& sc, StatementResult& r) {
    auto l = Load(sc.table);
    if (auto* e = std::get_if<SqlError>(&l)) return *e;
    const auto& t = std::get<TableInfo>(l);
    r.returnsRows = true;
    r.columns = {{"name", TypeOid::Text}, {"type", TypeOid::Text}};
    for (const auto& c : t.cols) r.rows.push_back({Cell(c.name), Cell(sql::ColTypeName(c.type))});
    r.tag = "SHOW";
    return std::nullopt;
  }

  std::optional<SqlError> Do(const sql::ShowSync& ss, StatementResult& r) {
    auto l = Load(ss.table);
    if (auto* e = std::get_if<SqlError>(&l)) return *e;
    const auto& t = std::get<TableInfo>(l);
    if (t.rows) {
      return SqlError{"42809", "table \"" + t.name +
                                   "\" is a rows table: it has no sync feed (follow its changes by r_rev)"};
    }
    r.returnsRows = true;
    r.columns = {{"enabled", TypeOid::Bool}, {"epoch", TypeOid::Int8}, {"seq", TypeOid::Int8},
                 {"watermark", TypeOid::Int8}};
    // With sync off the numbers are shown as 0 whatever the catalog row holds. watermark is the
    // horizon.
    r.rows.push_back({Cell(t.sync ? "t" : "f"), Cell(std::to_string(t.sync ? t.epoch : 0)),
                      Cell(std::to_string(t.sync ? t.seq : 0)), Cell(std::to_string(t.sync ? t.horizon : 0))});
    r.tag = "SHOW";
    return std::nullopt;
  }

  // existing is empty for a new table. The limit counts both lists: with 995 columns in place 5
  // more fit and a sixth is refused. New names are compared with the new ones before them and with
  // the existing ones.
  std::optional<SqlError> CheckUserColumns(const std::vector<sql::ColumnDef>& cols, const std::vector<sql::ColumnDef>& existing) {
    if (cols.size() + existing.size() > 1000) return SqlError{"54011", "tables can have at most 1000 columns"};
    for (std::size_t i = 0; i < cols.size(); ++i) {
      if (ReservedColumn(cols[i].name)) {
        return SqlError{"42939", "column name \"" + cols[i].name +
                                     "\" is reserved for the engine (rid, entity, ts and names beginning with r_)"};
      }
      for (std::size_t j = 0; j < i; ++j) {
        if (cols[j].name == cols[i].name) return SqlError{"42701", "column \"" + cols[i].name + "\" specified more than once"};
      }
      for (const auto& e : existing) {
        if (e.name == cols[i].name) {
          return SqlError{"42701", "column \"" + cols[i].name + "\" already exists"};
        }
      }
    }
    return std::nullopt;
  }

  static std::optional<SqlError> CheckRetention(std::int64_t d) {
    if (d < 1 || d > kMaxRetentionDays) {
      return SqlError{"22023", "retention must be between 1 and " + std::to_string(kMaxRetentionDays) + " days"};
    }
    return std::nullopt;
  }

  // Without randomness this fails and does not fall back to a counter or the clock, since the
  // epoch is what tells one run of sequence numbers from another.
  static std::variant<std::int64_t, SqlError> NewEpoch() {
    auto b = base::RandomBytes(8);
    if (!b) return SqlError{"58000", "no random source for a new epoch: " + b.error().message()};
    std::uint64_t v = 0;
    std::memcpy(&v, b->data(), 8);
    // Random 62 bits: positive, never 0 (0 means "no epoch" to clients), and with no state to
    // lose, so an epoch never repeats even when a database is dropped and made again.
    v &= (std::uint64_t{1} << 62) - 1;
    if (v == 0) v = 1;
    return static_cast<std::int64_t>(v);
  }

  std::optional<SqlError> Do(const sql::CreateTable& ct, StatementResult& r) {
    // Here a failed lookup is the good case, as long as it failed with 42P01. Another error means
    // that the catalog could not be read, which says nothing about the name.
    auto l = Load(ct.name);
    if (std::holds_alternative<TableInfo>(l)) return SqlError{"42P07", "table \"" + ct.name + "\" already exists"};
    if (std::get<SqlError>(l).sqlstate != "42P01") return std::get<SqlError>(l);
    if (auto e = CheckUserColumns(ct.columns, {})) return e;
    if (ct.retentionDays) {
      if (auto e = CheckRetention(*ct.retentionDays)) return e;
    }
    std::int64_t epoch = 0;
    if (ct.sync) {
      auto ep = NewEpoch();
      if (auto* e = std::get_if<SqlError>(&ep)) return *e;
      epoch = std::get<std::int64_t>(ep);
    }
    std::string phys = Q("t_" + ct.name);
    // INTEGER PRIMARY KEY makes _pos SQLite's row id. An INSERT that does not name it gets one
    // above the highest in the table, so ordering by _pos gives arrival order.
    std::string ddl = "CREATE TABLE " + phys + " (_pos INTEGER PRIMARY KEY";
    if (ct.rows) {
      ddl += ", rid TEXT NOT NULL, r_rev INTEGER NOT NULL, r_deleted INTEGER NOT NULL DEFAULT 0, _dts INTEGER";
    } else {
      ddl += ", entity TEXT, ts INTEGER NOT NULL, r_seq INTEGER, r_epoch INTEGER";
    }
    for (const auto& c : ct.columns) ddl += ", " + Q(c.name) + " " + SqliteType(c.type);
    ddl += ") STRICT;";
    if (ct.rows) {
      ddl += "CREATE UNIQUE INDEX " + Q("i_" + ct.name + "_rid") + " ON " + phys + " (rid);";
      ddl += "CREATE INDEX " + Q("i_" + ct.name + "_rev") + " ON " + phys + " (r_rev);";
      // Covers tombstones alone: the sweep finds the old ones by _dts without reading live rows,
      // and live rows add nothing to this index.
      ddl += "CREATE INDEX " + Q("i_" + ct.name + "_del") + " ON " + phys + " (_dts) WHERE r_deleted = 1;";
    } else {
      ddl += "CREATE INDEX " + Q("i_" + ct.name + "_seq") + " ON " + phys + " (r_seq);";
    }
    // The table and its catalog row belong to one transaction. Should the insert below fail, the
    // job's savepoint takes back the table as well.
    if (auto e = c_.Exec(ddl.c_str())) return e;
    std::optional<SqlError> err;
    auto* s = c_.Prepare(
        "INSERT INTO _ravo_tables (name, kind, cols, sync, epoch, seq, horizon, retention)"
        " VALUES (?1, ?2, ?3, ?4, ?5, 0, 0, ?6)",
        err);
    if (!s) return err;
    std::string cols = EncodeCols(ct.columns);
    sqlite3_bind_text(s, 1, ct.name.data(), static_cast<int>(ct.name.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 2, ct.rows ? "rows" : "ts", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 3, cols.data(), static_cast<int>(cols.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 4, ct.sync ? 1 : 0);
    sqlite3_bind_int64(s, 5, epoch);
    sqlite3_bind_int64(s, 6, ct.retentionDays.value_or(0));
    if (auto e = Step(s)) return e;
    r.tag = "CREATE TABLE";
    return std::nullopt;
  }

  std::optional<SqlError> Do(const sql::AlterTable& at, StatementResult& r) {
    auto l = Load(at.table);
    if (auto* e = std::get_if<SqlError>(&l)) return *e;
    auto& t = std::get<TableInfo>(l);
    std::optional<SqlError> err;
    switch (at.action) {
      case sql::AlterTable::Action::SetRetention: {
        if (t.rows) return SqlError{"42809", "table \"" + t.name + "\" is a rows table: it has no retention"};
        if (auto e = CheckRetention(at.retentionDays)) return e;
        auto* s = c_.Prepare("UPDATE _ravo_tables SET retention = ?1 WHERE name = ?2", err);
        if (!s) return err;
        sqlite3_bind_int64(s, 1, at.retentionDays);
        sqlite3_bind_text(s, 2, t.name.data(), static_cast<int>(t.name.size()), SQLITE_STATIC);
        if (auto e = Step(s)) return e;
        break;
      }
      case sql::AlterTable::Action::SetSync: {
        if (t.rows) {
          return SqlError{"42809", "table \"" + t.name + "\" is a rows table: it has no sync feed (follow it by r_rev)"};
        }
        // Already synced: the epoch stays, since a new one would cut off readers in the middle of
        // the feed.
        if (t.sync) break;
        auto ep = NewEpoch();
        if (auto* e = std::get_if<SqlError>(&ep)) return *e;
        // The counters start over under the new epoch. Rows already in the table keep NULL in
        // r_seq, so the feed begins with the next insert.
        auto* s = c_.Prepare("UPDATE _ravo_tables SET sync = 1, epoch = ?1, seq = 0, horizon = 0 WHERE name = ?2", err);
        if (!s) return err;
        sqlite3_bind_int64(s, 1, std::get<std::int64_t>(ep));
        sqlite3_bind_text(s, 2, t.name.data(), static_cast<int>(t.name.size()), SQLITE_STATIC);
        if (auto e = Step(s)) return e;
        break;
      }
      case sql::AlterTable::Action::AddColumn: {
        // A reserved name is let through here, so that CheckUserColumns reports it as reserved and
        // not as a duplicate.
        if (t.Find(at.column.name) && !ReservedColumn(at.column.name)) {
          return SqlError{"42701", "column \"" + at.column.name + "\" of table \"" + t.name + "\" already exists"};
        }
        if (auto e = CheckUserColumns({at.column}, t.user)) return e;
        std::string ddl = "ALTER TABLE " + t.phys() + " ADD COLUMN " + Q(at.column.name) + " " + SqliteType(at.column.type);
        // Existing rows read NULL in the new column. The catalog follows below in the same
        // transaction, so readers do not see one change without the other.
        if (auto e = c_.Exec(ddl.c_str())) return e;
        t.user.push_back(at.column);
        std::string cols = EncodeCols(t.user);
        auto* s = c_.Prepare("UPDATE _ravo_tables SET cols = ?1 WHERE name = ?2", err);
        if (!s) return err;
        sqlite3_bind_text(s, 1, cols.data(), static_cast<int>(cols.size()), SQLITE_STATIC);
        sqlite3_bind_text(s, 2, t.name.data(), static_cast<int>(t.name.size()), SQLITE_STATIC);
        if (auto e = Step(s)) return e;
        break;
      }
    }
    r.tag = "ALTER TABLE";
    return std::nullopt;
  }

  std::optional<SqlError> Do(const sql::DropTable& dt, StatementResult& r) {
    auto l = Load(dt.name);
    if (auto* e = std::get_if<SqlError>(&l)) return *e;
    std::string ddl = "DROP TABLE " + Q("t_" + dt.name);
    if (auto e = c_.Exec(ddl.c_str())) return e;
    std::optional<SqlError> err;
    auto* s = c_.Prepare("DELETE FROM _ravo_tables WHERE name = ?1", err);
    if (!s) return err;
    sqlite3_bind_text(s, 1, dt.name.data(), static_cast<int>(dt.name.size()), SQLITE_STATIC);
    if (auto e = Step(s)) return e;
    r.tag = "DROP TABLE";
    return std::nullopt;
  }

  // ---- data statements ----

  // Appends " WHERE ..." for the comparisons, binding from index `next`.
  std::optional<SqlError> BuildWhere(const TableInfo& t, const sql::Where& w, bool hideTombstones,
                                     std::string& text, std::vector<Bound>& binds) {
    // Parameters are numbered by the length of binds, so conditions can follow values that are
    // already there: after two SET values the first comparison becomes ?3. The text and binds must
    // grow together, or values land on the wrong parameters.
    bool first = true;
    for (const auto& c : w) {
      const ColInfo* col = t.Find(c.column);
      if (!col) return SqlError{"42703", "no such column \"" + c.column + "\" in table \"" + t.name + "\""};
      Bound b;
      if (auto e = Convert(c.value, col->type, col->name, b)) return e;
      binds.push_back(std::move(b));
      text += first ? " WHERE " : " AND ";
      first = false;
      text += Q(col->name) + " " + sql::CmpOpText(c.op) + " ?" + std::to_string(binds.size());
    }
    if (hideTombstones) text += first ? " WHERE r_deleted = 0" : " AND r_deleted = 0";
    return std::nullopt;
  }

  static bool Names(const sql::Where& w, std::string_view col) {
    for (const auto& c : w) {
      if (c.column == col) return true;
    }
    return false;
  }

  // The first cursor in w ("col > n" or "col >= n") that reads from after a position
  // between 0 and horizon, exclusive. A cursor of 0 reads "from the oldest row still held"
  // (a subscription that starts at the earliest message): never refused, or such a reader
  // would be sent to the live end and miss every retained row.
  static std::optional<std::int64_t> CursorBelow(const sql::Where& w, std::string_view col, std::int64_t horizon) {
    for (const auto& c : w) {
      if (c.column != col || c.value.kind != sql::Value::Kind::Number) continue;
      if (c.op != sql::CmpOp::Gt && c.op != sql::CmpOp::Ge) continue;
      auto n = ParseInt(c.value.text);
      if (!n) continue;
      // Turns >= into the same cursor written with >. With the horizon at 500, r_seq >= 500 reads
      // from after 499 and is refused, because row 500 is gone; r_seq > 500 gives 500 and passes.
      std::int64_t after = c.op == sql::CmpOp::Gt ? *n : *n - 1;
      if (after > 0 && after < horizon) return after;
    }
    return std::nullopt;
  }

  std::optional<SqlError> CheckHorizon(const TableInfo& t, const sql::Where& w) {
    // The sweep has not removed anything that a cursor could miss.
    if (t.horizon == 0) return std::nullopt;
    if (t.rows) {
      if (auto after = CursorBelow(w, "r_rev", t.horizon)) {
        return SqlError{"55000", "cursor r_rev " + std::to_string(*after) + " of table \"" + t.name +
                                     "\" lies below the purged-tombstone horizon " + std::to_string(t.horizon) +
                                     ": deletions after it are forgotten, resync in full"};
      }
      return std::nullopt;
    }
    if (!t.sync) return std::nullopt;
    for (const auto& c : w) {
      if (c.column == "r_epoch" && c.op == sql::CmpOp::Eq && c.value.kind == sql::Value::Kind::Number) {
        auto e = ParseInt(c.value.text);
        if (e && *e != t.epoch) return std::nullopt;  // another epoch: no rows, nothing to refuse
      }
    }
    if (auto after = CursorBelow(w, "r_seq", t.horizon)) {
      return SqlError{"55000", "cursor r_seq " + std::to_string(*after) + " of table \"" + t.name +
                                   "\" lies below the retained horizon " + std::to_string(t.horizon) +
                                   ": rows after it were removed by retention, resync in full"};
    }
    return std::nullopt;
  }

  std::optional<SqlError> Do(const sql::Select& sel, StatementResult& r) {
    auto l = Load(sel.table);
    if (auto* e = std::get_if<SqlError>(&l)) return *e;
    const auto& t = std::get<TableInfo>(l);
    std::vector<const ColInfo*> out;
    if (sel.columns.empty()) {
      for (const auto& c : t.cols) out.push_back(&c);
    } else {
      for (const auto& n : sel.columns) {
        const ColInfo* c = t.Find(n);
        if (!c) return SqlError{"42703", "no such column \"" + n + "\" in table \"" + t.name + "\""};
        out.push_back(c);
      }
    }
    // Comes before the query, so that a reader gets the refusal and not an answer with a silent
    // gap.
    if (auto e = CheckHorizon(t, sel.where)) return e;
    std::string text = "SELECT ";
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (i) text += ", ";
      text += Q(out[i]->name);
    }
    text += " FROM " + t.phys();
    // Tombstones stay hidden unless the WHERE names r_deleted or r_rev, because a reader that
    // follows r_rev has to see deletions.
    bool hide = t.rows && !Names(sel.where, "r_deleted") && !Names(sel.where, "r_rev");
    std::vector<Bound> binds;
    if (auto e = BuildWhere(t, sel.where, hide, text, binds)) return e;
    if (t.rows) {
      // A reader that pages with LIMIT takes the last r_rev or r_seq of one page as the start of
      // the next, which works only when rows come in that order.
      text += Names(sel.where, "r_rev") ? " ORDER BY r_rev" : " ORDER BY _pos";
    } else {
      text += Names(sel.where, "r_seq") ? " ORDER BY r_seq" : " ORDER BY _pos";
    }
    if (sel.limit) {
      binds.push_back(Bound{Bound::K::Int, *sel.limit, {}});
      text += " LIMIT ?" + std::to_string(binds.size());
    }
    std::optional<SqlError> err;
    auto* s = c_.Prepare(text, err);
    if (!s) return err;
    // Declared after binds and so destroyed before it, which unbinds the values while they still
    // exist.
    Stepper g{s};
    for (std::size_t i = 0; i < binds.size(); ++i) Bind(s, static_cast<int>(i + 1), binds[i]);
    r.returnsRows = true;
    for (const auto* c : out) r.columns.push_back({c->name, OidOf(c->type)});
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      // Tested before the next row is built, so an answer can pass the limit by one row. The count
      // includes the earlier SELECTs of the request.
      if (resultBytes_ > kMaxResultBytes) {
        return SqlError{"54000", "answer to the request exceeds " + std::to_string(kMaxResultBytes >> 20) +
                                     " MiB at SELECT on \"" + t.name + "\": read in pages with LIMIT"};
      }
      Row row;
      row.reserve(out.size());
      for (std::size_t i = 0; i < out.size(); ++i) {
        int ci = static_cast<int>(i);
        if (sqlite3_column_type(s, ci) == SQLITE_NULL) {
          row.emplace_back(std::nullopt);
          continue;
        }
        switch (out[i]->type) {
          case ColType::Int: row.emplace_back(std::to_string(sqlite3_column_int64(s, ci))); break;
          case ColType::Bool: row.emplace_back(sqlite3_column_int64(s, ci) ? "t" : "f"); break;
          case ColType::Text: {
            // The text is fetched before its length, so that sqlite3_column_bytes measures the
            // UTF-8 form.
            const char* p = reinterpret_cast<const char*>(sqlite3_column_text(s, ci));
            row.emplace_back(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, ci))));
            break;
          }
          case ColType::Bytes: {
            // SQLite returns a null pointer for an empty blob, so it is replaced by an empty
            // string below and the cell reads "\x". A real NULL was handled above.
            const void* p = sqlite3_column_blob(s, ci);
            std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(s, ci));
            row.emplace_back(HexCell(std::string_view(static_cast<const char*>(p ? p : ""), n)));
            break;
          }
        }
      }
      // Each cell counts 16 bytes on top of its text. A row of NULL, "t" and a 5-byte body, 12
      // characters in hex, counts 48 + 0 + 1 + 12 = 61.
      for (const auto& cell : row) resultBytes_ += 16 + (cell ? cell->size() : 0);
      r.rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return FromSqlite(c_.raw(), rc);
    r.tag = "SELECT " + std::to_string(r.rows.size());
    return std::nullopt;
  }

  std::optional<SqlError> Do(const sql::Insert& ins, StatementResult& r) {
    auto l = Load(ins.table);
    if (auto* e = std::get_if<SqlError>(&l)) return *e;
    const auto& t = std::get<TableInfo>(l);
    std::vector<const ColInfo*> target;
    // Without a column list the values go to the columns a client may write, in visible order, so
    // a table with ts expects entity and ts before the user's columns.
    if (ins.columns.empty()) {
      for (const auto& c : t.cols) {
        if (c.role != Role::Assigned) target.push_back(&c);
      }
    } else {
      for (const auto& n : ins.columns) {
        const ColInfo* c = t.Find(n);
        if (!c) return SqlError{"42703", "no such column \"" + n + "\" in table \"" + t.name + "\""};
        if (c->role == Role::Assigned) return SqlError{"428C9", "column \"" + n + "\" is assigned by the engine"};
        for (const auto* p : target) {
          if (p == c) return SqlError{"42701", "column \"" + n + "\" specified more than once"};
        }
        target.push_back(c);
      }
    }
    bool hasTs = false;
    for (const auto* c : target) hasTs = hasTs || c->name == "ts";
    std::string text = "INSERT INTO " + t.phys() + " (";
    std::string vals;
    int n = 0;
    // The client's values come first and the engine's follow from extra + 1. For entity and n the
    // statement ends up with ("entity", "n", r_seq, r_epoch, ts) and ?1 to ?5. With no target
    // columns, as in a rows table that declares none, the engine's start at ?1.
    for (const auto* c : target) {
      text += (n ? ", " : "") + Q(c->name);
      vals += (n ? ", ?" : "?") + std::to_string(n + 1);
      ++n;
    }
    int extra = n;
    if (t.rows) {
      text += std::string(n ? ", " : "") + "rid, r_rev";
      vals += (n ? ", ?" : "?") + std::to_string(extra + 1) + ", ?" + std::to_string(extra + 2);
    } else {
      text += std::string(n ? ", " : "") + "r_seq, r_epoch";
      vals += (n ? ", ?" : "?") + std::to_string(extra + 1) + ", ?" + std::to_string(extra + 2);
      if (!hasTs) {
        text += ", ts";
        vals += ", ?" + std::to_string(extra + 3);
      }
    }
    text += ") VALUES (" + vals + ")";
    std::optional<SqlError> err;
    auto* s = c_.Prepare(text, err);
    if (!s) return err;
    std::int64_t counter = 0;
    // Rows tables draw on one revision counter for the database, other tables on their own seq.
    // Reading it here and storing it after the loop loses no numbers, because writes run one after
    // another on the single writer.
    if (t.rows) {
      auto rev = MetaInt("rev");
      if (auto* e = std::get_if<SqlError>(&rev)) return *e;
      counter = std::get<std::int64_t>(rev);
    } else {
      counter = t.seq;
    }
    // Taken once, so the rows of one INSERT without ts share the same time.
    std::int64_t now = NowMs();
    std::vector<Bound> row(target.size());
    for (const auto& values : ins.rows) {
      // Found row by row: the rows before a bad one are already inserted by then, and the job's
      // rollback takes them out again.
      if (values.size() != target.size()) {
        return SqlError{"42601", values.size() > target.size() ? "INSERT has more expressions than target columns"
                                                               : "INSERT has fewer expressions than target columns"};
      }
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (auto e = Convert(values[i], target[i]->type, target[i]->name, row[i])) return e;
        if (row[i].k == Bound::K::Null && target[i]->name == "ts") {
          return SqlError{"23502", "null value in column \"ts\" violates not-null constraint"};
        }
        Bind(s, static_cast<int>(i + 1), row[i]);
      }
      ++counter;
      char rid[17];
      if (t.rows) {
        // 255 becomes 00000000000000ff: the leading zeros make ids sort as text in the order they
        // were given. The id is the row's first revision in hex, so it is as unique in the
        // database as the revision.
        std::snprintf(rid, sizeof rid, "%016llx", static_cast<unsigned long long>(counter));
        sqlite3_bind_text(s, extra + 1, rid, 16, SQLITE_STATIC);
        sqlite3_bind_int64(s, extra + 2, counter);
      } else {
        if (t.sync) {
          sqlite3_bind_int64(s, extra + 1, counter);
          sqlite3_bind_int64(s, extra + 2, t.epoch);
        } else {
          sqlite3_bind_null(s, extra + 1);
          sqlite3_bind_null(s, extra + 2);
        }
        if (!hasTs) sqlite3_bind_int64(s, extra + 3, now);
      }
      if (auto e = Step(s)) return e;
    }
    // Saved once per statement: from seq 40, three rows get 41, 42 and 43, and 43 is stored. It
    // commits or rolls back with the rows, so a failed INSERT uses up no numbers.
    if (!ins.rows.empty()) {
      if (t.rows) {
        if (auto e = SetMeta("rev", Bound{Bound::K::Int, counter, {}})) return e;
      } else if (t.sync) {
        if (auto e = SaveSeq(t, counter)) return e;
        info_.wroteSynced = true;
      }
    }
    r.tag = "INSERT 0 " + std::to_string(ins.rows.size());
    return std::nullopt;
  }

  // Positions of the live rows a WHERE selects, in arrival order (rows tables).
  std::optional<SqlError> Positions(const TableInfo& t, const sql::Where& w, std::vector<std::int64_t>& out) {
    // The positions are gathered before Rewrite changes anything, so the scan does not run over
    // rows that are being changed. Tombstones are left out, so a deleted row is not updated or
    // deleted a second time.
    std::string text = "SELECT _pos FROM " + t.phys();
    std::vector<Bound> binds;
    if (auto e = BuildWhere(t, w, true, text, binds)) return e;
    text += " ORDER BY _pos";
    std::optional<SqlError> err;
    auto* s = c_.Prepare(text, err);
    if (!s) return err;
    Stepper g{s};
    for (std::size_t i = 0; i < binds.size(); ++i) Bind(s, static_cast<int>(i + 1), binds[i]);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) out.push_back(sqlite3_column_int64(s, 0));
    if (rc != SQLITE_DONE) return FromSqlite(c_.raw(), rc);
    return std::nullopt;
  }

  // Writes `assign` (prepared text "col = ?N, ...") plus a new revision to each position.
  std::optional<SqlError> Rewrite(const TableInfo& t, const std::vector<std::int64_t>& pos, const std::string& assign,
                                  const std::vector<Bound>& binds) {
    if (pos.empty()) return std::nullopt;
    auto rev = MetaInt("rev");
    if (auto* e = std::get_if<SqlError>(&rev)) return *e;
    std::int64_t counter = std::get<std::int64_t>(rev);
    std::size_t n = binds.size();
    // With two values this reads SET a = ?1, b = ?2, r_rev = ?3 WHERE _pos = ?4.
    std::string text = "UPDATE " + t.phys() + " SET " + assign + (assign.empty() ? "" : ", ") + "r_rev = ?" +
                       std::to_string(n + 1) + " WHERE _pos = ?" + std::to_string(n + 2);
    std::optional<SqlError> err;
    auto* s = c_.Prepare(text, err);
    if (!s) return err;
    // Bound once, as the bindings survive the reset in Step; the loop sets just the last two.
    for (std::size_t i = 0; i < n; ++i) Bind(s, static_cast<int>(i + 1), binds[i]);
    // Each row gets a revision of its own, 8, 9 and 10 after 7, so a reader that stops between two
    // of them can go on from exactly there.
    for (std::int64_t p : pos) {
      sqlite3_bind_int64(s, static_cast<int>(n + 1), ++counter);
      sqlite3_bind_int64(s, static_cast<int>(n + 2), p);
      if (auto e = Step(s)) return e;
    }
    return SetMeta("rev", Bound{Bound::K::Int, counter, {}});
  }

  std::optional<SqlError> Do(const sql::Update& up, StatementResult& r) {
    auto l = Load(up.table);
    if (auto* e = std::get_if<SqlError>(&l)) return *e;
    const auto& t = std::get<TableInfo>(l);
    std::string assign;
    std::vector<Bound> binds;
    for (std::size_t i = 0; i < up.set.size(); ++i) {
      const auto& a = up.set[i];
      const ColInfo* c = t.Find(a.column);
      if (!c) return SqlError{"42703", "no such column \"" + a.column + "\" in table \"" + t.name + "\""};
      if (c->role == Role::Assigned) return SqlError{"428C9", "column \"" + a.column + "\" is assigned by the engine"};
      for (std::size_t j = 0; j < i; ++j) {
        if (up.set[j].column == a.column) return SqlError{"42601", "multiple assignments to same column \"" + a.column + "\""};
      }
      Bound b;
      if (auto e = Convert(a.value, c->type, c->name, b)) return e;
      if (b.k == Bound::K::Null && c->name == "ts") {
        return SqlError{"23502", "null value in column \"ts\" violates not-null constraint"};
      }
      binds.push_back(std::move(b));
      assign += (i ? ", " : "") + Q(c->name) + " = ?" + std::to_string(binds.size());
    }
    std::size_t changed = 0;
    // A rows table goes by positions so that revisions can be given out row by row. The other kind
    // is changed in place by a single UPDATE, and its rows keep their r_seq.
    if (t.rows) {
      std::vector<std::int64_t> pos;
      if (auto e = Positions(t, up.where, pos)) return e;
      if (auto e = Rewrite(t, pos, assign, binds)) return e;
      changed = pos.size();
    } else {
      std::string text = "UPDATE " + t.phys() + " SET " + assign;
      if (auto e = BuildWhere(t, up.where, false, text, binds)) return e;
      std::optional<SqlError> err;
      auto* s = c_.Prepare(text, err);
      if (!s) return err;
      for (std::size_t i = 0; i < binds.size(); ++i) Bind(s, static_cast<int>(i + 1), binds[i]);
      if (auto e = Step(s)) return e;
      // Read right after the UPDATE, before another statement on this connection replaces the
      // count.
      changed = static_cast<std::size_t>(sqlite3_changes64(c_.raw()));
      if (changed && t.sync) info_.wroteSynced = true;
    }
    r.tag = "UPDATE " + std::to_string(changed);
    return std::nullopt;
  }

  std::optional<SqlError> Do(const sql::Delete& del, StatementResult& r) {
    auto l = Load(del.table);
    if (auto* e = std::get_if<SqlError>(&l)) return *e;
    const auto& t = std::get<TableInfo>(l);
    std::size_t changed = 0;
    if (t.rows) {
      // A tombstone, so that a reader following r_rev learns of the deletion.
      std::vector<std::int64_t> pos;
      if (auto e = Positions(t, del.where, pos)) return e;
      // The row keeps its rid and, through Rewrite, gets a new revision. The user's columns are
      // emptied, so the deleted content does not take up space for as long as the tombstone is
      // kept.
      std::string assign = "r_deleted = 1, _dts = " + std::to_string(NowMs());
      for (const auto& u : t.user) assign += ", " + Q(u.name) + " = NULL";
      if (auto e = Rewrite(t, pos, assign, {})) return e;
      changed = pos.size();
    } else {
      std::string text = "DELETE FROM " + t.phys();
      std::vector<Bound> binds;
      if (auto e = BuildWhere(t, del.where, false, text, binds)) return e;
      std::optional<SqlError> err;
      auto* s = c_.Prepare(text, err);
      if (!s) return err;
      for (std::size_t i = 0; i < binds.size(); ++i) Bind(s, static_cast<int>(i + 1), binds[i]);
      if (auto e = Step(s)) return e;
      changed = static_cast<std::size_t>(sqlite3_changes64(c_.raw()));
      if (changed && t.sync) info_.wroteSynced = true;
    }
    r.tag = "DELETE " + std::to_string(changed);
    return std::nullopt;
  }

  // Engine-level statements never reach a database.
  template <class T>
  std::optional<SqlError> Do(const T&, StatementResult&) {
    // Overloads for an exact type win over this template, so it catches just the types without a
    // Do of their own.
    return SqlError{"0A000", "statement not supported here"};
  }

  Conn& c_;
  [[maybe_unused]] bool writer_;
  RunInfo& info_;
  std::size_t resultBytes_ = 0;  // over all SELECTs of the request
};

// ---- one database -------------------------------------------------------------------------

class SqliteDb final : public Database {
 public:
  // Touches no file; Init has to succeed before the object is used.
  SqliteDb(std::string name, std::string path, int readers) : name_(std::move(name)), path_(std::move(path)), maxReaders_(readers) {}

  ~SqliteDb() override { CloseAll(); }

  const std::string& name() const override { return name_; }

  // Opens the writer, puts the schema in place and applies the stored durability. It starts out
  // strict because the setting lies in the very file that has to be opened first.
  std::optional<SqlError> Init(bool create) {
    auto w = OpenConn(path_, create, false, true);
    if (auto* e = std::get_if<SqlError>(&w)) return *e;
    writer_ = std::move(std::get<std::unique_ptr<Conn>>(w));
    if (auto e = writer_->Exec(kSchema)) return e;
    RunInfo info;
    Exec ex(*writer_, true, info);
    auto d = ex.Durability();
    if (auto* e = std::get_if<SqlError>(&d)) return *e;
    strict_ = std::get<std::string>(d) != "relaxed";
    if (!strict_) {
      if (auto e = writer_->Exec("PRAGMA synchronous=NORMAL")) return e;
    }
    return std::nullopt;
  }

  ExecOutcome Run(const std::vector<sql::Statement>& stmts, RunInfo& info) override {
    ExecOutcome out;
    // Tested here so that a request for a dropped database need not wait for lifeMu_ behind
    // Retire, and again under the lock, because Retire may have closed the connections in between.
    if (dropped_.load()) {
      out.error = NoSuchDatabase(name_);
      return out;
    }
    std::shared_lock life(lifeMu_);
    if (dropped_.load()) {
      out.error = NoSuchDatabase(name_);
      return out;
    }
    bool write = false;
    // A single write sends the whole request to the writer, so its reads see its own earlier
    // writes and it commits or fails as one.
    for (const auto& s : stmts) write = write || sql::IsWrite(s);
    if (!write) return RunRead(stmts, info);
    Job job;
    // The queue holds a pointer to this local job, which works because Submit does not return
    // before the job is done.
    job.stmts = &stmts;
    Submit(job);
    info = job.info;
    return std::move(job.out);
  }

  // Applies a durability mode: stored in the database and used from the next commit on.
  std::optional<SqlError> SetDurability(bool strict) {
    std::shared_lock life(lifeMu_);
    if (dropped_.load()) return NoSuchDatabase(name_);
    Job job;
    job.fn = [strict](Conn& c) -> std::optional<SqlError> {
      RunInfo info;
      Exec ex(c, true, info);
      return ex.SetMeta("durability", Bound{Bound::K::Text, 0, strict ? "strict" : "relaxed"});
    };
    job.setStrict = strict;
    Submit(job);
    return job.out.error;
  }

  // Forgets tombstones deleted before cutoff; the highest revision forgotten becomes the
  // table's horizon, below which a rows feed must resync.
  static std::optional<SqlError> PurgeTombstones(Conn& c, Exec& ex, const TableInfo& t, std::int64_t cutoff) {
    std::optional<SqlError> err;
    // The highest revision has to be read first, since the DELETE removes the rows that hold it.
    auto* m = c.Prepare("SELECT MAX(r_rev) FROM " + t.phys() + " WHERE r_deleted = 1 AND _dts < ?1", err);
    if (!m) return err;
    std::int64_t maxRev = 0;
    {
      Stepper g{m};
      sqlite3_bind_int64(m, 1, cutoff);
      int rc = sqlite3_step(m);
      if (rc != SQLITE_ROW) return FromSqlite(c.raw(), rc);
      // MAX over no rows still gives one row, with NULL in it: no tombstone is old enough.
      if (sqlite3_column_type(m, 0) == SQLITE_NULL) return std::nullopt;
      maxRev = sqlite3_column_int64(m, 0);
    }
    auto* d = c.Prepare("DELETE FROM " + t.phys() + " WHERE r_deleted = 1 AND _dts < ?1", err);
    if (!d) return err;
    sqlite3_bind_int64(d, 1, cutoff);
    if (auto e = ex.Step(d)) return e;
    // The horizon does not move down: cursors below the old value have lost deletions already.
    if (maxRev <= t.horizon) return std::nullopt;
    auto* h = c.Prepare("UPDATE _ravo_tables SET horizon = ?1 WHERE name = ?2", err);
    if (!h) return err;
    sqlite3_bind_int64(h, 1, maxRev);
    sqlite3_bind_text(h, 2, t.name.data(), static_cast<int>(t.name.size()), SQLITE_STATIC);
    return ex.Step(h);
  }

  // Deletes expired rows of every table with a retention, a chunk per transaction so that
  // writers interleave with the sweep, and purges old tombstones of rows tables.
  void SweepRetention(std::int64_t nowMs, std::int64_t tombstoneMs) {
    std::shared_lock life(lifeMu_);
    if (dropped_.load()) return;
    std::vector<std::pair<std::string, std::int64_t>> tables;
    {
      // The block returns the read connection to the pool before the jobs are queued. g is
      // declared after the lease, so the query is reset before another request can get the
      // connection.
      Lease lease(*this);
      if (!lease.conn) return;
      std::optional<SqlError> err;
      // Rows tables are listed whatever their retention, since they have tombstones to purge.
      auto* s = lease.conn->Prepare("SELECT name, retention FROM _ravo_tables WHERE kind = 'rows' OR retention > 0", err);
      if (!s) return;
      Stepper g{s};
      while (sqlite3_step(s) == SQLITE_ROW) {
        tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), sqlite3_column_int64(s, 1));
      }
    }
    for (const auto& [table, days] : tables) {
      for (bool more = true; more && !dropped_.load();) {
        more = false;
        Job job;
        std::string tname = table;
        job.fn = [tname, nowMs, tombstoneMs, &more](Conn& c) -> std::optional<SqlError> {
          RunInfo info;
          Exec ex(c, true, info);
          // The list was read in an earlier transaction, so the table is looked up again: by now
          // it may be gone or have another retention.
          auto l = ex.Load(tname);
          if (std::holds_alternative<SqlError>(l)) return std::nullopt;  // dropped meanwhile
          const auto& t = std::get<TableInfo>(l);
          if (t.rows) return PurgeTombstones(c, ex, t, nowMs - tombstoneMs);
          if (t.retention <= 0) return std::nullopt;
          // With 7 days of retention the cutoff lies 604,800,000 ms before nowMs.
          std::int64_t cutoff = nowMs - t.retention * kDayMs;
          std::optional<SqlError> err;
          auto* s = c.Prepare("SELECT _pos, ts, r_seq, r_epoch FROM " + t.phys() + " ORDER BY _pos LIMIT " +
                                  std::to_string(kSweepChunk),
                              err);
          if (!s) return err;
          std::int64_t lastPos = -1, maxSeq = t.horizon;
          int seen = 0, expired = 0;
          {
            Stepper g{s};
            int rc;
            // Retention removes a prefix in arrival order, so the removed seqs are exactly those
            // up to the horizon and a cursor at or above it has lost nothing.
            while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
              ++seen;
              // The first row that is young enough ends the pass. A row behind it with an older ts
              // stays until this one expires too, which keeps the removed part a prefix.
              if (sqlite3_column_int64(s, 1) >= cutoff) break;
              ++expired;
              lastPos = sqlite3_column_int64(s, 0);
              // Rows inserted before sync was turned on carry no seq and must not move the
              // horizon.
              if (sqlite3_column_type(s, 2) != SQLITE_NULL && sqlite3_column_int64(s, 3) == t.epoch && t.sync) {
                maxSeq = std::max<std::int64_t>(maxSeq, sqlite3_column_int64(s, 2));
              }
            }
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) return FromSqlite(c.raw(), rc);
          }
          if (expired == 0) return std::nullopt;
          auto* d = c.Prepare("DELETE FROM " + t.phys() + " WHERE _pos <= ?1", err);
          if (!d) return err;
          sqlite3_bind_int64(d, 1, lastPos);
          if (auto e = ex.Step(d)) return e;
          if (maxSeq != t.horizon) {
            auto* h = c.Prepare("UPDATE _ravo_tables SET horizon = ?1 WHERE name = ?2", err);
            if (!h) return err;
            sqlite3_bind_int64(h, 1, maxSeq);
            sqlite3_bind_text(h, 2, t.name.data(), static_cast<int>(t.name.size()), SQLITE_STATIC);
            if (auto e = ex.Step(h)) return e;
          }
          // 1000 expired rows mean there may be more behind them; with fewer, the pass reached a
          // younger row or the end of the table.
          more = expired == kSweepChunk;
          return std::nullopt;
        };
        Submit(job);
        // The job may have set more before its commit failed. Without this a disk that keeps
        // failing would keep the loop going without end.
        if (job.out.error) more = false;
      }
    }
  }

  // Marks the database dropped, waits for running requests and closes every connection.
  void Retire() {
    // The flag goes first, so that new requests turn away at once, while the exclusive lock waits
    // for those that hold it shared. After that nobody uses a connection and they can be closed.
    dropped_.store(true);
    std::unique_lock life(lifeMu_);
    CloseAll();
  }

  const std::string& path() const { return path_; }

 private:
  // Work for the writer, with either stmts or fn set. It lives on the submitting thread's stack.
  // The leader fills in out and info without holding qMu_; the submitter reads them once done,
  // which is set under qMu_, is true.
  struct Job {
    const std::vector<sql::Statement>* stmts = nullptr;
    std::function<std::optional<SqlError>(Conn&)> fn;
    std::optional<bool> setStrict;
    ExecOutcome out;
    RunInfo info;
    bool done = false;
  };

  // A read connection borrowed from the pool for one request.
  struct Lease {
    // Takes a free connection, or opens one while there are fewer than maxReaders_, or waits for
    // one to come back. When opening fails conn stays null and err has the reason, so callers have
    // to test conn.
    explicit Lease(SqliteDb& db) : db(db) {
      std::unique_lock lk(db.poolMu_);
      for (;;) {
        if (!db.free_.empty()) {
          conn = std::move(db.free_.back());
          db.free_.pop_back();
          return;
        }
        if (db.opened_ < db.maxReaders_) {
          // Counted before the lock is released, so that two threads cannot both take the last
          // place while a file is being opened.
          ++db.opened_;
          lk.unlock();
          auto c = OpenConn(db.path_, false, true, true);
          if (auto* e = std::get_if<SqlError>(&c)) {
            err = *e;
            lk.lock();
            // Gives the place back and wakes a waiting thread, which may now try to open a
            // connection itself.
            --db.opened_;
            db.poolCv_.notify_one();
            return;
          }
          conn = std::move(std::get<std::unique_ptr<Conn>>(c));
          return;
        }
        db.poolCv_.wait(lk);
      }
    }
    ~Lease() {
      if (!conn) return;
      // Never hand a connection back inside a transaction (an exception may have left one).
      if (!sqlite3_get_autocommit(conn->raw())) conn->Exec("ROLLBACK");
      std::lock_guard lk(db.poolMu_);
      db.free_.push_back(std::move(conn));
      db.poolCv_.notify_one();
    }
    SqliteDb& db;
    std::unique_ptr<Conn> conn;
    std::optional<SqlError> err;
  };

  ExecOutcome RunRead(const std::vector<sql::Statement>& stmts, RunInfo& info) {
    ExecOutcome out;
    Lease lease(*this);
    if (!lease.conn) {
      out.error = lease.err.value_or(SqlError{"XX000", "storage: no read connection"});
      return out;
    }
    Conn& c = *lease.conn;
    // One transaction gives the request one snapshot: the catalog rows and table rows it reads fit
    // together even while the writer commits.
    if (auto e = c.Exec("BEGIN")) {
      out.error = e;
      return out;
    }
    Exec ex(c, false, info);
    for (const auto& st : stmts) {
      StatementResult r;
      if (auto e = ex.Run(st, r)) {
        out.error = e;
        break;
      }
      out.results.push_back(std::move(r));
    }
    // There is nothing to save, and this runs after an error too: it lets go of the snapshot,
    // which would otherwise hold back checkpoints of the log.
    c.Exec("COMMIT");
    if (!sqlite3_get_autocommit(c.raw())) c.Exec("ROLLBACK");
    return out;
  }

  // Queues the job and returns when it is done. There is no writer thread: a submitter that finds
  // nobody leading takes the lead and runs groups until its own job is done, while the others
  // wait. Jobs that arrive during a commit gather in the queue and share the next one.
  void Submit(Job& job) {
    std::unique_lock lk(qMu_);
    queue_.push_back(&job);
    while (!job.done) {
      if (leading_) {
        qCv_.wait(lk);
        continue;
      }
      leading_ = true;
      // Takes more than one round when over kMaxGroupJobs jobs, or a durability change, stand
      // ahead of this thread's own job.
      while (!job.done) {
        std::vector<Job*> batch;
        while (!queue_.empty() && batch.size() < kMaxGroupJobs) {
          Job* j = queue_.front();
          // A durability change runs in a group of its own (its pragma follows the commit).
          if (j->setStrict && !batch.empty()) break;
          queue_.pop_front();
          batch.push_back(j);
          if (j->setStrict) break;
        }
        // Released while the database works, so that other threads can queue their jobs for the
        // next group.
        lk.unlock();
        try {
          RunGroup(batch);
        } catch (const std::exception& e) {
          // Out of memory in the middle of a group: nobody may be left waiting, and the
          // transaction must not stay open.
          if (!sqlite3_get_autocommit(writer_->raw())) writer_->Exec("ROLLBACK");
          // The rollback took the work of the jobs that had already finished as well, so the group
          // fails as a whole.
          for (Job* j : batch) {
            j->out.results.clear();
            j->out.error = SqlError{"53200", std::string("out of memory: ") + e.what()};
            j->info = {};
          }
        }
        lk.lock();
        // Once the lock is released, a submitter may return and its job is gone, so the pointers
        // in batch must not be used after this.
        for (Job* j : batch) j->done = true;
        qCv_.notify_all();
      }
      // Threads whose jobs are still queued are woken below and one of them takes the lead;
      // without that wake-up they would wait for good.
      leading_ = false;
      qCv_.notify_all();
    }
  }

  // Runs the batch in one transaction with a savepoint around each job, so a failing job is undone
  // alone and the others still commit. When the transaction itself fails, they all do. Error
  // returns roll back first where a transaction is still open, because the next BEGIN would fail
  // inside one.
  void RunGroup(const std::vector<Job*>& batch) {
    Conn& w = *writer_;
    // A job that failed earlier keeps its own error, which says more than the group's.
    auto failAll = [&](const SqlError& e) {
      for (Job* j : batch) {
        if (!j->out.error) j->out.error = e;
        j->info = {};
      }
    };
    // Takes the write lock at once. A plain BEGIN would ask for it at the first write and could be
    // refused there, after a job had already read.
    if (auto e = w.Exec("BEGIN IMMEDIATE")) {
      failAll(*e);
      return;
    }
    for (std::size_t k = 0; k < batch.size(); ++k) {
      Job* j = batch[k];
      if (auto e = w.Exec("SAVEPOINT job")) {
        failAll(*e);
        w.Exec("ROLLBACK");
        return;
      }
      Exec ex(w, true, j->info);
      if (j->stmts) {
        for (const auto& st : *j->stmts) {
          StatementResult r;
          if (auto e = ex.Run(st, r)) {
            j->out.error = e;
            break;
          }
          j->out.results.push_back(std::move(r));
        }
      }
      if (!j->out.error && j->fn) j->out.error = j->fn(w);
      if (sqlite3_get_autocommit(w.raw())) {
        // SQLite rolled the whole transaction back by itself (I/O error, disk full): every
        // job of the group is lost, not just this one.
        SqlError e = j->out.error.value_or(SqlError{"XX000", "storage: transaction rolled back"});
        failAll(SqlError{e.sqlstate, e.message});
        return;
      }
      if (j->out.error) {
        j->info = {};
        // ROLLBACK TO undoes the work but leaves the savepoint open, so a failed job needs the
        // RELEASE below too.
        if (auto e = w.Exec("ROLLBACK TO job")) {
          failAll(*e);
          w.Exec("ROLLBACK");
          return;
        }
      }
      if (auto e = w.Exec("RELEASE job")) {
        failAll(*e);
        w.Exec("ROLLBACK");
        return;
      }
    }
    // The group shares this commit and, in strict mode, its sync. The jobs count as successful
    // only once it has gone through.
    if (auto e = w.Exec("COMMIT")) {
      if (!sqlite3_get_autocommit(w.raw())) w.Exec("ROLLBACK");
      failAll(*e);
      return;
    }
    for (Job* j : batch) {
      if (j->setStrict && !j->out.error) {
        if (auto e = w.Exec(*j->setStrict ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL")) {
          j->out.error = e;
        } else {
          strict_ = *j->setStrict;
        }
      }
    }
  }

  // The database must be idle: this runs from the destructor or under the exclusive lifeMu_.
  void CloseAll() {
    {
      std::lock_guard lk(poolMu_);
      free_.clear();
    }
    writer_.reset();
  }

  std::string name_;
  std::string path_;
  int maxReaders_;
  std::atomic<bool> dropped_{false};
  std::shared_mutex lifeMu_;

  std::unique_ptr<Conn> writer_;
  bool strict_ = true;

  std::mutex qMu_;
  std::condition_variable qCv_;
  // Jobs no leader has taken yet, oldest first. qMu_ guards this and leading_.
  std::deque<Job*> queue_;
  bool leading_ = false;

  std::mutex poolMu_;
  std::condition_variable poolCv_;
  std::vector<std::unique_ptr<Conn>> free_;
  // Connections that exist or are being opened, leased ones included; free_ holds those not in
  // use. poolMu_ guards both.
  int opened_ = 0;
};

// ---- the catalog of databases ---------------------------------------------------------------

void SyncDir(const std::string& dir) {
  // Syncing a file does not cover its name in the directory. Without this a crash could undo the
  // creation or removal of a file after it was reported done.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Holds the open databases by name, with mu_ guarding open_ and dropping_. A database is opened
// when first asked for and stays open until it is dropped or the storage goes. Callers share
// ownership, so a dropped object lives on while someone holds it and answers with "no such
// database".
class SqliteStorage final : public Storage {
 public:
  SqliteStorage(SqliteStorageOptions opts, int lockFd) : opts_(std::move(opts)), lockFd_(lockFd) {}
  ~SqliteStorage() override {
    {
      std::lock_guard lk(mu_);
      // Lets go of the databases before the lock file is closed, since closing it allows another
      // engine into the directory.
      open_.clear();
    }
    ::close(lockFd_);
  }

  std::variant<std::shared_ptr<Database>, SqlError> Open(std::string_view name) override {
    auto db = Get(name);
    if (auto* e = std::get_if<SqlError>(&db)) return *e;
    return std::shared_ptr<Database>(std::get<std::shared_ptr<SqliteDb>>(db));
  }

  std::optional<SqlError> Create(std::string_view name) override {
    if (!sql::ValidName(name)) return SqlError{"42602", "invalid database name \"" + std::string(name) + "\""};
    // Held to the end, so that two calls for one name cannot both find it free.
    std::lock_guard lk(mu_);
    std::string path = PathOf(name);
    std::error_code ec;
    if (dropping_.count(std::string(name))) {
      return SqlError{"55006", "database \"" + std::string(name) + "\" is being dropped"};
    }
    if (open_.count(std::string(name)) || fs::exists(path, ec)) {
      return SqlError{"42P04", "database \"" + std::string(name) + "\" already exists"};
    }
    // Leftovers of a database dropped during a crash must not be read as part of this one.
    fs::remove(path + "-wal", ec);
    fs::remove(path + "-shm", ec);
    auto db = std::make_shared<SqliteDb>(std::string(name), path, opts_.readConnsPerDatabase);
    if (auto e = db->Init(true)) {
      // Closes the connection before its files are removed.
      db.reset();
      fs::remove(path, ec);
      fs::remove(path + "-wal", ec);
      fs::remove(path + "-shm", ec);
      return e;
    }
    SyncDir(opts_.dataDir);
    open_.emplace(std::string(name), std::move(db));
    return std::nullopt;
  }

  std::optional<SqlError> Drop(std::string_view name) override {
    auto got = Get(name);
    if (auto* e = std::get_if<SqlError>(&got)) return *e;
    auto db = std::get<std::shared_ptr<SqliteDb>>(got);
    {
      std::lock_guard lk(mu_);
      auto it = open_.find(std::string(name));
      // Another Drop may have been faster, and the name may even belong to a new database by now.
      // Comparing the pointers keeps this call from dropping that one.
      if (it == open_.end() || it->second != db) return NoSuchDatabase(name);
      open_.erase(it);
      // Until the files are gone, Get and List treat the name as absent and Create refuses it.
      dropping_.insert(std::string(name));
    }
    // Waiting for the database's running requests happens outside the catalog lock, so that
    // sessions of other databases keep connecting meanwhile.
    db->Retire();
    std::lock_guard lk(mu_);
    dropping_.erase(std::string(name));
    std::error_code ec;
    fs::remove(db->path() + "-wal", ec);
    fs::remove(db->path() + "-shm", ec);
    // remove returns false without an error code when the file was not there, and that counts as
    // dropped.
    if (!fs::remove(db->path(), ec) && ec) {
      return SqlError{"58030", "could not remove database file: " + ec.message()};
    }
    SyncDir(opts_.dataDir);
    return std::nullopt;
  }

  std::variant<std::vector<std::string>, SqlError> List() override {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(opts_.dataDir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string f = it->path().filename().string();
      // The length test makes sure that a name stands before ".db", and files such as x.db-wal
      // fail the suffix test. A database need not be open to be listed.
      if (f.size() > 3 && f.ends_with(".db") && sql::ValidName(std::string_view(f).substr(0, f.size() - 3)) &&
          !dropping_.count(f.substr(0, f.size() - 3))) {
        out.push_back(f.substr(0, f.size() - 3));
      }
    }
    if (ec) return SqlError{"58030", "could not list the data directory: " + ec.message()};
    std::sort(out.begin(), out.end());
    return out;
  }

  std::optional<SqlError> SetDurability(std::string_view name, bool strict) override {
    auto got = Get(name);
    if (auto* e = std::get_if<SqlError>(&got)) return *e;
    return std::get<std::shared_ptr<SqliteDb>>(got)->SetDurability(strict);
  }

  void Sweep() override {
    // Goes by the files and not by open_, so a database that nobody has used since the start is
    // swept too; Get opens it. One that cannot be opened is passed over.
    auto list = List();
    if (!std::holds_alternative<std::vector<std::string>>(list)) return;
    std::int64_t now = NowMs();
    for (const auto& n : std::get<std::vector<std::string>>(list)) {
      auto got = Get(n);
      if (auto* db = std::get_if<std::shared_ptr<SqliteDb>>(&got)) {
        (*db)->SweepRetention(now, static_cast<std::int64_t>(opts_.tombstonesKeptFor.count()));
      }
    }
  }

 private:
  std::string PathOf(std::string_view name) const { return opts_.dataDir + "/" + std::string(name) + ".db"; }

  // mu_ is held while a file is opened, so that two callers cannot end up with two SqliteDb
  // objects, and so two writers, for one file.
  std::variant<std::shared_ptr<SqliteDb>, SqlError> Get(std::string_view name) {
    // The name becomes part of a path, so it is checked before it reaches the file system.
    if (!sql::ValidName(name)) return NoSuchDatabase(name);
    std::lock_guard lk(mu_);
    auto it = open_.find(std::string(name));
    if (it != open_.end()) return it->second;
    if (dropping_.count(std::string(name))) return NoSuchDatabase(name);
    std::string path = PathOf(name);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return NoSuchDatabase(name);
    auto db = std::make_shared<SqliteDb>(std::string(name), path, opts_.readConnsPerDatabase);
    if (auto e = db->Init(false)) return *e;
    open_.emplace(std::string(name), db);
    return db;
  }

  SqliteStorageOptions opts_;
  int lockFd_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<SqliteDb>> open_;
  std::set<std::string> dropping_;
};

}  // namespace

std::variant<std::unique_ptr<Storage>, SqlError> OpenSqliteStorage(const SqliteStorageOptions& options) {
  if (options.dataDir.empty()) return SqlError{"58030", "no data directory given"};
  std::error_code ec;
  fs::create_directories(options.dataDir, ec);
  if (ec) return SqlError{"58030", "data directory " + options.dataDir + ": " + ec.message()};
  std::string lockPath = options.dataDir + "/.ravo-db.lock";
  // The lock belongs to this descriptor, which SqliteStorage keeps for its lifetime. The kernel
  // releases it when the process ends, so a lock file left by a crash does not block the next
  // start. O_CLOEXEC keeps programs started from this process from holding it.
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return SqlError{"58030", "data directory " + options.dataDir + ": cannot open lock file: " + std::strerror(errno)};
  // LOCK_NB makes a second engine fail at once instead of waiting for the first to stop.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return SqlError{"55006", "data directory " + options.dataDir + " is in use by another ravo-db"};
  }
  SqliteStorageOptions o = options;
  // With 0 a Lease could neither find nor open a connection and would wait for good.
  if (o.readConnsPerDatabase < 1) o.readConnsPerDatabase = 1;
  return std::unique_ptr<Storage>(std::make_unique<SqliteStorage>(std::move(o), fd));
}

}  // namespace ravo::engine::storage
