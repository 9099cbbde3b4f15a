/*
 * Wraps two asynchronous store operations for start-up code: opening the store, and reading or
 * creating the session secret. An exception escaping either task is turned into the same kind of
 * error value the task itself can return, so each wrapper has a single failure path. Callers get
 * only a null pointer or nullopt, because the reason has already been written out.
 */
#include "app/console_store.hpp"

#include "app/blocking.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"

#include <cstdio>
#include <exception>

namespace ravo::app {

namespace {

// Length before encoding: 32 raw bytes are stored as 44 characters of padded Base64.
constexpr std::size_t kSecretBytes = 32;
constexpr const char* kSecretKey = "session_secret";

}  // namespace

std::shared_ptr<store::Store> openConsoleStore(base::Runtime& rt, const config::Config& cfg,
                                               const std::string& configPath, base::Logger& log) {
  base::Result<std::shared_ptr<store::Store>> st = base::Error("not run");
  try {
    st = runBlocking(rt, store::Open(base::Ctx::Background(), cfg.Engine));
  } catch (const std::exception& e) {
    st = base::Error(e.what());
  }
  if (st) return *st;
  // This case is one the operator must resolve, so the text names the database and the
  // configuration file concerned.
  if (st.error().Is(store::ErrNotInstalled)) {
    std::string text = base::Sprintf(
        "\n  ravo-murl — the engine database %q carries no completed install.\n\n"
        "  Either finish the install wizard (remove %s and restart), or point\n"
        "  the config at the right engine/database and use the wizard's\n"
        "  reconnect path.\n\n",
        cfg.Engine.DB, configPath);
    std::fputs(text.c_str(), stderr);
    return nullptr;
  }
  log.Error("store", {{"err", st.error()}});
  return nullptr;
}

boost::asio::awaitable<base::Result<std::string>> ensureSessionSecret(const base::Ctx& ctx, store::Store& st) {
  if (auto stored = co_await st.GetSetting(ctx, kSecretKey)) {
    co_return base::Base64Decode(*stored);
  }
  RAVO_CO_TRY_ASSIGN(auto secret, base::RandomBytes(kSecretBytes));
  // The secret is stored before it is handed out. If the write fails the error is returned
  // instead, so cookies are never signed with a secret that the next start could not read back.
  RAVO_CO_TRY(co_await st.SetSetting(ctx, kSecretKey, base::Base64Encode(secret)));
  co_return base::Value(std::move(secret));
}

std::optional<std::string> loadSessionSecret(base::Runtime& rt, const std::shared_ptr<store::Store>& st,
                                             base::Logger& log) {
  base::Result<std::string> secret = base::Error("not run");
  try {
    // Taking the pointer by value keeps the store alive in the coroutine frame, which matters
    // because ensureSessionSecret holds only a reference to it.
    secret = runBlocking(rt, [](std::shared_ptr<store::Store> s) -> boost::asio::awaitable<base::Result<std::string>> {
      co_return co_await ensureSessionSecret(base::Ctx::Background(), *s);
    }(st));
  } catch (const std::exception& e) {
    secret = base::Error(e.what());
  }
  if (!secret) {
    log.Error("session secret", {{"err", secret.error()}});
    return std::nullopt;
  }
  return std::move(*secret);
}

}  // namespace ravo::app
