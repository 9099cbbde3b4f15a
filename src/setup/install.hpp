// The wizard's request records and the pure steps of install, reconnect and hand-over, kept
// apart from the handlers so their rules can be checked without an engine.
#pragma once

#include "base/result.hpp"
#include "config/config.hpp"

#include <boost/json/fwd.hpp>

#include <string>
#include <string_view>

namespace ravo::setup {

// The engine connection as the operator typed it.
struct dbReq {
  std::string host, port, name, user, pass;
  bool ssl = false;
};

struct finishReq {
  dbReq db;
  std::string listen, public_url, system_domain, admin_user, admin_password;
  // Where the written configuration puts the AMQP listener; absent or empty means none.
  // Scripted installs (scripts/run) set it so the first console start already serves AMQP.
  std::string amqp_listen;
};

struct reconnectReq {
  dbReq db;
  std::string listen, public_url, amqp_listen;
};

// Decoders for request bodies: keys match exactly or in other letter case, absent and null
// keys stay empty, unknown keys are ignored; a value of the wrong type fails.
base::Result<finishReq> decodeFinish(const boost::json::value& v);
base::Result<reconnectReq> decodeReconnect(const boost::json::value& v);
base::Result<dbReq> decodeDB(const boost::json::value& v);

// Engine settings from the form: trimmed host (default 127.0.0.1), port (5432), name
// ("main") and user (required); the password exactly as sent.
base::Result<config::Engine> engine(const dbReq& d);

// The configuration the hand-over writes. An empty listen falls back to the wizard's own
// address; an empty public URL is the browser address of the console listen address; one
// trailing "/" comes off; cookies are marked insecure unless the URL is https.
config::Config consoleConfig(std::string_view listen, std::string_view publicURL, std::string_view amqpListen,
                             std::string_view wizardListen, const config::Engine& e);

// The 409 text for finish against a database that is already installed.
std::string alreadyInstalledMessage(std::string_view admin);

}  // namespace ravo::setup
