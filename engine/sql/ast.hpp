// The engine dialect's syntax tree: one Statement per ";"-separated statement of a request.
// Names are already folded to lower case (unquoted) and checked against the name rule by the
// parser; literal values are kept as written so the executor can read them by the column's
// type, as PostgreSQL reads an untyped literal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ravo::engine::sql {

enum class ColType { Text, Int, Bytes, Bool };

// The dialect's name for a type ("TEXT", "INT", "BYTES", "BOOL").
const char* ColTypeName(ColType t);

struct ColumnDef {
  std::string name;
  ColType type = ColType::Text;
};

// A literal as written. For Number, str() is the decimal digits with an optional leading "-"
// and optional fraction ("-12", "4.25"); for String, the unescaped content.
//
// The content is a view into the request text the statement was parsed from, so that a large
// literal (a message body) is not copied, unless it differs from what was written (a doubled
// quote, a sign written apart from its digits): then the Value holds it.
struct Value {
  enum class Kind { Null, Bool, Number, String };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string_view view;  // into the request text; when !owned
  std::string own;        // when owned
  bool owned = false;

  std::string_view str() const { return owned ? std::string_view(own) : view; }
};

enum class CmpOp { Eq, Ne, Lt, Le, Gt, Ge };

const char* CmpOpText(CmpOp op);

struct Comparison {
  std::string column;
  CmpOp op = CmpOp::Eq;
  Value value;
};

// AND-joined comparisons; empty means no WHERE.
using Where = std::vector<Comparison>;

struct CreateDatabase { std::string name; };
struct DropDatabase { std::string name; };
struct ShowDatabases {};
struct AlterDatabaseDurability {
  std::string name;
  bool strict = true;
};
struct ShowDurability {};
struct ShowTables {};
struct ShowColumns { std::string table; };
struct ShowSync { std::string table; };

struct CreateTable {
  std::string name;
  bool rows = false;                        // CREATE ROWS TABLE
  std::vector<ColumnDef> columns;
  std::optional<std::int64_t> retentionDays;  // WITH (RETENTION n d)
  bool sync = false;                          // WITH (SYNC)
};

struct AlterTable {
  enum class Action { SetRetention, SetSync, AddColumn };
  std::string table;
  Action action = Action::SetSync;
  std::int64_t retentionDays = 0;
  ColumnDef column;
};

struct DropTable { std::string name; };

struct Select {
  std::string table;
  std::vector<std::string> columns;  // empty means "*"
  Where where;
  std::optional<std::int64_t> limit;
};

struct Insert {
  std::string table;
  std::vector<std::string> columns;  // empty: every writable column in table order
  std::vector<std::vector<Value>> rows;
};

struct Assignment {
  std::string column;
  Value value;
};

struct Update {
  std::string table;
  std::vector<Assignment> set;
  Where where;
};

struct Delete {
  std::string table;
  Where where;
};

struct Listen { std::string channel; };

using Statement = std::variant<CreateDatabase, DropDatabase, ShowDatabases, AlterDatabaseDurability,
                               ShowDurability, ShowTables, ShowColumns, ShowSync, CreateTable,
                               AlterTable, DropTable, Select, Insert, Update, Delete, Listen>;

// The command tag word(s) for a statement that returns no rows count ("CREATE TABLE", ...).
std::string StatementName(const Statement& s);

// True for statements that change stored data or schema (they run on the database's writer).
bool IsWrite(const Statement& s);

}  // namespace ravo::engine::sql
