// Console start-up steps that need the registry store: opening it, and the session secret
// that signs console cookies.
#pragma once

#include "base/async.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "store/store.hpp"

#include <memory>
#include <optional>
#include <string>

namespace ravo::app {

// Opens the registry store on cfg's engine, with no time limit of its own. An anchor that
// is not installed gets the operator's explanation on standard error (no log record);
// any other failure is logged as "store". nullptr on failure: the caller exits 1.
std::shared_ptr<store::Store> openConsoleStore(base::Runtime& rt, const config::Config& cfg,
                                               const std::string& configPath, base::Logger& log);

// The session secret stored under "session_secret" (standard Base64), created from 32
// secure random bytes on the first start and reused afterwards. Answers the raw bytes.
boost::asio::awaitable<base::Result<std::string>> ensureSessionSecret(const base::Ctx& ctx, store::Store& st);

// ensureSessionSecret for start-up: a failure is logged as "session secret" and gives
// nullopt; the caller exits 1.
std::optional<std::string> loadSessionSecret(base::Runtime& rt, const std::shared_ptr<store::Store>& st,
                                             base::Logger& log);

}  // namespace ravo::app
