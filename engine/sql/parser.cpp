#include "engine/sql/parser.hpp"

#include "base/encoding.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

namespace ravo::engine::sql {

const char* ColTypeName(ColType t) {
  switch (t) {
    case ColType::Text: return "TEXT";
    case ColType::Int: return "INT";
    case ColType::Bytes: return "BYTES";
    case ColType::Bool: return "BOOL";
  }
  // Reached only by a value outside the enum; the cases have no default, so a compiler can warn
  // when a new ColType is missing here.
  return "TEXT";
}

// Gives one spelling per operator: a comparison written with != comes back as <>, since both parse
// to CmpOp::Ne.
const char* CmpOpText(CmpOp op) {
  switch (op) {
    case CmpOp::Eq: return "=";
    case CmpOp::Ne: return "<>";
    case CmpOp::Lt: return "<";
    case CmpOp::Le: return "<=";
    case CmpOp::Gt: return ">";
    case CmpOp::Ge: return ">=";
  }
  return "=";
}

namespace {

// Merges several lambdas into one visitor: it inherits from each and pulls their call operators
// into a single overload set, so std::visit picks by the statement's type.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Deduction guide that lets Overloaded{...} take its base types from the lambdas passed to it.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// The exact-type lambdas win over the generic one, which is left with the five SHOW statements. A
// new Statement alternative without its own lambda would compile and be named "SHOW", so add one
// here too.
std::string StatementName(const Statement& s) {
  return std::visit(Overloaded{
                        [](const CreateDatabase&) { return std::string("CREATE DATABASE"); },
                        [](const DropDatabase&) { return std::string("DROP DATABASE"); },
                        [](const AlterDatabaseDurability&) { return std::string("ALTER DATABASE"); },
                        [](const CreateTable&) { return std::string("CREATE TABLE"); },
                        [](const AlterTable&) { return std::string("ALTER TABLE"); },
                        [](const DropTable&) { return std::string("DROP TABLE"); },
                        [](const Select&) { return std::string("SELECT"); },
                        [](const Insert&) { return std::string("INSERT"); },
                        [](const Update&) { return std::string("UPDATE"); },
                        [](const Delete&) { return std::string("DELETE"); },
                        [](const Listen&) { return std::string("LISTEN"); },
                        [](const auto&) { return std::string("SHOW"); },
                    },
                    s);
}

// Lists the writes by hand, so a new alternative counts as a non-write until it is added. CREATE,
// DROP and ALTER DATABASE give false here, as do LISTEN, SELECT and the SHOW statements.
bool IsWrite(const Statement& s) {
  return std::holds_alternative<CreateTable>(s) || std::holds_alternative<AlterTable>(s) ||
         std::holds_alternative<DropTable>(s) || std::holds_alternative<Insert>(s) ||
         std::holds_alternative<Update>(s) || std::holds_alternative<Delete>(s);
}

// Expects a name already folded: an upper-case letter or a non-ASCII byte is refused, not
// converted. A leading digit is fine ("2fa_codes"), a leading underscore is not, and the length
// limit counts bytes, so 128 passes and 129 fails.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name[0] == '_') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

namespace {

// Keywords have no kind of their own: they arrive as Word and the parser compares their text.
// QuotedName is kept apart so that a quoted "from" can never act as a keyword.
enum class Tok { End, Word, QuotedName, String, Number, Symbol };

// One token, read in place by the lexer: its text is a view of the input wherever it can be,
// so that reading a large literal copies nothing.
struct Token {
  Tok kind = Tok::End;
  std::string_view raw;   // as written, for messages
  // A word folded to lower case (in word); a name's or string's content, unescaped (a view of
  // the input, or of unescaped when a doubled quote was undone); else raw.
  std::string_view text;
  std::string word;
  std::string unescaped;
  bool escaped = false;  // text views unescaped

