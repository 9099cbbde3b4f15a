/*
 * Runs a one-off administrative command and turns its outcome into a process exit code.
 * runAdminCommand picks a coroutine by the command word, and finish blocks until it ends, then
 * prints the returned text or logs the error. The token, topic and password commands open the
 * store under a deadline that also covers their work, and a guard object closes it when they
 * leave. Argument checks come before the store is opened, so a usage error needs no database.
 */
#include "app/admin_commands.hpp"

#include "app/blocking.hpp"
#include "base/crypto.hpp"
#include "base/format.hpp"
#include "store/password.hpp"
#include "store/store.hpp"

#include <chrono>
#include <cstdio>
#include <exception>

namespace ravo::app {

namespace {

using namespace std::chrono_literals;
using base::Result;
using base::Sprintf;
template <typename T>
using Task = boost::asio::awaitable<Result<T>>;

// Leaves out characters that are easily confused when read or typed: i, l and o in both cases, and
// the digits 0 and 1.
constexpr std::string_view kPasswordAlphabet = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKMNPQRSTUVWXYZ23456789";
constexpr std::size_t kPasswordLength = 16;

// A missing argument reads as an empty string, which the commands treat as not given.
std::string argAt(const std::vector<std::string>& args, std::size_t i) { return i < args.size() ? args[i] : ""; }

std::string trimSpace(std::string_view s) {
  auto isSpace = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Closes the store when the command ends, on every path.
struct storeCloser {
  std::shared_ptr<store::Store> st;
  ~storeCloser() {
    if (st) st->Close();
  }
};

// No list, or "*", grants all vhosts. Otherwise the list is split at commas, trimmed, and empty
// pieces are skipped: "a, b," gives "a" and "b".
Task<std::string> createToken(config::Engine eng, std::string name, std::string list) {
  if (name.empty()) co_return base::Error("usage: ravo-murl -config <file> create-token <name> [vhost,vhost|*]");
  base::Ctx ctx = base::Ctx::Background().WithTimeout(10s);
  RAVO_CO_TRY_ASSIGN(auto st, co_await store::Open(ctx, eng));
  storeCloser closer{st};
  bool all = list.empty() || list == "*";
  std::vector<std::string> vhosts;
  if (!all) {
    // A view into the parameter, which is taken by value and so lives in the coroutine frame
    // across waits.
    std::string_view rest = list;
    while (true) {
      auto comma = rest.find(',');
      std::string piece = trimSpace(rest.substr(0, comma));
      if (!piece.empty()) vhosts.push_back(std::move(piece));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  RAVO_CO_TRY_ASSIGN(auto created, co_await st->CreateToken(ctx, name, all, vhosts));
  std::string scope;
  // Built from the record the store returned rather than from the arguments, so the message
  // reports what was created.
  if (created.Record.All) {
    scope = "all vhosts";
  } else {
    for (const auto& v : created.Record.Vhosts) {
      if (!scope.empty()) scope += ", ";
      scope += v;
    }
  }
  co_return base::Value(Sprintf("\nToken %q (access: %s):\n\n  %s\n\nThis is the only time it is shown; the server stores a digest.\n",
                                created.Record.Name, scope, created.Text));
}

Task<std::string> createTopic(config::Engine eng, std::string vhost, std::string name, std::string daysArg) {
  if (vhost.empty() || name.empty()) {
    co_return base::Error("usage: ravo-murl -config <file> create-topic <vhost> <name> [retention-days]");
  }
  // Without an argument the retention is 3 days; retentionArg also answers 3 for text it cannot
  // read. A zero or negative number is passed on to the store as it is.
  long long days = daysArg.empty() ? 3 : retentionArg(daysArg);
  base::Ctx ctx = base::Ctx::Background().WithTimeout(15s);
  RAVO_CO_TRY_ASSIGN(auto st, co_await store::Open(ctx, eng));
  storeCloser closer{st};
  RAVO_CO_TRY_ASSIGN(auto t, co_await st->CreateTopic(ctx, vhost, name, days, ""));
  co_return base::Value(
      Sprintf("topic %s/%s ready (table %s, retention %d d, sync on)\n", t.Vhost, t.Name, t.Table, t.RetentionDays));
}

Task<std::string> resetPassword(config::Engine eng, std::string rawName) {
  std::string username = trimSpace(rawName);
  if (username.empty()) co_return base::Error("usage: ravo-murl -config <file> reset-password <username>");
  base::Ctx ctx = base::Ctx::Background().WithTimeout(10s);
  RAVO_CO_TRY_ASSIGN(auto st, co_await store::Open(ctx, eng));
  storeCloser closer{st};
  // Looking the account up first gives a clear message for an unknown name, before a password is
  // generated and hashed.
  if (auto u = co_await st->UserByUsername(ctx, username); !u) {
    co_return base::Error(Sprintf("no console account uses the username %q", username));
  }
  RAVO_CO_TRY_ASSIGN(auto password, genPassword());
  RAVO_CO_TRY_ASSIGN(auto hash, co_await store::HashPassword(password));
  // The store receives only the hash. The plain password exists just in this coroutine and in the
  // text it returns, so it cannot be shown again later.
  RAVO_CO_TRY(co_await st->SetPassword(ctx, username, hash));
  co_return base::Value(Sprintf("\nNew password for %s:\n\n  %s\n\nIt is active now; open sessions stay open.\n",
                                username, password));
}

// Unlike the other commands it sets no deadline and opens no store of its own. The empty result
// makes finish print nothing; runAdminCommand logs the success instead.
Task<std::string> migrate(config::Engine eng) {
  RAVO_CO_TRY(co_await store::EnsureSchema(base::Ctx::Background(), eng));
  co_return base::Value(std::string());
}

// Runs one command's task; its text goes to standard output on success.
int finish(base::Runtime& rt, const std::string& word, Task<std::string> task, base::Logger& log) {
  Result<std::string> r = base::Error("not run");
  try {
    // An exception from the task is turned into an ordinary error, so both kinds of failure are
    // logged and give exit code 1.
    r = runBlocking(rt, std::move(task));
  } catch (const std::exception& e) {
    r = base::Error(e.what());
  }
  if (!r) {
    log.Error(word, {{"err", r.error()}});
    return 1;
  }
  std::fputs(r->c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

// Reads a leading integer and ignores what follows: " 14d" gives 14, "-5" gives -5, and "abc" or
// an empty text gives 3.
long long retentionArg(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    ++i;
  }
  std::size_t start = i;
  long long n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Checked before multiplying, so n is at most 10^12 here and the result at most 10^13 + 9, far
    // below the limit of long long.
    if (n > 1'000'000'000'000LL) return 3;  // no sensible retention; keep the default
    n = n * 10 + (text[i] - '0');
  }
  if (i == start) return 3;
  return neg ? -n : n;
}

// Each random byte picks one character by its remainder, so the length is kPasswordLength. With 54
// characters in the alphabet, byte 60 gives index 6, "g". A failure of the random source is
// returned, with no fallback.
base::Result<std::string> genPassword() {
  RAVO_TRY_ASSIGN(auto raw, base::RandomBytes(kPasswordLength));
  std::string out;
  for (unsigned char b : raw) out += kPasswordAlphabet[b % kPasswordAlphabet.size()];
  return base::Value(std::move(out));
}

// nullopt means the word is not an administrative command, which the caller can tell apart from an
// exit code. The runtime is created only after that check. A new command has to be added both to
// this test and to the dispatch below, where anything left over runs as reset-password.
std::optional<int> runAdminCommand(const std::string& word, const std::vector<std::string>& args,
                                   const config::Config& cfg, const std::shared_ptr<base::Logger>& log) {
  if (word != "migrate" && word != "create-token" && word != "create-topic" && word != "reset-password") {
    return std::nullopt;
  }
  base::Runtime rt(2);
  if (word == "migrate") {
    int rc = finish(rt, word, migrate(cfg.Engine), *log);
    if (rc == 0) log->Info("anchor schema is up to date");
    return rc;
  }
  if (word == "create-token") return finish(rt, word, createToken(cfg.Engine, argAt(args, 0), argAt(args, 1)), *log);
  if (word == "create-topic") {
    return finish(rt, word, createTopic(cfg.Engine, argAt(args, 0), argAt(args, 1), argAt(args, 2)), *log);
  }
  return finish(rt, word, resetPassword(cfg.Engine, argAt(args, 0)), *log);
}

}  // namespace ravo::app
