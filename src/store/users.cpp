// Console users and bearer tokens, with their vhost scopes; the last administrator is kept.
#include "store/internal.hpp"

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"

namespace ravo::store {

using base::Errorf;
using base::Sprintf;

namespace {

constexpr std::string_view kTokenPrefix = "murlt_";
// Counted before hex encoding: 32 bytes become 64 digits, and with the six characters of the
// prefix a token is 70 long.
constexpr std::size_t kTokenBytes = 32;

// The text a scope with all false and no names is stored as: not "*" and not empty (both
// mean all vhosts), and it reads back as an empty list.
constexpr std::string_view kNoVhosts = ",";

// Returns a view into the caller's text, so that text must outlive the result. Text of nothing but
// white space comes back empty.
std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The indices follow the column list in userRows, which also makes sure that five cells are there.
// The hash at index 2 is not copied, so a User does not carry it; PasswordHash is the way to get
// it.
User userFromRow(const ravodb::Cells& row) {
  User u;
  u.Username = textOf(row[0]);
  u.Role = textOf(row[1]);
  // A vhosts cell that is not text counts as empty text, which parseVhosts reads as all vhosts.
  auto scope = parseVhosts(isText(row[3]) ? textOf(row[3]) : std::string());
  // The admin role covers all vhosts whatever the stored scope says.
  u.All = scope.all || u.Role == "admin";
  u.Vhosts = std::move(scope.names);
  u.Created = ravodb::AsInt64(row[4]);
  return u;
}

// Drops rows with fewer than five cells, so callers can index 0 to 4 without checking again. It
// reads the whole table, and callers search it in memory.
Task<std::vector<ravodb::Cells>> userRows(const Ctx& ctx, Conn& conn) {
  RAVO_CO_TRY_ASSIGN(auto rs, co_await conn.Query(ctx, "SELECT username, role, hash, vhosts, created FROM r_m_users"));
  std::vector<ravodb::Cells> out;
  for (auto& row : rs.Rows) {
    if (row.size() >= 5) out.push_back(std::move(row));
  }
  co_return out;
}

}  // namespace

// Writes the text that parseVhosts reads. For example " a ", "a,b" and "c" give "a,c": the first
// is trimmed and the second is left out because its comma would split it. If no name remains, as
// with only "*", the result is ",". When all is true the names are ignored.
std::string joinVhosts(bool all, const std::vector<std::string>& names) {
  if (all) return "*";
  std::string out;
  for (const auto& raw : names) {
    // A name that the reading rule would split, trim away or read as "every vhost" would
    // widen the scope when read back; no vhost can carry such a name, so it is left out.
    std::string_view n = trimSpace(raw);
    if (n.empty() || n == "*" || n.find(',') != std::string_view::npos) continue;
    if (!out.empty()) out += ",";
    out += n;
  }
  if (out.empty()) return std::string(kNoVhosts);
  return out;
}

vhostScope parseVhosts(std::string_view text) {
  vhostScope s;
  // The text is compared untrimmed, so a single blank is not taken for all vhosts; it goes through
  // the loop and gives an empty list.
  if (text.empty() || text == "*") {
    s.all = true;
    return s;
  }
  // Takes one piece per comma: " a, ,b" yields "a", a blank that is skipped, and "b". Without a
  // further comma, substr takes the rest of the text, and the loop ends after that last piece. The
  // marker "," consists of two blank pieces and so gives no names.
  while (true) {
    auto comma = text.find(',');
    std::string_view piece = trimSpace(text.substr(0, comma));
    if (!piece.empty()) s.names.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return s;
}

// The same text gives the same digest each time, with no salt, which is what lets TokenDigests use
// it as a lookup key.
std::string DigestOf(std::string_view token) { return base::Sha256Hex(token); }

// If no random bytes can be had, the error is passed on and no token is made. The digest is taken
// from the finished text, prefix included, so it can be computed again from what a client
// presents.
base::Result<mintedToken> mintToken() {
  RAVO_TRY_ASSIGN(auto raw, base::RandomBytes(kTokenBytes));
  mintedToken t;
  t.token = std::string(kTokenPrefix) + base::HexEncode(raw);
  t.digest = DigestOf(t.token);
  return t;
}

// ---- users ------------------------------------------------------------------------------------

Task<std::vector<User>> Store::ListUsers(const Ctx& ctx) {
  RAVO_CO_TRY_ASSIGN(auto rows, co_await userRows(ctx, *c_));
  std::vector<User> out;
  for (const auto& row : rows) {
    User u = userFromRow(row);
    // A row without a username is left out here, and so adminCount does not count it either.
    if (!u.Username.empty()) out.push_back(std::move(u));
  }
  co_return out;
}

// The name is compared exactly, upper and lower case included, and the first matching row wins. An
// unknown name is the error ErrNoUser, not an empty result.
Task<User> Store::UserByUsername(const Ctx& ctx, std::string username) {
  RAVO_CO_TRY_ASSIGN(auto rows, co_await userRows(ctx, *c_));
  for (const auto& row : rows) {
    if (isText(row[0]) && textOf(row[0]) == username) co_return userFromRow(row);
  }
  co_return ErrNoUser;
}

// A failed read, an unknown user and an empty stored hash all give nullopt, so the caller can't
// tell them apart and must treat each as no password to check against.
asio::awaitable<std::optional<std::string>> Store::PasswordHash(const Ctx& ctx, std::string username) {
  auto rows = co_await userRows(ctx, *c_);
  if (!rows) co_return std::nullopt;
  for (const auto& row : *rows) {
    if (!isText(row[0]) || textOf(row[0]) != username) continue;
    std::string hash = textOf(row[2]);
    if (hash.empty()) co_return std::nullopt;
    co_return std::optional<std::string>(std::move(hash));
  }
  co_return std::nullopt;
}

Task<std::int64_t> Store::adminCount(const Ctx& ctx) {
  RAVO_CO_TRY_ASSIGN(auto users, co_await ListUsers(ctx));
  std::int64_t n = 0;
  for (const auto& u : users) {
    if (u.Role == "admin") ++n;
  }
  co_return n;
}

// Expects a finished hash, not the password itself. The name is looked up first, because a second
// row with the same name would make later lookups ambiguous. For an admin the scope is stored as
// "*" even if a list was passed.
Task<void> Store::CreateUser(const Ctx& ctx, std::string username, std::string role, std::string hash, bool all,
                             std::vector<std::string> vhosts) {
  RAVO_CO_TRY_ASSIGN(auto rid, co_await findRID(ctx, *c_, "r_m_users", "username", username));
  if (rid) co_return base::Error(Sprintf("user %q already exists", username));
  RAVO_CO_TRY_ASSIGN(auto ins, ravodb::NewInsert("r_m_users", {"username", "role", "hash", "vhosts", "created"}));
  RAVO_CO_TRY(ins.Row({Cell(username), Cell(role), Cell(hash), Cell(joinVhosts(all || role == "admin", vhosts)),
                       Cell(nowSeconds())}));
  co_return co_await c_->ExecInsert(ctx, ins);
}

// Replaces role and scope as a whole, so the caller must pass the values to keep as well. The hash
// changes only when newHash is not empty.
Task<void> Store::UpdateUser(const Ctx& ctx, std::string username, std::string role, bool all,
                             std::vector<std::string> vhosts, std::string newHash) {
  RAVO_CO_TRY_ASSIGN(auto current, co_await UserByUsername(ctx, username));
  // Only taking the admin role away needs the count; an update that keeps the role skips it.
  if (current.Role == "admin" && role != "admin") {
    RAVO_CO_TRY_ASSIGN(auto admins, co_await adminCount(ctx));
    // The count still includes this user: 1 means nobody else would be left, while with 2 the
    // change goes through.
    if (admins <= 1) co_return base::Error(Sprintf("%q is the last admin — promote another account first", username));
  }
  // User carries no rid, so the row to change is looked up separately. It can be gone by now,
  // which again gives ErrNoUser.
  RAVO_CO_TRY_ASSIGN(auto rid, co_await findRID(ctx, *c_, "r_m_users", "username", username));
  if (!rid) co_return ErrNoUser;
  // The scope follows the new role: promoting a user to admin stores "*" regardless of the list
  // passed.
  std::string sets = Sprintf("role = %s, vhosts = %s", ravodb::Lit(role),
                             ravodb::Lit(joinVhosts(all || role == "admin", vhosts)));
  if (!newHash.empty()) sets += ", hash = " + ravodb::Lit(newHash);
  co_return co_await c_->Exec(ctx, Sprintf("UPDATE r_m_users SET %s WHERE rid = %s", sets, ravodb::Lit(*rid)));
}

// Deleting an admin loses one just as a demotion does, so the same count applies. Other roles are
// deleted without it.
Task<void> Store::DeleteUser(const Ctx& ctx, std::string username) {
  RAVO_CO_TRY_ASSIGN(auto current, co_await UserByUsername(ctx, username));
  if (current.Role == "admin") {
    RAVO_CO_TRY_ASSIGN(auto admins, co_await adminCount(ctx));
    if (admins <= 1) co_return base::Error(Sprintf("%q is the last admin — promote another account first", username));
  }
  RAVO_CO_TRY_ASSIGN(auto rid, co_await findRID(ctx, *c_, "r_m_users", "username", username));
  if (!rid) co_return ErrNoUser;
  co_return co_await c_->Exec(ctx, Sprintf("DELETE FROM r_m_users WHERE rid = %s", ravodb::Lit(*rid)));
}

// Stores the hash as given; hashing is up to the caller. Role and scope stay as they are.
Task<void> Store::SetPassword(const Ctx& ctx, std::string username, std::string hash) {
  RAVO_CO_TRY_ASSIGN(auto rid, co_await findRID(ctx, *c_, "r_m_users", "username", username));
  if (!rid) co_return ErrNoUser;
  co_return co_await c_->Exec(
      ctx, Sprintf("UPDATE r_m_users SET hash = %s WHERE rid = %s", ravodb::Lit(hash), ravodb::Lit(*rid)));
}

// Works on the connection it is given, not on a Store. For an existing user it replaces role and
// hash but leaves the scope and creation time; a new user starts with "*", which means all vhosts.
Task<void> upsertUser(const Ctx& ctx, Conn& conn, std::string username, std::string role, std::string hash) {
  RAVO_CO_TRY_ASSIGN(auto rid, co_await findRID(ctx, conn, "r_m_users", "username", username));
  if (rid) {
    co_return co_await conn.Exec(ctx, Sprintf("UPDATE r_m_users SET role = %s, hash = %s WHERE rid = %s",
                                              ravodb::Lit(role), ravodb::Lit(hash), ravodb::Lit(*rid)));
  }
  RAVO_CO_TRY_ASSIGN(auto ins, ravodb::NewInsert("r_m_users", {"username", "role", "hash", "vhosts", "created"}));
  RAVO_CO_TRY(ins.Row({Cell(username), Cell(role), Cell(hash), Cell(std::string("*")), Cell(nowSeconds())}));
  co_return co_await conn.ExecInsert(ctx, ins);
}

// ---- tokens -----------------------------------------------------------------------------------

Task<CreatedToken> Store::CreateToken(const Ctx& ctx, std::string name, bool all, std::vector<std::string> vhosts) {
  // The name is checked before the first query, so a bad one costs no database work.
  RAVO_CO_TRY(ravodb::ValidIdent("token", name));
  RAVO_CO_TRY_ASSIGN(auto rid, co_await findRID(ctx, *c_, "r_m_tokens", "name", name));
  if (rid) co_return base::Error(Sprintf("token %q already exists", name));
  RAVO_CO_TRY_ASSIGN(auto minted, mintToken());
  CreatedToken out;
  // The plain text leaves only through this field. The table gets just the digest, so the text
  // can't be read back later and has to be shown to the user now.
  out.Text = std::move(minted.token);
  out.Record.Name = name;
  out.Record.All = all;
  out.Record.Vhosts = std::move(vhosts);
  out.Record.Created = nowSeconds();
  RAVO_CO_TRY_ASSIGN(auto ins, ravodb::NewInsert("r_m_tokens", {"name", "digest", "vhosts", "created"}));
  // Uses out.Record.Vhosts because vhosts was moved from above. The stored scope is the cleaned
  // form, while the returned record keeps the names as passed: " a " is returned as is, but a
  // later listing shows "a".
  RAVO_CO_TRY(ins.Row({Cell(name), Cell(minted.digest), Cell(joinVhosts(all, out.Record.Vhosts)),
                       Cell(out.Record.Created)}));
  RAVO_CO_TRY(co_await c_->ExecInsert(ctx, ins));
  co_return out;
}

// The digest is not even selected, so a listing can't expose it; short rows and rows without a
// name are skipped.
Task<std::vector<Token>> Store::ListTokens(const Ctx& ctx) {
  RAVO_CO_TRY_ASSIGN(auto rs, co_await c_->Query(ctx, "SELECT name, vhosts, created FROM r_m_tokens"));
  std::vector<Token> out;
  for (const auto& row : rs.Rows) {
    if (row.size() < 3) continue;
    std::string name = textOf(row[0]);
    if (name.empty()) continue;
    auto scope = parseVhosts(textOf(row[1]));
    out.push_back(Token{name, scope.all, std::move(scope.names), ravodb::AsInt64(row[2])});
  }
  co_return out;
}

// Deletes by the rid found for the name. An unknown name is an error instead of a silent success.
Task<void> Store::DeleteToken(const Ctx& ctx, std::string name) {
  RAVO_CO_TRY_ASSIGN(auto rid, co_await findRID(ctx, *c_, "r_m_tokens", "name", name));
  if (!rid) co_return base::Error(Sprintf("no token named %q", name));
  co_return co_await c_->Exec(ctx, Sprintf("DELETE FROM r_m_tokens WHERE rid = %s", ravodb::Lit(*rid)));
}

// Builds a map from digest to token, so a presented token can be found by looking up its DigestOf
// value. The scope travels along, so a match also tells which vhosts it covers.
Task<std::map<std::string, Token>> Store::TokenDigests(const Ctx& ctx) {
  RAVO_CO_TRY_ASSIGN(auto rs, co_await c_->Query(ctx, "SELECT name, digest, vhosts, created FROM r_m_tokens"));
  std::map<std::string, Token> out;
  for (const auto& row : rs.Rows) {
    if (row.size() < 4) continue;
    std::string name = textOf(row[0]);
    std::string digest = textOf(row[1]);
    // A row without a digest would sit under an empty key, so it is left out.
    if (name.empty() || digest.empty()) continue;
    auto scope = parseVhosts(textOf(row[2]));
    // Should two rows share a digest, the one read later replaces the earlier.
    out[digest] = Token{name, scope.all, std::move(scope.names), ravodb::AsInt64(row[3])};
  }
  co_return out;
}

}  // namespace ravo::store
