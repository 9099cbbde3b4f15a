#include "base/async.hpp"
#include "base/json.hpp"
#include "base/semaphore.hpp"
#include "http/gone.hpp"
#include "http/router.hpp"
#include "setup/install.hpp"
#include "setup/key.hpp"
#include "setup/reexec.hpp"
#include "setup/setup.hpp"
#include "setup/webui/ui.hpp"
#include "store/password.hpp"
#include "store/store.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace ravo::setup {

namespace asio = boost::asio;
namespace json = boost::json;

bool NeedsSetup(const std::string& configPath) {
  struct stat st{};
  return ::stat(configPath.c_str(), &st) != 0 && errno == ENOENT;
}

http::Handler GoneHandler() { return http::GoneHandler(); }

std::shared_ptr<base::Logger> Server::logger() const {
  if (Log) return Log;
  static const auto discard = std::make_shared<base::Logger>(1 << 20, stderr);
  return discard;
}

namespace {

std::string trimmed(std::string s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Writes content to path with permissions 0600, whatever the process umask.
bool writePrivateFile(const std::string& path, const std::string& content) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  ::fchmod(::fileno(f), 0600);
  bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

base::Result<std::pair<std::string, bool>> Server::EnsureToken() {
  auto path = tokenPath(ConfigPath);
  {
    std::ifstream in(path);
    if (in) {
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (auto key = trimmed(content); !key.empty()) {
        Token = key;
        return std::pair{Token, false};
      }
    }
  }
  RAVO_TRY_ASSIGN(auto key, genToken());
  // The key still works from memory and the banner when it cannot be kept on disk.
  std::error_code ec;
  auto dir = std::filesystem::path(path).parent_path();
  if (!dir.empty() && std::filesystem::create_directories(dir, ec)) {
    std::filesystem::permissions(dir, std::filesystem::perms(0750), ec);
  }
  writePrivateFile(path, key + "\n");
  Token = key;
  return std::pair{Token, true};
}

bool Server::matches(std::string_view provided) const { return keyMatches(Token, provided); }

bool Server::authorized(const http::Request& r) const {
  std::string remote = r.RemoteAddr();
  std::string query = r.Query("key");
  return authorizedBy(Token, {remote, r.Header("X-Forwarded-For"), query, r.Header("X-Setup-Key")});
}

namespace {

constexpr std::size_t kBodyLimit = 16384;
constexpr const char* kGone = "setup is complete; the installer is disabled";

asio::awaitable<void> writeJSON(http::Request& r, const json::value& v) {
  co_await r.Respond(200, "application/json", base::Marshal(v) + "\n");
}

asio::awaitable<void> writeErr(http::Request& r, int status, std::string_view msg) {
  co_await r.Respond(status, "application/json", base::ErrorJSON(msg));
}

// The first JSON value of the body; anything after it is ignored. On failure the request
// has been answered 400 "bad request".
asio::awaitable<std::optional<json::value>> readJSON(http::Request& r) {
  auto body = co_await r.ReadBody(kBodyLimit);
  if (body) {
    json::parser p;
    boost::system::error_code ec;
    p.write_some(body->data(), body->size(), ec);
    if (!ec) co_return p.release();
  }
  co_await writeErr(r, 400, "bad request");
  co_return std::nullopt;
}

// The answers are built outside the coroutines: g++ 12 miscompiles initializer lists
// inside a coroutine body.
json::value statusAnswer(const Server& s) {
  return json::object{{"mode", "setup"}, {"listen", s.Listen}, {"config_path", s.ConfigPath}};
}

json::value testAnswer(const store::State& st) {
  return json::object{{"ok", true},
                      {"schema_version", 1},
                      {"empty", st.Empty},
                      {"installed", st.Installed},
                      {"admin_user", st.AdminUser},
                      {"engine_version", st.EngineVersion}};
}

json::value finishAnswer(const std::string& console) { return json::object{{"ok", true}, {"console", console}}; }

// The wizard's state across requests: its settings, the lock that lets one finish or
// reconnect run at a time, and whether the hand-over has happened.
class Wizard : public std::enable_shared_from_this<Wizard> {
 public:
  explicit Wizard(Server s) : s_(std::move(s)), log_(s_.logger()) {}

  asio::awaitable<void> status(http::Request& r) {
    if (auto no = refusal(r)) {
      co_await writeErr(r, no->first, no->second);
      co_return;
    }
    co_await writeJSON(r, statusAnswer(s_));
  }

  asio::awaitable<void> testDB(http::Request& r) {
    if (auto no = refusal(r)) {
      co_await writeErr(r, no->first, no->second);
      co_return;
    }
    auto body = co_await readJSON(r);
    if (!body) co_return;
    auto req = decodeDB(*body);
    if (!req) {
      co_await writeErr(r, 400, "bad request");
      co_return;
    }
    auto p = co_await probe(r, *req, r.Context().WithTimeout(std::chrono::seconds(8)));
    if (!p) co_return;
    co_await writeJSON(r, testAnswer(p->second));
  }

  asio::awaitable<void> finish(http::Request& r) {
    if (auto no = refusal(r)) {
      co_await writeErr(r, no->first, no->second);
      co_return;
    }
    auto body = co_await readJSON(r);
    if (!body) co_return;
    auto req = decodeFinish(*body);
    if (!req) {
      co_await writeErr(r, 400, "bad request");
      co_return;
    }
    // Two finishes at once would both install and both hand over; the second waits and then
    // finds the database installed (409) or the hand-over done (410).
    auto turn = co_await oneAtATime(r);
    if (!turn) co_return;
    if (handedOver_) {
      co_await gone(r);
      co_return;
    }

    req->admin_user = trimmed(req->admin_user);
    if (req->admin_user.empty() || req->admin_password.empty()) {
      co_await writeErr(r, 400, "an admin username and password are required");
      co_return;
    }
    auto p = co_await probe(r, req->db, r.Context());
    if (!p) co_return;
    const config::Engine& e = p->first;
    const store::State& st = p->second;
    if (st.Installed) {
      co_await writeErr(r, 409, alreadyInstalledMessage(st.AdminUser));
      co_return;
    }

    auto hash = co_await store::HashPassword(req->admin_password);
    if (!hash) {
      co_await writeErr(r, 400, hash.error().message());
      co_return;
    }
    std::map<std::string, std::string> settings;
    settings["admin_username"] = req->admin_user;
    if (auto domain = trimmed(req->system_domain); !domain.empty()) settings["system_domain"] = domain;
    auto installed = co_await store::Install(r.Context(), req->admin_user, *hash, settings, e);
    if (!installed) {
      co_await writeErr(r, 502, installed.error().message());
      co_return;
    }
    log_->Info("anchor vhost installed", {{"db", e.DB}, {"admin", req->admin_user}});

    co_await writeConfigAndFinish(r, consoleConfig(req->listen, req->public_url, req->amqp_listen, s_.Listen, e));
  }

  asio::awaitable<void> reconnect(http::Request& r) {
    if (auto no = refusal(r)) {
      co_await writeErr(r, no->first, no->second);
      co_return;
    }
    auto body = co_await readJSON(r);
    if (!body) co_return;
    auto req = decodeReconnect(*body);
    if (!req) {
      co_await writeErr(r, 400, "bad request");
      co_return;
    }
    auto turn = co_await oneAtATime(r);
    if (!turn) co_return;
    if (handedOver_) {
      co_await gone(r);
      co_return;
    }

    auto p = co_await probe(r, req->db, r.Context());
    if (!p) co_return;
    const config::Engine& e = p->first;
    const store::State& st = p->second;
    if (!st.Installed) {
      co_await writeErr(r, 400, "this database is not a finished RAVO Murl install — use a fresh install");
      co_return;
    }
    // Proves the console can run on this install before anything is written.
    auto opened = co_await store::Open(r.Context(), e);
    if (!opened) {
      co_await writeErr(r, 400, opened.error().message());
      co_return;
    }
    (*opened)->Close();

    co_await writeConfigAndFinish(r, consoleConfig(req->listen, req->public_url, req->amqp_listen, s_.Listen, e));
  }

 private:
  // Key check first, before the body is read; after the hand-over the wizard is done. A
  // plain function: g++ 12 hands a garbage reference to a coroutine awaited inside an if
  // condition.
  std::optional<std::pair<int, std::string>> refusal(const http::Request& r) const {
    if (!s_.authorized(r)) return std::pair{403, std::string("setup key required")};
    if (handedOver_) return std::pair{410, std::string(kGone)};
    return std::nullopt;
  }

  asio::awaitable<void> gone(http::Request& r) { co_await writeErr(r, 410, kGone); }

  // The engine the request names, reached and of a version this build speaks; on failure
  // the 400 has been written.
  asio::awaitable<std::optional<std::pair<config::Engine, store::State>>> probe(http::Request& r, const dbReq& db,
                                                                                base::Ctx ctx) {
    auto e = engine(db);
    if (!e) {
      co_await writeErr(r, 400, e.error().message());
      co_return std::nullopt;
    }
    auto st = co_await store::Probe(ctx, *e);
    if (!st) {
      co_await writeErr(r, 400, st.error().message());
      co_return std::nullopt;
    }
    if (auto v = store::CheckEngineVersion(st->EngineVersion); !v) {
      co_await writeErr(r, 400, v.error().message());
      co_return std::nullopt;
    }
    co_return std::pair{std::move(*e), std::move(*st)};
  }

  asio::awaitable<std::optional<base::Semaphore::Permit>> oneAtATime(http::Request& r) {
    auto ex = co_await asio::this_coro::executor;
    base::Semaphore* lock;
    {
      std::lock_guard g(mu_);
      if (!lock_) lock_ = std::make_unique<base::Semaphore>(ex, 1);
      lock = lock_.get();
    }
    auto permit = co_await lock->Acquire(r.Context());
    if (!permit) {
      co_await writeErr(r, 503, permit.error().message());
      co_return std::nullopt;
    }
    co_return std::move(*permit);
  }

  asio::awaitable<void> writeConfigAndFinish(http::Request& r, config::Config cfg) {
    if (auto saved = config::Save(s_.ConfigPath, cfg); !saved) {
      co_await writeErr(r, 500, "cannot write " + s_.ConfigPath + ": " + saved.error().message());
      co_return;
    }
    handedOver_ = true;
    std::error_code ec;
    std::filesystem::remove(tokenPath(s_.ConfigPath), ec);
    co_await writeJSON(r, finishAnswer(cfg.Listen));
    base::Spawn(co_await asio::this_coro::executor, replaceProcess(), "install wizard re-exec");
  }

  // The answer has been written; the pause lets it reach the browser before the image,
  // and with it every open connection, is replaced.
  static asio::awaitable<void> replaceProcess() {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await t.async_wait(asio::use_awaitable);
    reexec();
  }

  Server s_;
  std::shared_ptr<base::Logger> log_;
  std::mutex mu_;
  std::unique_ptr<base::Semaphore> lock_;
  std::atomic<bool> handedOver_{false};
};

}  // namespace

http::Handler Server::Handler() const {
  auto w = std::make_shared<Wizard>(*this);
  auto router = std::make_shared<http::Router>();
  auto route = [&](std::string_view pattern, http::Handler h) {
    auto ok = router->Handle(pattern, std::move(h));
    if (!ok) throw std::logic_error(ok.error().message());  // fixed patterns: a programming error
  };
  route("GET /api/setup/status", [w](http::Request& r) { return w->status(r); });
  route("POST /api/setup/test-db", [w](http::Request& r) { return w->testDB(r); });
  route("POST /api/setup/finish", [w](http::Request& r) { return w->finish(r); });
  route("POST /api/setup/reconnect", [w](http::Request& r) { return w->reconnect(r); });
  // "/" (any method, every other path, including API paths asked with the wrong method) is
  // served by the wizard UI.
  route("/", serveUI());
  return [router](http::Request& r) { return router->Serve(r); };
}

}  // namespace ravo::setup
