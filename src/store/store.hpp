// The registry store: every record of the system that is not a message (settings, console
// users, bearer tokens, vhosts, topics, subscriptions and the durable AMQP topology), kept in
// rows tables of the anchor database, plus the engine objects behind vhosts (databases) and
// topics (synced tables).
//
// One Store handle is opened at start-up and shared by every task: its main engine
// connection serialises statements (and reconnects by itself); a bounded pool of 8 further
// connections carries subscription reads and cursor saves, so checkpoints never queue behind
// registry traffic. Every operation that reaches the engine is a coroutine taking a Ctx
// first; callers keep the shared_ptr<Store> alive for as long as one of its calls runs.
//
// Registry rows are found by reading their whole (small) table and comparing here, never by
// asking the engine to filter; changes address one row by its rid. Every name that reaches a
// statement is either checked against the identifier rule or written as a quoted literal.
//
// Errors are values. The fixed errors below are matched with Error::Is through any wrapping;
// other messages are written for operators and shown to them as they are. Callers map some
// by the words they contain: "no topic", "no vhost", "no subscription" mean not found;
// "already exists", "still has", "anchor" and "last admin" mean a conflict.
#pragma once

#include "base/ctx.hpp"
#include "base/error.hpp"
#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravo::config {
struct Engine;
}
namespace ravo::ravodb {
struct Config;
class Conn;
}  // namespace ravo::ravodb

namespace ravo::store {

namespace asio = boost::asio;

class Store;

template <typename T>
using Task = asio::awaitable<base::Result<T>>;

// ---- Fixed errors ------------------------------------------------------------------------

// "store: engine database is not an installed ravo-murl anchor" — Open of a database whose
// install never completed (or that holds no registry at all).
extern const base::Error ErrNotInstalled;
// "store: subscription fence lost" — a guarded subscription write lost to a newer writer.
extern const base::Error ErrFenceLost;
// "store: no such user"
extern const base::Error ErrNoUser;

// The oldest engine the store works with.
inline constexpr std::string_view kMinEngineVersion = "0.1.34";

// ---- Records -----------------------------------------------------------------------------

// What the install wizard learns about an engine database before installing (Probe).
struct State {
  bool Reachable = false;
  bool DBExists = false;
  bool Installed = false;
  bool Empty = false;  // no tables other than registry tables
  std::string AdminUser;
  std::string EngineVersion;
};

// The console's health figures.
struct Status {
  std::string EngineAddr;
  std::string Anchor;
  bool OK = false;
  std::string Durability;
  std::int64_t VHosts = 0;
  std::int64_t Topics = 0;
  std::int64_t Subscriptions = 0;
  std::int64_t Users = 0;
};

// A vhost: one engine database. JSON keys: name, dbname, retention_days, description,
// created, topics, anchor.
struct Vhost {
  std::string Name;
  std::string DBName;
  std::int64_t RetentionDays = 0;  // stored and shown; topic creation does not read it
  std::string Description;
  std::int64_t Created = 0;  // seconds since 1970
  std::int64_t Topics = 0;   // counted when listed
  bool Anchor = false;       // true for "main"
};

// A topic: one synced table "q_<name>" in its vhost's database. JSON keys: vhost, name,
// table, retention_days, description, created, subscriptions.
struct Topic {
  std::string Vhost;
  std::string Name;
  std::string Table;
  std::int64_t RetentionDays = 0;
  std::string Description;
  std::int64_t Created = 0;
  std::int64_t Subscriptions = 0;  // counted when listed
};

// A subscription record: a durable cursor over one topic's feed, with its owner and fence.
// JSON keys: vhost, topic, name, epoch, cursor, created, filter (never the owner, fence,
// state, row identifier or revision).
struct Sub {
  std::string Vhost;
  std::string Topic;
  std::string Name;
  std::int64_t Epoch = 0;
  std::int64_t Cursor = 0;
  std::int64_t Created = 0;
  std::string Filter;
  std::string State;  // the broker's settlement state, opaque here
  std::string Owner;  // broker instance that owns it; empty when none
  std::int64_t Fence = 0;

  // The row this record was read from and its revision at that time; guarded writes
  // (TakeOverSub, SaveCursorCAS) win only while that revision is current.
  const std::string& RID() const { return rid_; }
  std::int64_t Rev() const { return rev_; }

 private:
  friend class Store;
  friend struct subAccess;
  std::string rid_;
  std::int64_t rev_ = 0;
};

// A console user. JSON keys: username, role, all_vhosts, vhosts, created.
struct User {
  std::string Username;
  std::string Role;  // "admin" or "member"
  bool All = false;  // always true for "admin"
  std::vector<std::string> Vhosts;
  std::int64_t Created = 0;
};

// A bearer token's record (never the token itself). JSON keys: name, all_vhosts, vhosts,
// created.
struct Token {
  std::string Name;
  bool All = false;
  std::vector<std::string> Vhosts;
  std::int64_t Created = 0;
};

// A freshly minted token: Text is shown once and never stored.
struct CreatedToken {
  std::string Text;
  Token Record;
};

// Durable AMQP topology.
struct AMQPExchange {
  std::string Vhost;
  std::string Name;
  std::string Kind;  // "direct", "fanout" or "topic"
  std::int64_t Created = 0;
};

struct AMQPBinding {
  std::string Vhost;
  std::string Exchange;
  std::string Queue;  // the AMQP queue name as the client gave it
  std::string Key;
  std::int64_t Created = 0;
};

// JSON forms (boost::json::value_from).
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Vhost& v);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Topic& t);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Sub& s);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const User& u);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Token& t);

