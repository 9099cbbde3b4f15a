/*
 * Turns the wizard's JSON requests into records, and the values in them into engine settings and
 * the console configuration. A decoder wraps the request object in Fields and pulls out each
 * member by name; the first value of a wrong type ends the decode with an error. engine and
 * consoleConfig trim the text and fill in defaults, using the address helpers where a host and
 * port are involved. consoleConfig takes an Engine that is already built. Nothing here touches
 * files or keeps changing state.
 */
#include "setup/install.hpp"

#include "base/json.hpp"
#include "setup/addr.hpp"

#include <boost/json.hpp>

namespace ravo::setup {

namespace json = boost::json;

namespace {

// Blank text comes back empty, which lets callers test for a missing value after trimming. In " ab
// " b is 1 and e is 2, so two characters are kept.
std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// One error serves every type mismatch, so its message does not tell which key was wrong.
const base::Error kBadRequest("bad request");

// Walks the members of a request object; each one whose key folds to a wanted name is
// handed to its setter. A later member of the same name wins, as in most JSON decoders.
struct Fields {
  const json::object* obj;

  base::Result<void> text(std::string_view name, std::string& out) const {
    for (const auto& m : *obj) {
      // A skipped null does not clear an earlier value: "Listen":"a" followed by "listen":null
      // leaves out as "a".
      if (!base::EqualFold(m.key(), name) || m.value().is_null()) continue;
      if (!m.value().is_string()) return kBadRequest;
      out = std::string(m.value().get_string());
    }
    return {};
  }
  base::Result<void> flag(std::string_view name, bool& out) const {
    for (const auto& m : *obj) {
      if (!base::EqualFold(m.key(), name) || m.value().is_null()) continue;
      if (!m.value().is_bool()) return kBadRequest;
      out = m.value().get_bool();
    }
    return {};
  }
  base::Result<void> db(dbReq& out) const {
    for (const auto& m : *obj) {
      if (!base::EqualFold(m.key(), "db") || m.value().is_null()) continue;
      // decodeDB starts from an empty record, so a second db object replaces the first whole;
      // their members are not merged.
      RAVO_TRY_ASSIGN(out, decodeDB(m.value()));
    }
    return {};
  }
};

base::Result<Fields> objectOf(const json::value& v) {
  if (!v.is_object()) return kBadRequest;
  // Fields only points into v, so v must outlive it.
  return Fields{&v.get_object()};
}

}  // namespace

base::Result<dbReq> decodeDB(const json::value& v) {
  RAVO_TRY_ASSIGN(auto f, objectOf(v));
  dbReq d;
  RAVO_TRY(f.text("host", d.host));
  RAVO_TRY(f.text("port", d.port));
  RAVO_TRY(f.text("name", d.name));
  RAVO_TRY(f.text("user", d.user));
  RAVO_TRY(f.text("pass", d.pass));
  RAVO_TRY(f.flag("ssl", d.ssl));
  return d;
}

base::Result<finishReq> decodeFinish(const json::value& v) {
  RAVO_TRY_ASSIGN(auto f, objectOf(v));
  finishReq r;
  RAVO_TRY(f.db(r.db));
  RAVO_TRY(f.text("listen", r.listen));
  RAVO_TRY(f.text("public_url", r.public_url));
  RAVO_TRY(f.text("system_domain", r.system_domain));
  RAVO_TRY(f.text("admin_user", r.admin_user));
  RAVO_TRY(f.text("admin_password", r.admin_password));
  RAVO_TRY(f.text("amqp_listen", r.amqp_listen));
  return r;
}

base::Result<reconnectReq> decodeReconnect(const json::value& v) {
  RAVO_TRY_ASSIGN(auto f, objectOf(v));
  reconnectReq r;
  RAVO_TRY(f.db(r.db));
  RAVO_TRY(f.text("listen", r.listen));
  RAVO_TRY(f.text("public_url", r.public_url));
  RAVO_TRY(f.text("amqp_listen", r.amqp_listen));
  return r;
}

base::Result<config::Engine> engine(const dbReq& d) {
  std::string name = trim(d.name), user = trim(d.user);
  // The user is the one field refused when blank; a blank host, port or name gets a default below.
  if (user.empty()) return base::Error("an engine admin username is required");
  std::string host = trim(d.host), port = trim(d.port);
  if (host.empty()) host = "127.0.0.1";
  if (port.empty()) port = "5432";
  config::Engine e;
  // joinHostPort adds the brackets, so host "::1" with port "6000" gives "[::1]:6000".
  e.Addr = joinHostPort(host, port);
  e.User = user;
  e.Pass = d.pass;
  e.DB = name.empty() ? "main" : name;
  e.TLS = d.ssl;
  return e;
}

config::Config consoleConfig(std::string_view listen, std::string_view publicURL, std::string_view amqpListen,
                             std::string_view wizardListen, const config::Engine& e) {
  config::Config c;
  c.Listen = trim(listen);
  if (c.Listen.empty()) c.Listen = std::string(wizardListen);
  c.PublicURL = trim(publicURL);
  if (c.PublicURL.empty()) c.PublicURL = "http://" + browserHost(c.Listen);
  if (!c.PublicURL.empty() && c.PublicURL.back() == '/') c.PublicURL.pop_back();
  c.Engine = e;
  c.LogLevel = "info";
  c.InsecureCookies = c.PublicURL.rfind("https", 0) != 0;
  c.AMQPListen = trim(amqpListen);
  // Written as 0 and read back as the default retention, so the file carries no choice the
  // operator never made.
  c.AMQPQueueRetentionDays = 0;
  return c;
}

std::string alreadyInstalledMessage(std::string_view admin) {
  return "this database is already an RAVO Murl installation (admin: " + std::string(admin) +
         ") — reconnect to it instead of installing over it";
}

}  // namespace ravo::setup