  Token() = default;
  Token(const Token&) = delete;  // text may view the token's own strings
  Token& operator=(const Token&) = delete;
};

// Counted in bytes, not characters; it keeps a long token or an unterminated string from filling
// the error message.
constexpr std::size_t kMaxQuote = 60;

std::string Quote(std::string_view s) {
  std::string out = "\"";
  if (s.size() > kMaxQuote) {
    // Cut on a UTF-8 boundary so the message stays valid text.
    std::size_t n = kMaxQuote;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    // s[n] is the first byte left out. If a three-byte character fills bytes 59 to 61, byte 60 is
    // a continuation, so n steps back to 59 and the whole character is dropped rather than split.
    out.append(s.substr(0, n));
    out += "...";
  } else {
    out.append(s);
  }
  out += '"';
  return out;
}

SqlError SyntaxAt(const Token& t) {
  // The end token has an empty raw, so quoting it would show nothing useful.
  if (t.kind == Tok::End) return {"42601", "syntax error at end of input"};
  return {"42601", "syntax error at or near " + Quote(t.raw)};
}

// Plain ASCII ranges, so the result does not depend on the locale and bytes above 127 are never
// letters. The underscore starts a word, so _x is read whole and then refused as an invalid name
// instead of as a stray symbol.
bool IsWordStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWordChar(char c) { return IsWordStart(c) || IsDigit(c); }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  // Reads the next token; false with err set on a lexical error.
  bool Next(Token& t, SqlError& err) {
    if (!SkipSpaceAndComments(err)) return false;
    t.kind = Tok::End;
    t.raw = {};
    t.text = {};
    t.escaped = false;
    if (pos_ >= in_.size()) {
      t.kind = Tok::End;
      t.raw = {};
      return true;
    }
    std::size_t start = pos_;
    char c = in_[pos_];
    if (c == '\'') return ReadQuoted(t, err, '\'', Tok::String);
    if (c == '"') return ReadQuoted(t, err, '"', Tok::QuotedName);
    if (IsDigit(c)) {
      while (pos_ < in_.size() && IsWordChar(in_[pos_])) ++pos_;
      std::string_view w = in_.substr(start, pos_ - start);
      bool allDigits = true;
      for (char d : w) allDigits = allDigits && IsDigit(d);
      if (!allDigits) {
        // Names may begin with a digit ("2fa_codes").
        t.kind = Tok::Word;
        t.raw = w;
        Fold(t);
        return true;
      }
      if (pos_ + 1 < in_.size() && in_[pos_] == '.' && IsDigit(in_[pos_ + 1])) {
        ++pos_;
        while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
      }
      if (pos_ < in_.size() && IsWordStart(in_[pos_])) {
        // "4.2e5" or "1.5abc": not a number this dialect writes.
        while (pos_ < in_.size() && IsWordChar(in_[pos_])) ++pos_;
        t.kind = Tok::Number;
        t.raw = in_.substr(start, pos_ - start);
        err = SyntaxAt(t);
        return false;
      }
      const std::string_view digits = in_.substr(start, pos_ - start);
      t.kind = Tok::Number;
      t.raw = digits;
      t.text = digits;
      return true;
    }
    if (IsWordStart(c)) {
      while (pos_ < in_.size() && IsWordChar(in_[pos_])) ++pos_;
      t.kind = Tok::Word;
      t.raw = in_.substr(start, pos_ - start);
      Fold(t);
      return true;
    }
    // Symbols: two-character operators first.
    if (pos_ + 1 < in_.size()) {
      std::string_view two = in_.substr(pos_, 2);
      if (two == "<=" || two == ">=" || two == "<>" || two == "!=") {
        pos_ += 2;
        t.kind = Tok::Symbol;
        t.raw = two;
        t.text = two;
        return true;
      }
    }
    switch (c) {
      case '(': case ')': case ',': case ';': case '*': case '=': case '<': case '>': case '-':
      case '+':
      {
        ++pos_;
        const std::string_view sym = in_.substr(start, 1);
        t.kind = Tok::Symbol;
        t.raw = sym;
        t.text = sym;
        return true;
      }
      default:
        break;
    }
    // Anything else: show the character (a whole UTF-8 sequence when it is one).
    std::size_t n = 1;
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0xC0) {
      while (start + n < in_.size() && n < 4 && (static_cast<unsigned char>(in_[start + n]) & 0xC0) == 0x80) ++n;
    }
    t.kind = Tok::Symbol;
    t.raw = in_.substr(start, n);
    if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xC0)) {
      err = {"42601", "syntax error at or near byte 0x" + base::HexEncode(std::string_view(&c, 1))};
    } else {
      err = SyntaxAt(t);
    }
    return false;
  }

 private:
  // A word's text: folded to lower case, in the token's own string (which keeps its room).
  static void Fold(Token& t) {
    t.word.clear();
    for (char d : t.raw) t.word += Lower(d);
    t.text = t.word;
  }

  // Loops until something other than space or a comment is next, since the two can alternate.
  // Reaching the end of input is a success; only an unclosed block comment fails.
  bool SkipSpaceAndComments(SqlError& err) {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '-' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '-') {
        while (pos_ < in_.size() && in_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '*') {
        // Block comments nest, as in PostgreSQL; a counter, not recursion.
        std::size_t start = pos_;
        std::size_t depth = 0;
        while (pos_ < in_.size()) {
          if (in_[pos_] == '/' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '*') {
            ++depth;
            pos_ += 2;
          } else if (in_[pos_] == '*' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '/') {
            --depth;
            pos_ += 2;
            if (depth == 0) break;
          } else {
            ++pos_;
          }
        }
        // The input ran out with a level still open; the message quotes from the outermost opening
        // marker.
        if (depth != 0) {
          err = {"42601", "unterminated /* comment at or near " + Quote(in_.substr(start))};
          return false;
        }
      } else {
        break;
      }
    }
    return true;
  }

  // The content is a view of the input unless a doubled quote has to be undone: then it is
  // gathered, unescaped, in the token's own string.
  bool ReadQuoted(Token& t, SqlError& err, char q, Tok kind) {
    std::size_t start = pos_;
    ++pos_;
    std::size_t segment = pos_;
    for (;;) {
      std::size_t close = in_.find(q, pos_);
      if (close == std::string_view::npos) {
        err = {"42601", std::string(kind == Tok::String ? "unterminated quoted string" : "unterminated quoted identifier") +
                            " at or near " + Quote(in_.substr(start))};
        return false;
      }
      if (close + 1 < in_.size() && in_[close + 1] == q) {
        if (!t.escaped) {
          t.unescaped.clear();
          t.escaped = true;
        }
        t.unescaped.append(in_.substr(segment, close - segment));
        t.unescaped += q;  // a doubled quote stands for one
        pos_ = close + 2;
        segment = pos_;
        continue;
      }
      if (t.escaped) {
        t.unescaped.append(in_.substr(segment, close - segment));
        t.text = t.unescaped;
      } else {
        t.text = in_.substr(segment, close - segment);
      }
      pos_ = close + 1;
      break;
    }
    t.kind = kind;
    t.raw = in_.substr(start, pos_ - start);
    return true;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

// Words that cannot stand as a bare name (quote them to use them as one).
bool IsReserved(std::string_view w) {
  // Lower case, to match folded words. Words such as database, rows, sync, retention and columns
  // are not listed, so they act as keywords only where the grammar looks for them and still work
  // as bare names.
  static constexpr std::string_view kReserved[] = {
      "select", "from", "where", "and", "or", "not", "limit", "order", "by", "insert", "into",
      "values", "update", "set", "delete", "null", "true", "false", "with", "create", "drop",
      "alter", "table", "show", "listen", "as", "group", "having", "union", "is", "in", "like"};
  for (auto r : kReserved) {
    if (w == r) return true;
  }
  return false;
}

class Parser {
 public:
  Parser(std::string_view in, const Limits& limits) : lex_(in), limits_(limits) {}

  std::variant<std::vector<Statement>, SqlError> Run() {
    std::vector<Statement> out;
    if (!Advance()) return err_;
    for (;;) {
      // Skips empty statements, so an empty request or ";;" gives an empty list rather than an
      // error.
      while (IsSym(";")) {
        if (!Advance()) return err_;
      }
      if (cur_.kind == Tok::End) break;
      // Tested only once another statement is known to begin. With a limit of 2, "a;b;" passes
      // this check and "a;b;c" is refused before c is parsed.
      if (out.size() >= limits_.maxStatements) {
        return SqlError{"54000", "too many statements in one request (at most " +
                                     std::to_string(limits_.maxStatements) + ")"};
      }
      std::optional<Statement> st = ParseStatement();
      if (!st) return err_;
      out.push_back(std::move(*st));
      if (cur_.kind == Tok::End) break;
      // A complete statement must be followed by a separator or the end, which is what catches
      // trailing words.
      if (!IsSym(";")) return SyntaxAt(cur_);
    }
    return out;
  }

 private:
  // Writes a lexical error straight into err_ and marks the parse as failed, so a later Fail
  // cannot replace it.
  bool Advance() {
    if (!lex_.Next(cur_, err_)) {
      failed_ = true;
      return false;
    }
    return true;
  }

  // Keeps the first error, the one nearest the cause, and returns false so that callers can write
  // return Fail(...).
  bool Fail(SqlError e) {
    if (!failed_) {
      err_ = std::move(e);
      failed_ = true;
    }
    return false;
  }
  bool FailHere() { return Fail(SyntaxAt(cur_)); }

  // Matches bare words only, in any letter case as typed, because text is folded; w must be given
  // in lower case.
  bool IsWord(std::string_view w) const { return cur_.kind == Tok::Word && cur_.text == w; }
  bool IsSym(std::string_view s) const { return cur_.kind == Tok::Symbol && cur_.text == s; }

  bool Expect(std::string_view word) {
    if (!IsWord(word)) return FailHere();
    return Advance();
  }
  bool ExpectSym(std::string_view s) {
    if (!IsSym(s)) return FailHere();
    return Advance();
  }

  bool Name(std::string& out) {
    if (cur_.kind == Tok::Word) {
      if (IsReserved(cur_.text)) return FailHere();
    } else if (cur_.kind != Tok::QuotedName) {
      return FailHere();
    }
    if (!ValidName(cur_.text)) {
      return Fail({"42602", "invalid name " + Quote(cur_.raw) +
                                ": names are 1 to 128 lower-case letters, digits and _, not beginning with _"});
    }
    out.assign(cur_.text);
    return Advance();
  }

  bool Type(ColType& t) {
    if (cur_.kind != Tok::Word) return FailHere();
    std::string_view w = cur_.text;
    if (w == "text" || w == "varchar") {
      t = ColType::Text;
    } else if (w == "int" || w == "integer" || w == "bigint" || w == "int8") {
      t = ColType::Int;
    } else if (w == "bytes" || w == "bytea") {
      t = ColType::Bytes;
    } else if (w == "bool" || w == "boolean") {
      t = ColType::Bool;
    } else {
      return Fail({"42704", "type " + Quote(cur_.raw) + " does not exist (use TEXT, INT, BYTES or BOOL)"});
    }
    return Advance();
  }

  bool Integer(std::int64_t& v) {
    bool neg = false;
    if (IsSym("-") || IsSym("+")) {
      neg = IsSym("-");
      if (!Advance()) return false;
    }
    if (cur_.kind != Tok::Number) return FailHere();
    if (cur_.text.find('.') != std::string_view::npos) {
      return Fail({"22P02", "invalid input syntax for type bigint: " + Quote(cur_.raw)});
    }
    std::string digits = (neg ? "-" : "") + std::string(cur_.text);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || p != digits.data() + digits.size()) {
      return Fail({"22003", "value " + Quote(digits) + " is out of range for type bigint"});
    }
    return Advance();
  }

  bool Literal(Value& v) {
    if (cur_.kind == Tok::String) {
      v.kind = Value::Kind::String;
      if (cur_.escaped) {
        v.owned = true;
        v.own = std::move(cur_.unescaped);
        cur_.text = {};
      } else {
        v.view = cur_.text;
      }
      return Advance();
    }
    if (cur_.kind == Tok::Word) {
      if (cur_.text == "null") {
        v.kind = Value::Kind::Null;
        return Advance();
      }
      if (cur_.text == "true" || cur_.text == "false") {
        v.kind = Value::Kind::Bool;
        v.boolean = cur_.text == "true";
        return Advance();
      }
      return FailHere();
    }
    bool neg = false;
    if (IsSym("-") || IsSym("+")) {
      neg = IsSym("-");
      if (!Advance()) return false;
    }
    if (cur_.kind != Tok::Number) return FailHere();
    v.kind = Value::Kind::Number;
    if (neg) {
      v.owned = true;
      v.own = "-" + std::string(cur_.text);
    } else {
      v.view = cur_.text;
    }
    return Advance();
  }

  // n is the number of items already held, and the call comes before the next one is read, so
  // exactly maxListItems are allowed.
  bool CheckList(std::size_t n) {
    if (n >= limits_.maxListItems) {
      return Fail({"54000", "too many items in one list (at most " + std::to_string(limits_.maxListItems) + ")"});
    }
    return true;
  }

  bool ColumnDefs(std::vector<ColumnDef>& cols) {
    if (!ExpectSym("(")) return false;
    // An empty list is accepted, but a trailing comma is not, because after a comma the loop
    // insists on another name.
    if (IsSym(")")) return Advance();
    for (;;) {
      if (!CheckList(cols.size())) return false;
      ColumnDef d;
      if (!Name(d.name) || !Type(d.type)) return false;
      cols.push_back(std::move(d));
      if (IsSym(",")) {
        if (!Advance()) return false;
        continue;
      }
      return ExpectSym(")");
    }
  }

  // RETENTION n d: the unit is days, written "d", "day" or "days".
  bool Retention(std::int64_t& days) {
    // The number and unit need a space between them: "30 d" gives two tokens, while "30d" is a
    // single word and fails in Integer. Zero and negative counts parse and are stored as written.
    if (!Expect("retention") || !Integer(days)) return false;
    if (IsWord("d") || IsWord("day") || IsWord("days")) return Advance();
    return FailHere();
  }

  bool WhereClause(Where& w) {
    if (!IsWord("where")) return true;
    if (!Advance()) return false;
    for (;;) {
      if (!CheckList(w.size())) return false;
      Comparison c;
      if (!Name(c.column)) return false;
      if (cur_.kind != Tok::Symbol) return FailHere();
      std::string_view s = cur_.text;
      if (s == "=") c.op = CmpOp::Eq;
      else if (s == "<>" || s == "!=") c.op = CmpOp::Ne;
      else if (s == "<") c.op = CmpOp::Lt;
      else if (s == "<=") c.op = CmpOp::Le;
      else if (s == ">") c.op = CmpOp::Gt;
      else if (s == ">=") c.op = CmpOp::Ge;
      else return FailHere();
      if (!Advance() || !Literal(c.value)) return false;
      w.push_back(std::move(c));
      if (!IsWord("and")) return true;
      if (!Advance()) return false;
    }
  }

  // Chooses by the leading word and leaves it for the chosen method to step over.
  std::optional<Statement> ParseStatement() {
    std::optional<Statement> st;
    bool ok = false;
    if (IsWord("create")) ok = ParseCreate(st);
    else if (IsWord("drop")) ok = ParseDrop(st);
    else if (IsWord("show")) ok = ParseShow(st);
    else if (IsWord("alter")) ok = ParseAlter(st);
    else if (IsWord("select")) ok = ParseSelect(st);
    else if (IsWord("insert")) ok = ParseInsert(st);
    else if (IsWord("update")) ok = ParseUpdate(st);
    else if (IsWord("delete")) ok = ParseDelete(st);
    else if (IsWord("listen")) ok = ParseListen(st);
    else FailHere();
    // st may already be filled when a method fails, as in ParseShow, so the outcome rests on ok
    // alone.
    if (!ok) return std::nullopt;
    return st;
  }

  bool ParseCreate(std::optional<Statement>& st) {
    if (!Advance()) return false;
    if (IsWord("database")) {
      CreateDatabase c;
      if (!Advance() || !Name(c.name)) return false;
      st = std::move(c);
      return true;
    }
    CreateTable c;
    // After ROWS only TABLE can follow, as the DATABASE form has been ruled out by then.
    if (IsWord("rows")) {
      c.rows = true;
      if (!Advance()) return false;
    }
    if (!Expect("table") || !Name(c.name) || !ColumnDefs(c.columns)) return false;
    if (IsWord("with")) {
      // A rows table takes no options, so the error points at WITH itself.
      if (c.rows) return FailHere();
      if (!Advance() || !ExpectSym("(")) return false;
      // Options may come in any order but once each: a repeated one matches neither branch and is
      // reported as a syntax error. At least one is required inside the parentheses.
      bool sawRetention = false, sawSync = false;
      for (;;) {
        if (IsWord("retention") && !sawRetention) {
          std::int64_t d = 0;
          if (!Retention(d)) return false;
          c.retentionDays = d;
          sawRetention = true;
        } else if (IsWord("sync") && !sawSync) {
          c.sync = true;
          sawSync = true;
          if (!Advance()) return false;
        } else {
          return FailHere();
        }
        if (IsSym(",")) {
          if (!Advance()) return false;
          continue;
        }
        if (!ExpectSym(")")) return false;
        break;
      }
    }
    st = std::move(c);
    return true;
  }

  bool ParseDrop(std::optional<Statement>& st) {
    if (!Advance()) return false;
    if (IsWord("database")) {
      DropDatabase d;
      if (!Advance() || !Name(d.name)) return false;
      st = std::move(d);
      return true;
    }
    DropTable d;
    if (!Expect("table") || !Name(d.name)) return false;
    st = std::move(d);
    return true;
  }

  bool ParseShow(std::optional<Statement>& st) {
    if (!Advance()) return false;
    if (IsWord("databases")) {
      // Set before the keyword is consumed; if the next token is malformed, Advance returns false
      // and the value is discarded.
      st = ShowDatabases{};
      return Advance();
    }
    if (IsWord("durability")) {
      st = ShowDurability{};
      return Advance();
    }
    if (IsWord("tables")) {
      st = ShowTables{};
      return Advance();
    }
    if (IsWord("columns")) {
      ShowColumns s;
      if (!Advance() || !Expect("from") || !Name(s.table)) return false;
      st = std::move(s);
      return true;
    }
    if (IsWord("sync")) {
      ShowSync s;
      if (!Advance() || !Expect("from") || !Name(s.table)) return false;
      st = std::move(s);
      return true;
    }
    return FailHere();
  }

  bool ParseAlter(std::optional<Statement>& st) {
    if (!Advance()) return false;
    if (IsWord("database")) {
      AlterDatabaseDurability a;
      if (!Advance() || !Name(a.name) || !Expect("set") || !Expect("durability")) return false;
      if (IsWord("strict")) a.strict = true;
      else if (IsWord("relaxed")) a.strict = false;
      else return FailHere();
      if (!Advance()) return false;
      st = std::move(a);
      return true;
    }
    // One struct serves three actions, and only the fields belonging to the chosen action are
    // filled; the others keep their defaults.
    AlterTable a;
    if (!Expect("table") || !Name(a.table)) return false;
    if (IsWord("set")) {
      if (!Advance()) return false;
      if (IsWord("sync")) {
        a.action = AlterTable::Action::SetSync;
        if (!Advance()) return false;
      } else if (IsWord("retention")) {
        a.action = AlterTable::Action::SetRetention;
        if (!Retention(a.retentionDays)) return false;
      } else {
        return FailHere();
      }
    } else if (IsWord("add")) {
      a.action = AlterTable::Action::AddColumn;
      if (!Advance()) return false;
      // The word COLUMN is optional, so a bare column here is taken as the keyword. A column of
      // that name must be quoted, which makes it a QuotedName that IsWord does not match.
      if (IsWord("column") && !Advance()) return false;
      if (!Name(a.column.name) || !Type(a.column.type)) return false;
    } else {
      return FailHere();
    }
    st = std::move(a);
    return true;
  }

  bool ParseSelect(std::optional<Statement>& st) {
    Select s;
    if (!Advance()) return false;
    // Leaves columns empty, which stands for "*". The other branch adds at least one name, so the
    // two cannot be confused.
    if (IsSym("*")) {
      if (!Advance()) return false;
    } else {
      for (;;) {
        if (!CheckList(s.columns.size())) return false;
        // A column may stand in parentheses, "(name)" or "((name))"; the result column
        // keeps the name.
        std::size_t parens = 0;
        // Counted rather than recursed into, so deep nesting uses no stack. For "((a))" the count
        // reaches 2 and exactly two closing parentheses are then required.
        while (IsSym("(")) {
          ++parens;
          if (!Advance()) return false;
        }
        std::string n;
        if (!Name(n)) return false;
        for (; parens > 0; --parens) {
          if (!ExpectSym(")")) return false;
        }
        s.columns.push_back(std::move(n));
        if (!IsSym(",")) break;
        if (!Advance()) return false;
      }
    }
    if (!Expect("from") || !Name(s.table) || !WhereClause(s.where)) return false;
    if (IsWord("limit")) {
      std::int64_t n = 0;
      if (!Advance() || !Integer(n)) return false;
      // Zero is allowed, and leaving LIMIT out keeps the optional empty, so the two stay distinct.
      if (n < 0) return Fail({"2201W", "LIMIT must not be negative"});
      s.limit = n;
    }
    st = std::move(s);
    return true;
  }

  bool ParseInsert(std::optional<Statement>& st) {
    Insert ins;
    if (!Advance() || !Expect("into") || !Name(ins.table)) return false;
    // Without a column list, columns stays empty. An empty pair of parentheses is an error because
    // a name is required inside.
    if (IsSym("(")) {
      if (!Advance()) return false;
      for (;;) {
        if (!CheckList(ins.columns.size())) return false;
        std::string n;
        if (!Name(n)) return false;
        ins.columns.push_back(std::move(n));
        if (IsSym(",")) {
          if (!Advance()) return false;
          continue;
        }
        if (!ExpectSym(")")) return false;
        break;
      }
    }
    if (!Expect("values")) return false;
    // Runs across all rows of the statement. Since a row needs at least one value, it bounds the
    // number of rows too.
    std::size_t cells = 0;
    for (;;) {
      if (!ExpectSym("(")) return false;
      std::vector<Value> row;
      // Only a size hint; row lengths are not compared with the column list here.
      if (!ins.columns.empty()) row.reserve(ins.columns.size());
      for (;;) {
        // Counts the value before reading it. With a limit of 3, "(1,2),(3,4)" stops at the 4.
        if (++cells > limits_.maxInsertValues) {
          return Fail({"54000", "too many values in one INSERT (at most " + std::to_string(limits_.maxInsertValues) + ")"});
        }
        Value v;
        if (!Literal(v)) return false;
        row.push_back(std::move(v));
        if (IsSym(",")) {
          if (!Advance()) return false;
          continue;
        }
        if (!ExpectSym(")")) return false;
        break;
      }
      ins.rows.push_back(std::move(row));
      if (!IsSym(",")) break;
      if (!Advance()) return false;
    }
    st = std::move(ins);
    return true;
  }

  bool ParseUpdate(std::optional<Statement>& st) {
    Update u;
    if (!Advance() || !Name(u.table) || !Expect("set")) return false;
    for (;;) {
      if (!CheckList(u.set.size())) return false;
      Assignment a;
      // The right-hand side must be a literal, so an assignment cannot refer to another column.
      if (!Name(a.column) || !ExpectSym("=") || !Literal(a.value)) return false;
      u.set.push_back(std::move(a));
      if (!IsSym(",")) break;
      if (!Advance()) return false;
    }
    if (!WhereClause(u.where)) return false;
    st = std::move(u);
    return true;
  }

  bool ParseDelete(std::optional<Statement>& st) {
    Delete d;
    // Without a WHERE clause the tree carries an empty condition list, which stands for no filter.
    if (!Advance() || !Expect("from") || !Name(d.table) || !WhereClause(d.where)) return false;
    st = std::move(d);
    return true;
  }

  bool ParseListen(std::optional<Statement>& st) {
    Listen l;
    if (!Advance() || !Name(l.channel)) return false;
    st = std::move(l);
    return true;
  }

  Lexer lex_;
  // Held by reference, so the caller's Limits must outlive the parser; Parse uses a temporary one
  // that ends with the call.
  const Limits& limits_;
  Token cur_;
  // Meaningful only after a method has returned false.
  SqlError err_;
  bool failed_ = false;
};

}  // namespace

std::variant<std::vector<Statement>, SqlError> Parse(std::string_view query, const Limits& limits) {
  // Done before any token is read, so an overlong request costs no lexing; a request of exactly
  // the maximum length is accepted.
  if (query.size() > limits.maxQueryBytes) {
    return SqlError{"54000", "request too long: " + std::to_string(query.size()) + " bytes (at most " +
                                 std::to_string(limits.maxQueryBytes) + ")"};
  }
  // The statements own their strings, so the request text may be released once this returns.
  return Parser(query, limits).Run();
}

}  // namespace ravo::engine::sql