// ---- Free operations ---------------------------------------------------------------------

// Passes for engine versions 0.1.34 and newer; fails with the operator's upgrade message.
base::Result<void> CheckEngineVersion(std::string_view v);

// What the install wizard needs to know about e's database; no durability or version gate.
Task<State> Probe(const base::Ctx& ctx, const config::Engine& e);

// Creates (or reuses) e's database, the registry, the administrator (adminHash is a
// password hash already), the "main" vhost and the given settings, and marks the anchor
// installed as its very last step, so an interrupted install can simply be repeated.
Task<void> Install(const base::Ctx& ctx, std::string adminUser, std::string adminHash,
                   std::map<std::string, std::string> settings, const config::Engine& e);

// Opens the store on an installed anchor: the main connection (strict durability,
// serialised, reconnecting), the version gate, the install check (ErrNotInstalled) and the
// pool of 8 checkpoint connections. Nothing stays open on failure.
Task<std::shared_ptr<Store>> Open(const base::Ctx& ctx, const config::Engine& e);

// Creates every missing registry table and column; changes nothing on a current anchor.
Task<void> EnsureSchema(const base::Ctx& ctx, const config::Engine& e);

// Engine session settings: e's address, user, password and TLS on database db, with the
// durability gate when strict, neither serialised nor reconnecting.
ravodb::Config clientConfig(const config::Engine& e, std::string_view db, bool strict);

// True when name is a valid vhost, topic or subscription name: "^[a-z0-9][a-z0-9_]{0,57}$".
bool ValidName(std::string_view name);

// The dead-letter topic of a subscription: "<topic>__<sub>__dlq" when that is a valid
// topic name, else "dlq_" + 16 hex digits of SHA-256(topic "/" sub) (stable per pair).
std::string dlqName(std::string_view topic, std::string_view sub);

// SHA-256 of a presented token, as 64 lower-case hex digits (the token-cache key).
std::string DigestOf(std::string_view token);

// A new bearer token ("murlt_" + 64 hex digits) and its digest.
struct mintedToken {
  std::string token;
  std::string digest;
};
base::Result<mintedToken> mintToken();

// Vhost scopes as stored in the vhosts column: "*" for all vhosts, else the names joined
// by ","; an empty scope (all false, no names) is stored so that it reads back empty.
struct vhostScope {
  bool all = false;
  std::vector<std::string> names;
};
std::string joinVhosts(bool all, const std::vector<std::string>& names);
// "*" or empty text means all vhosts; otherwise split at ",", trimmed, empties dropped.
vhostScope parseVhosts(std::string_view text);

// ---- The store handle --------------------------------------------------------------------

class Store : public std::enable_shared_from_this<Store> {
 public:
  struct ckPool;  // the checkpoint pool (defined in the implementation)

  Store(const config::Engine& e, std::shared_ptr<ravodb::Conn> main, std::shared_ptr<ckPool> pool);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the main connection and every pooled one. The store is not used afterwards.
  void Close();
  // The engine version the main connection reported.
  std::string EngineVersion() const;

  // -- settings --
  // The value when the setting exists and is not empty; a read failure counts as absent.
  asio::awaitable<std::optional<std::string>> GetSetting(const base::Ctx& ctx, std::string key);
  Task<void> SetSetting(const base::Ctx& ctx, std::string key, std::string value);

  // Engine durability and registry counts; OK false (counts zero) when the engine fails.
  asio::awaitable<store::Status> Status(const base::Ctx& ctx);

  // -- vhosts --
  Task<std::vector<Vhost>> ListVhosts(const base::Ctx& ctx);
  // Creates the database "murl_<name>" and then the registry row.
  Task<Vhost> CreateVhost(const base::Ctx& ctx, std::string name, std::int64_t retentionDays,
                          std::string description);
  Task<void> UpdateVhost(const base::Ctx& ctx, std::string name, std::int64_t retentionDays,
                         std::string description);
  // Removes the registry row and then drops the database; "main" cannot be deleted.
  Task<void> DeleteVhost(const base::Ctx& ctx, std::string name);
  // Session settings for a vhost's database (durability gate on) for the broker's own
  // connections (writers, feed readers).
  Task<ravodb::Config> VhostClientConfig(const base::Ctx& ctx, std::string vhost);

  // -- topics --
  // An empty vhost lists the topics of every vhost.
  Task<std::vector<Topic>> ListTopics(const base::Ctx& ctx, std::string vhost);
  // Creates the synced table (retention <= 0 means 3 days) and then the registry row.
  Task<Topic> CreateTopic(const base::Ctx& ctx, std::string vhost, std::string name,
                          std::int64_t retentionDays, std::string description);
  Task<void> UpdateTopic(const base::Ctx& ctx, std::string vhost, std::string name,
                         std::int64_t retentionDays, std::string description);
  // Refuses while subscriptions exist; removes the row and then drops the table.
  Task<void> DeleteTopic(const base::Ctx& ctx, std::string vhost, std::string name);
  // Creates the subscription's dead-letter topic (30 days) unless it exists; its name.
  Task<std::string> EnsureDLQTopic(const base::Ctx& ctx, std::string vhost, std::string topic,
                                   std::string sub);

  // -- subscriptions --
  // An empty vhost lists all.
  Task<std::vector<Sub>> ListSubs(const base::Ctx& ctx, std::string vhost);
  // nullopt when there is no such subscription. Runs on a checkpoint connection.
  Task<std::optional<Sub>> GetSub(const base::Ctx& ctx, std::string vhost, std::string topic,
                                  std::string name);
  // Creates an unowned record; concurrent creators all end up holding the same record.
  // A record that already exists fails with "... already exists on ...".
  Task<Sub> CreateSub(const base::Ctx& ctx, std::string vhost, std::string topic, std::string name,
                      std::int64_t epoch, std::int64_t cursor, std::string filter);
  // Makes owner the record's owner with fence + 1, provided nobody wrote the row since sub
  // was read (else ErrFenceLost); answers the fresh record.
  Task<Sub> TakeOverSub(const base::Ctx& ctx, std::string owner, Sub sub);
  // Saves sub's epoch, cursor and state if owner still owns the row and sub's revision is
  // current (else ErrFenceLost); answers the fresh record. Runs on a checkpoint connection.
  Task<Sub> SaveCursorCAS(const base::Ctx& ctx, std::string owner, Sub sub);
  Task<void> DeleteSub(const base::Ctx& ctx, std::string vhost, std::string topic, std::string name);

  // -- users --
  Task<std::vector<User>> ListUsers(const base::Ctx& ctx);
  // ErrNoUser when the name is not stored.
  Task<User> UserByUsername(const base::Ctx& ctx, std::string username);
  // The stored password hash; nullopt for a missing user, a read failure or no hash.
  asio::awaitable<std::optional<std::string>> PasswordHash(const base::Ctx& ctx, std::string username);
  Task<void> CreateUser(const base::Ctx& ctx, std::string username, std::string role, std::string hash,
                        bool all, std::vector<std::string> vhosts);
  // An empty newHash keeps the password. The last administrator cannot be demoted.
  Task<void> UpdateUser(const base::Ctx& ctx, std::string username, std::string role, bool all,
                        std::vector<std::string> vhosts, std::string newHash);
  // The last administrator cannot be deleted.
  Task<void> DeleteUser(const base::Ctx& ctx, std::string username);
  Task<void> SetPassword(const base::Ctx& ctx, std::string username, std::string hash);

  // -- tokens --
  // Mints a token; its text is available only in the answer (the registry keeps a digest).
  Task<CreatedToken> CreateToken(const base::Ctx& ctx, std::string name, bool all,
                                 std::vector<std::string> vhosts);
  Task<std::vector<Token>> ListTokens(const base::Ctx& ctx);
  Task<void> DeleteToken(const base::Ctx& ctx, std::string name);
  // digest -> token record, for the broker's token cache.
  Task<std::map<std::string, Token>> TokenDigests(const base::Ctx& ctx);

  // -- AMQP topology --
  Task<std::vector<AMQPExchange>> ListExchanges(const base::Ctx& ctx, std::string vhost);
  Task<void> SaveExchange(const base::Ctx& ctx, AMQPExchange e);
  Task<void> DeleteExchange(const base::Ctx& ctx, std::string vhost, std::string name);
  Task<std::vector<AMQPBinding>> ListBindings(const base::Ctx& ctx, std::string vhost);
  Task<void> SaveBinding(const base::Ctx& ctx, AMQPBinding b);
  Task<void> DeleteBinding(const base::Ctx& ctx, std::string vhost, std::string exchange,
                           std::string queue, std::string key);

 private:
  Task<std::string> vhostDB(const base::Ctx& ctx, std::string vhost);
  Task<std::optional<std::string>> findTopicRID(const base::Ctx& ctx, ravodb::Conn& conn,
                                                std::string vhost, std::string name);
  Task<std::optional<std::string>> findTopoRID(const base::Ctx& ctx, std::string table, std::string vhost,
                                               std::string col, std::string val);
  Task<void> deleteBindingsWhere(const base::Ctx& ctx, std::string vhost, std::string exchange,
                                 std::string queue, std::string key, bool exact);
  Task<void> dedupeSub(const base::Ctx& ctx, std::string vhost, std::string topic, std::string name);
  Task<std::int64_t> adminCount(const base::Ctx& ctx);
  asio::awaitable<std::int64_t> countRows(const base::Ctx& ctx, std::string table, std::string col);

  std::unique_ptr<config::Engine> eng_;
  std::shared_ptr<ravodb::Conn> c_;  // the main connection
  std::shared_ptr<ckPool> ckPool_;
};

}  // namespace ravo::store
